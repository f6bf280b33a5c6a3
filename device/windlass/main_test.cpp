// The daemon program itself, started as a child of the test inside the
// camera sandbox: its command line, its log and a package sent to port 2688.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera_files.h"
#include "daemon_lock.h"
#include "download.h"
#include "eventually.h"
#include "install_camera.h"
#include "liblocalComm/localsocket.h"
#include "logs_on_failure.h"
#include "package_builder.h"
#include "rsa_verify.h"
#include "signed_package.h"
#include "transfer_writer.h"
#include "unpack_record.h"

using namespace camera_testing;
using namespace windlass_testing;
using camera_testing::BootloaderStandin;

extern char** environ;

namespace {

const char kStdout[] = "/tmp/windlass.out";

// The daemon's logger writes its file out every 3 s, and a daemon ended by a
// signal writes nothing more.
constexpr std::chrono::milliseconds kDaemonLogFlushPeriod(3500);

// The log file the daemon writes with `args`.
std::string daemon_log_of(const std::vector<std::string>& args)
{
    std::string folder = "/tmp/logs";
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-l")
            folder = args[i + 1];
    return folder + "/upgrade.log";
}

class Daemon {
public:
    explicit Daemon(std::vector<std::string> args)
    {
        print_on_failure(daemon_log_of(args));
        // A file of its own, so the printer takes all of it for the test's
        // rather than what passes the length of an earlier daemon's output.
        ::unlink(kStdout);
        print_on_failure(kStdout);
        args.insert(args.begin(), WINDLASS_PROGRAM);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, kStdout, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::posix_spawn(&pid_, WINDLASS_PROGRAM, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~Daemon() { stop(); }

    // The exit status once it ended by itself within the time-out, else -1.
    int wait_exit(int timeout_ms = 5000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    // SIGKILL ends it at once, as the out-of-memory killer or a watchdog
    // would: no clean-up of its own runs. A daemon that outlives the signal
    // fails the case within the bound and is killed, rather than holding
    // the case until ctest's time-out.
    void stop(int signal = SIGTERM, int timeout_ms = 10000)
    {
        if (pid_ <= 0)
            return;
        // The log printed with a failure must hold all the daemon logged.
        if (::testing::Test::HasFailure())
            std::this_thread::sleep_for(kDaemonLogFlushPeriod);
        const pid_t pid = pid_;
        ::kill(pid, signal);
        if (wait_exit(timeout_ms) >= 0)
            return;
        ADD_FAILURE() << "the daemon (pid " << pid << ") still ran " << timeout_ms << " ms after signal " << signal
                      << "; killing it";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid_ = -1;
    }

    bool running() const { return pid_ > 0; }

    // Its resident size in KiB, or -1.
    long resident_kib() const
    {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        return -1;
    }

private:
    pid_t pid_ = -1;
};

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Connects once the daemon listens.
std::unique_ptr<TransferWriter> connectTo(std::uint16_t port)
{
    std::unique_ptr<TransferWriter> writer;
    eventually([&] {
        writer = std::make_unique<TransferWriter>(port);
        return writer->connected();
    });
    return writer;
}

}  // namespace

TEST(DaemonProgram, HelpPrintsTheUsageAndStartsNothing)
{
    for (const char* option : {"-h", "--bogus"}) {
        Daemon daemon({option, "-l", "/tmp/help-logs"});
        EXPECT_EQ(daemon.wait_exit(), 0) << option;
        EXPECT_TRUE(contains(read_file(kStdout), "usage: " WINDLASS_PROGRAM " \n")) << option;
        EXPECT_FALSE(exists("/tmp/help-logs/upgrade.log")) << option;
    }
}

TEST(DaemonProgram, StartUpLineAndLogFile)
{
    struct Case {
        std::vector<std::string> args;
        std::string line;
        std::string log;
    };
    const std::vector<Case> cases = {
        {{},
         "upgrade log file:/tmp/logs/upgrade.log, log level:info, log file max size:262144, log file max count:1\n",
         "/tmp/logs/upgrade.log"},
        {{"-s", "0", "-L", "3", "-c", "2", "-l", "/var/log/"},
         "upgrade log file:/var/log//upgrade.log, log level:warn, log file max size:1048576, log file max count:2\n",
         "/var/log/upgrade.log"},
    };
    for (const auto& c : cases) {
        Daemon daemon(c.args);
        ASSERT_TRUE(eventually([&] { return exists(c.log); }));
        EXPECT_EQ(read_file(kStdout), c.line);
        EXPECT_TRUE(daemon.running());
        EXPECT_EQ(daemon.wait_exit(200), -1);  // still serving
    }
}

TEST(DaemonProgram, APackageLandsByteForByteInVar)
{
    Daemon daemon({"-l", "/tmp/logs"});
    // Not made by the cipher: it is stored, found undecryptable and left in
    // place, so what arrived can be compared.
    const std::string package = noise(100000, 11);
    auto writer = connectTo(kUpgradePort);
    ASSERT_TRUE(writer && writer->connected());
    EXPECT_TRUE(writer->send_package(package));
    writer->close();
    EXPECT_TRUE(eventually([] { return contains(read_file("/tmp/logs/upgrade.log"), "file no found"); }));
    EXPECT_EQ(read_file("/var/upgrade.tar.gz"), package);
    const std::string log = read_file("/tmp/logs/upgrade.log");
    EXPECT_TRUE(contains(log, "file_len: 100000"));
    EXPECT_TRUE(contains(log, "finish: 1"));
}

TEST(DaemonProgram, ACompletePackageIsDecryptedAndUnpacked)
{
    InstallCamera camera;
    Daemon daemon({"-l", "/tmp/logs"});
    const std::string payload = noise(300000, 12);
    const std::string package =
        camera.package(1, {{"config/setting/sys.config", "{\"version\":\"V2.0.200\"}"}, {"bin/app", payload}});

    // First an incomplete transfer: nothing is unpacked.
    {
        auto writer = connectTo(kUpgradePort);
        ASSERT_TRUE(writer && writer->connected());
        EXPECT_EQ(writer->exchange(handshake_frame()), kAck);
        EXPECT_EQ(writer->exchange(start_frame()), kAck);
        EXPECT_EQ(writer->exchange(length_frame(static_cast<std::uint32_t>(package.size()))), kAck);
        EXPECT_EQ(writer->exchange(data_packet(package, 0)), kAck);
        EXPECT_EQ(writer->exchange(finish_frame()), kAck);
    }
    // The next connection is served only once that transfer has ended.
    TransferWriter writer(kUpgradePort);
    EXPECT_FALSE(exists("/var/bin/app"));
    EXPECT_TRUE(writer.send_package(package));
    EXPECT_TRUE(eventually([] {
        return exists("/var/config/setting/sys.config.sig") && !exists("/var/upgrade.tar.gz") &&
               !exists("/var/upgrade.bin") && !exists("/var/upgrade.tar");
    }));
    // "mv" between the camera's file systems copies: the file is there
    // before its contents are.
    EXPECT_TRUE(eventually([&] { return read_file("/customer/tamvel/bin/app") == payload; }));
    EXPECT_TRUE(daemon.running());
    EXPECT_TRUE(eventually([] { return contains(read_file("/tmp/logs/upgrade.log"), "uncompress success. 1"); }));
    const std::string log = read_file("/tmp/logs/upgrade.log");
    EXPECT_TRUE(contains(log, "finish: 0"));
    EXPECT_LT(log.find("finish: 0"), log.find("finish: 1"));
}

TEST(DaemonProgram, ACorruptPackageDoesNotEndTheDaemon)
{
    InstallCamera camera;
    Daemon daemon({"-l", "/tmp/logs"});
    std::string stream = gzip(make_tar(with_signature("a", noise(50000, 13))));
    stream[stream.size() / 2] ^= 0x5A;
    auto writer = connectTo(kUpgradePort);
    ASSERT_TRUE(writer && writer->connected());
    EXPECT_TRUE(writer->send_package(encrypt(make_decrypted(1, stream))));
    writer->close();
    EXPECT_TRUE(eventually([] { return contains(read_file("/tmp/logs/upgrade.log"), "finish."); }));
    EXPECT_EQ(daemon.wait_exit(300), -1);

    // Still serving.
    TransferWriter next(kUpgradePort);
    EXPECT_TRUE(next.send_package(camera.package(1, {{"b", "ok"}})));
    // The file may stand before its content is written: wait for the content.
    EXPECT_TRUE(eventually([] { return read_file("/customer/tamvel/b") == "ok"; }));
    EXPECT_EQ(read_file("/customer/tamvel/b"), "ok");
}

namespace {

// A listener on `port` of every local address that sets no option.
int plain_listener(std::uint16_t port)
{
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (sock >= 0 && ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(sock, 5) == 0)
        return sock;
    if (sock >= 0)
        ::close(sock);
    return -1;
}

}  // namespace

TEST(DaemonProgram, PortInUseEndsTheDaemonWithStatusZero)
{
    // The daemon's own address reuse lets it bind over connections that
    // wait in TIME_WAIT, never over a listener, whether or not that one
    // allows reuse itself.
    struct Case {
        const char* what;
        std::function<int()> listen;
    };
    const std::vector<Case> cases = {
        {"a listener without options", [] { return plain_listener(kUpgradePort); }},
        {"a listener that allows address reuse", [] { return upgrade_server_listen(kUpgradePort); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all("/tmp/logs");
        const int busy = c.listen();
        ASSERT_GE(busy, 0);
        Daemon daemon({"-l", "/tmp/logs"});
        EXPECT_EQ(daemon.wait_exit(), 0);
        // The log is flushed when the process ends.
        EXPECT_TRUE(contains(read_file("/tmp/logs/upgrade.log"), "bind error."));
        ::close(busy);
    }
}

namespace {

// One request to the daemon's IPC socket; the reply, or "" when none came.
std::string ask_daemon(const std::string& request)
{
    char reply[IPC_REPLY_MAX + 1] = {};
    int reply_len = IPC_REPLY_MAX;
    if (T_ipc_client_send_ext(T_ipc_get_upgrade_path(), request.c_str(), static_cast<int>(request.size()), reply,
                              &reply_len) != 0 ||
        reply_len <= 0)
        return {};
    return std::string(reply, static_cast<std::size_t>(reply_len));
}

}  // namespace

TEST(DaemonProgram, ASignedSystemPackageIsInstalledAndTheCameraRestarts)
{
    InstallCamera camera;
    Daemon daemon({"-l", "/tmp/logs"});
    const std::string package = camera.package(1, {{"app/bin/x", noise(5000, 3)}, {"check_chip.sh", "#!/bin/sh\nexit 0\n", 0755}});
    auto writer = connectTo(kUpgradePort);
    ASSERT_TRUE(writer && writer->connected());
    EXPECT_TRUE(writer->send_package(package));
    writer->close();
    EXPECT_TRUE(eventually([] { return !standin_calls_of("reboot").empty(); }));
    EXPECT_EQ(standin_calls_of("reboot"), std::vector<std::string>{"reboot\t-d\t2"});
    EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), noise(5000, 3));
    EXPECT_TRUE(camera.mcu.wait_for(BootloaderStandin::Frame::Reboot, 1));
    EXPECT_TRUE(daemon.running());
}

TEST(DaemonProgram, AnIpcRequestInstallsAControllerImageOnTheCamera)
{
    InstallCamera camera;
    Daemon daemon({"-l", "/tmp/logs"});
    ASSERT_TRUE(eventually([] { return !ask_daemon("tamvel://upgrade?func=upgrade_status").empty(); }));
    EXPECT_EQ(ask_daemon("tamvel://upgrade?func=upgrade_status"), "tamvel://upgrade?func=unknow&step=verifying");

    write_file("/var/controller.bin", camera.controller_package(0, noise(2 * 2048, 4)));
    EXPECT_EQ(ask_daemon("tamvel://upgrade?func=upgrade_start&value=/var/controller.bin"),
              "tamvel://upgrade?func=unknow&step=verifying");
    std::vector<std::string> steps;
    ASSERT_TRUE(eventually([&] {
        const std::string reply = ask_daemon("tamvel://upgrade?func=upgrade_status");
        if (steps.empty() || steps.back() != reply)
            steps.push_back(reply);
        return reply == "tamvel://upgrade?func=mcu&step=finish&upgrade_type=mcu";
    }));
    // The percentage shows while the packets go out.
    EXPECT_NE(std::find(steps.begin(), steps.end(), "tamvel://upgrade?func=mcu&step=50&upgrade_type=mcu"), steps.end());
    EXPECT_TRUE(eventually([] { return !standin_calls_of("reboot").empty(); }));
    EXPECT_EQ(standin_calls_of("reboot"), std::vector<std::string>{"reboot\t-d\t4"});
    EXPECT_TRUE(camera.mcu.wait_for(BootloaderStandin::Frame::Finish, 1));
    EXPECT_EQ(camera.mcu.count(BootloaderStandin::Frame::Data), 2);
}

namespace {

// Every file below `folder`, with its content.
std::map<std::string, std::string> files_below(const std::string& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[entry.path().string()] = read_file(entry.path().string());
    return files;
}

const char kLog[] = "/tmp/logs/upgrade.log";
const char kStatus[] = "tamvel://upgrade?func=upgrade_status";

std::size_t count_of(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// A signed system-on-chip package installed on request, restart later; then
// `between` sends packages over TCP; then "upgrade_finish". The reboot thread
// must leave the firmware folder exactly as the signed install made it.
void expect_finish_installs_only_the_signed_files(InstallCamera& camera, const std::function<void()>& between)
{
    Daemon daemon({"-l", "/tmp/logs"});
    ASSERT_TRUE(eventually([] { return !ask_daemon(kStatus).empty(); }));
    write_file("/var/signed.bin", camera.package(1, {{"app/bin/x", "signed"}, {"check_chip.sh", "#!/bin/sh\n", 0755}}));
    EXPECT_EQ(ask_daemon("tamvel://upgrade?func=upgrade_start&value=/var/signed.bin"),
              "tamvel://upgrade?func=unknow&step=verifying");
    ASSERT_TRUE(eventually([] { return ask_daemon(kStatus) == "tamvel://upgrade?func=soc&step=finish&upgrade_type=soc"; }));
    const auto installed = files_below("/customer/tamvel");
    ASSERT_EQ(installed.at("/customer/tamvel/app/bin/x"), "signed");

    between();
    clear_standin_calls();
    EXPECT_EQ(ask_daemon("tamvel://upgrade?func=upgrade_finish").rfind("tamvel://upgrade?func=", 0), 0u);
    ASSERT_TRUE(eventually([] { return !standin_calls_of("reboot").empty(); }));
    EXPECT_EQ(standin_calls_of("reboot"), std::vector<std::string>{"reboot\t-d\t2"});
    EXPECT_EQ(files_below("/customer/tamvel"), installed);
    // Nothing of what failed is left in the camera's RAM either.
    EXPECT_FALSE(exists("/var/app/bin/extra"));
    EXPECT_FALSE(exists("/var/app/bin/x"));
}

// Over TCP, files of the same names as the signed ones, signed by another key.
void send_foreign_system_package()
{
    const TestKey stranger = TestKey::rsa(1024, 90);
    auto writer = connectTo(kUpgradePort);
    ASSERT_TRUE(writer && writer->connected());
    EXPECT_TRUE(writer->send_package(signed_package(stranger, 1, {{"app/bin/x", "evil"}, {"app/bin/extra", "evil"}})));
    writer->close();
    ASSERT_TRUE(eventually([] { return count_of(read_file(kLog), "verify: failed.") == 1; }));
}

}  // namespace

TEST(DaemonProgram, FinishAfterAForeignTransferInstallsOnlyTheSignedFiles)
{
    InstallCamera camera;
    expect_finish_installs_only_the_signed_files(camera, send_foreign_system_package);
}

TEST(DaemonProgram, FinishAfterAForeignTransferAndAPassingListInstallsOnlyTheSignedFiles)
{
    // The list passes (its controller image is downloaded) and so reads
    // "verified" when "upgrade_finish" comes, with the request's list still
    // naming the paths the foreign package wrote to.
    InstallCamera camera;
    expect_finish_installs_only_the_signed_files(camera, [&camera] {
        send_foreign_system_package();
        auto writer = connectTo(kUpgradePort);
        ASSERT_TRUE(writer && writer->connected());
        EXPECT_TRUE(writer->send_package(list_package({{"m_mcu.bin", camera.controller_package(0, noise(100, 6))}})));
        writer->close();
        ASSERT_TRUE(eventually([] { return !standin_calls_of("reboot").empty(); }));
        EXPECT_EQ(camera.mcu.count(BootloaderStandin::Frame::Finish), 1);
        EXPECT_EQ(ask_daemon(kStatus), "tamvel://upgrade?func=overall&step=finish&upgrade_type=mcu");
    });
}

TEST(DaemonProgram, NoInstallStartsOnceTheCameraWasToldToReboot)
{
    InstallCamera camera;
    Daemon daemon({"-l", "/tmp/logs"});
    ASSERT_TRUE(eventually([] { return !ask_daemon(kStatus).empty(); }));
    // The requested install ends with "reboot -d 2" by itself; its chip check
    // holds it while a transfer arrives.
    write_file("/var/first.bin", camera.package(1, {{"app/bin/x", "first"},
                                                    {"check_chip.sh", "#!/bin/sh\ntouch /tmp/checking\nsleep 2\n", 0755}}));
    EXPECT_EQ(ask_daemon("tamvel://upgrade?func=upgrade_start&value=/var/first.bin&QueryRestart=0"),
              "tamvel://upgrade?func=unknow&step=verifying");
    ASSERT_TRUE(eventually([] { return exists("/tmp/checking"); }));

    auto writer = connectTo(kUpgradePort);
    ASSERT_TRUE(writer && writer->connected());
    EXPECT_TRUE(writer->send_package(camera.package(1, {{"app/bin/y", "second"}})));
    writer->close();
    ASSERT_TRUE(eventually([] {
        return contains(read_file(kLog), "reboot commanded, /var/upgrade.tar.gz is not installed.");
    }));
    const std::string log = read_file(kLog);
    EXPECT_LT(log.find("another install is running, waiting for it."), log.find("start to override file."));
    EXPECT_EQ(count_of(log, "uncompress success."), 1u);
    EXPECT_EQ(standin_calls_of("reboot"), std::vector<std::string>{"reboot\t-d\t2"});
    EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), "first");
    EXPECT_FALSE(exists("/customer/tamvel/app/bin/y"));
    EXPECT_FALSE(exists("/var/app/bin/y"));

    // A request is answered as busy from now on.
    EXPECT_EQ(ask_daemon("tamvel://upgrade?func=upgrade_start&value=/var/upgrade.tar.gz"), "tamvel://upgrade?func=soc");
    EXPECT_TRUE(eventually([] { return contains(read_file(kLog), "It's already being upgraded !"); }));
    EXPECT_EQ(standin_calls_of("reboot"), std::vector<std::string>{"reboot\t-d\t2"});
}

namespace {

// A package of files that carry no signature at all: anyone on the camera's
// network can send one.
std::string unsigned_package(std::uint8_t type, const std::vector<std::pair<std::string, std::string>>& files)
{
    std::vector<camera_testing::TarEntry> entries;
    for (const auto& [name, data] : files)
        entries.push_back(camera_testing::file_entry(name, data));
    return camera_testing::make_package(type, entries);
}

void send_over_tcp(const std::string& package)
{
    auto writer = connectTo(kUpgradePort);
    ASSERT_TRUE(writer && writer->connected());
    EXPECT_TRUE(writer->send_package(package));
    writer->close();
}

// Empties the sandbox's "/var" between two daemons, as a restart of the
// camera would.
void empty_var()
{
    for (const auto& entry : std::filesystem::directory_iterator("/var"))
        std::filesystem::remove_all(entry.path());
}

// The camera as a table's next case finds it: "/var" emptied, nothing
// installed, no log and no calls of the stand-ins on record.
void start_case_afresh()
{
    empty_var();
    std::filesystem::remove_all("/customer/tamvel/app");
    std::filesystem::remove_all("/tmp/logs");
    clear_standin_calls();
}

}  // namespace

TEST(DaemonProgram, WhatAnUnsignedPackagePlantsNeverChangesTheNextSignedOne)
{
    struct Case {
        const char* what;
        std::string planted;  // the unsigned package's one entry
        std::function<std::string(const InstallCamera&)> honest;
        std::function<bool()> ended;  // the honest install has run its course
        std::function<void(const InstallCamera&)> check;
    };
    const std::vector<Case> cases = {
        {"the chip-check script", "check_chip.sh/x",
         [](const InstallCamera& camera) {
             return camera.package(1, {{"app/bin/x", "new"}, {"check_chip.sh", "#!/bin/sh\nexit 1\n", 0755}});
         },
         [] { return count_of(read_file(kLog), "verify: failed.") == 2; },
         [](const InstallCamera&) {
             // The script ran and refused this camera: nothing installed, no
             // reboot.
             EXPECT_TRUE(contains(read_file(kLog), "check soc invalid."));
             EXPECT_FALSE(exists("/customer/tamvel/app/bin/x"));
             EXPECT_TRUE(standin_calls_of("reboot").empty());
         }},
        {"a payload file", "app/bin/x/p",
         [](const InstallCamera& camera) { return camera.package(1, {{"app/bin/x", "X"}, {"app/lib/y", "Y"}}); },
         [] { return !standin_calls_of("reboot").empty(); },
         [](const InstallCamera&) {
             // All of the package, never mixed firmware.
             EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), "X");
             EXPECT_EQ(read_file("/customer/tamvel/app/lib/y"), "Y");
             EXPECT_EQ(standin_calls_of("reboot"), std::vector<std::string>{"reboot\t-d\t2"});
         }},
        {"the controller image", "mcu/VL.bin/p",
         [](const InstallCamera& camera) { return camera.controller_package(0, noise(2048 + 10, 7)); },
         [] { return !standin_calls_of("reboot").empty(); },
         [](const InstallCamera& camera) {
             EXPECT_EQ(camera.mcu.count(BootloaderStandin::Frame::Finish), 1);
             EXPECT_EQ(camera.mcu.count(BootloaderStandin::Frame::Data), 2);
             EXPECT_EQ(standin_calls_of("reboot"), std::vector<std::string>{"reboot\t-d\t4"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_case_afresh();
        InstallCamera camera;
        Daemon daemon({"-l", "/tmp/logs"});

        send_over_tcp(unsigned_package(1, {{c.planted, "planted"}}));
        ASSERT_TRUE(eventually([] { return count_of(read_file(kLog), "verify: failed.") == 1; }));
        send_over_tcp(c.honest(camera));
        ASSERT_TRUE(eventually(c.ended));
        c.check(camera);
        EXPECT_TRUE(daemon.running());
    }
}

TEST(DaemonProgram, APeerThatNeverReadsItsAnswersCannotHoldTheServer)
{
    Daemon daemon({"-l", "/tmp/logs"});
    ASSERT_TRUE(eventually([] { return exists(kLog); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // The smallest receive buffer there is, set before the connection so that
    // the window stays closed once the first answers fill it.
    // The log comes before the listener: under the emulator the daemon may
    // not listen yet, and a refused socket is not tried again.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kUpgradePort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int greedy = -1;
    ASSERT_TRUE(eventually([&] {
        if (greedy >= 0)
            ::close(greedy);
        greedy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int tiny = 1;
        ::setsockopt(greedy, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
        return ::connect(greedy, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }));

    // The first frames, then data packets for as long as the daemon reads
    // them, never an answer read.
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> flooded{0};
    std::thread flood([&] {
        const std::string opening = handshake_frame() + start_frame() + length_frame(0);
        const std::string packet = data_packet(std::string(2048, 'x'), 0);
        std::string pending = opening;
        while (!stop) {
            if (pending.empty())
                pending = packet;
            pollfd pfd{greedy, POLLOUT, 0};
            if (::poll(&pfd, 1, 100) <= 0)
                continue;
            const ssize_t n = ::send(greedy, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN)
                break;  // dropped by the daemon
            if (n > 0) {
                pending.erase(0, static_cast<std::size_t>(n));
                flooded += static_cast<std::size_t>(n);
            }
        }
    });
    // Long enough for the daemon's answers to back up.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const auto begin = std::chrono::steady_clock::now();
    TransferWriter honest(kUpgradePort);
    ASSERT_TRUE(honest.connected());
    EXPECT_EQ(honest.exchange(handshake_frame(), 20000), kAck) << flooded << " bytes flooded";
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
    stop = true;
    flood.join();
    ::close(greedy);

    // The log is written out every 3 s. Whichever of the daemon's time-outs
    // fired first (its answer that could not be sent, or the next frame that
    // never came whole), the transfer ended and the server was free.
    EXPECT_TRUE(eventually([] { return contains(read_file(kLog), "finish: 0"); }));
    const std::string log = read_file(kLog);
    EXPECT_TRUE(contains(log, "send failed") || contains(log, "recv failed"));
    // The honest peer goes on to a whole transfer.
    EXPECT_EQ(honest.exchange(start_frame()), kAck);
    EXPECT_EQ(honest.exchange(length_frame(5)), kAck);
    EXPECT_EQ(honest.exchange(data_packet("hello", 0)), kAck);
    EXPECT_EQ(honest.exchange(finish_frame()), kAck);
    EXPECT_TRUE(eventually([] { return contains(read_file(kLog), "finish: 1"); }));
}

namespace {

// An "upgrade_start" of `path`, whose install fails: once it is over, the
// next request is taken.
void request_install_that_fails(const std::string& path)
{
    EXPECT_EQ(ask_daemon("tamvel://upgrade?func=upgrade_start&value=" + path),
              "tamvel://upgrade?func=unknow&step=verifying");
    ASSERT_TRUE(eventually([] { return ask_daemon(kStatus) == "tamvel://upgrade?func=unknow&step=verify_fail"; }));
}

// Nothing holds the install lock: a signed package sent now installs without
// waiting.
void expect_next_signed_package_installs_at_once(const InstallCamera& camera)
{
    send_over_tcp(camera.package(1, {{"app/bin/x", "honest"}}));
    EXPECT_TRUE(eventually([] { return !standin_calls_of("reboot").empty(); }));
    EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), "honest");
    EXPECT_FALSE(contains(read_file(kLog), "another install is running"));
}

}  // namespace

TEST(DaemonProgram, ARequestedPathThatIsNotARegularFileFailsAtOnce)
{
    InstallCamera camera;
    Daemon daemon({"-l", "/tmp/logs"});
    ASSERT_TRUE(eventually([] { return !ask_daemon(kStatus).empty(); }));
    ASSERT_EQ(::mkfifo("/var/pipe", 0644), 0);
    ::mkdir("/var/folder.bin", 0755);
    for (const char* path : {"/var/pipe", "/var/folder.bin"}) {
        SCOPED_TRACE(path);
        request_install_that_fails(path);
        EXPECT_TRUE(eventually([path] { return contains(read_file(kLog), std::string("file no found ") + path); }));
    }
    expect_next_signed_package_installs_at_once(camera);
}

TEST(DaemonProgram, ALinkPlantedInVarLeadsNoRemovalOutOfIt)
{
    InstallCamera camera;
    Daemon daemon({"-l", "/tmp/logs"});
    ASSERT_TRUE(eventually([] { return !ask_daemon(kStatus).empty(); }));
    // A requested install, restart later: its files are moved into the
    // firmware and its signature files stay in "/var/app/bin/".
    write_file("/var/signed.bin", camera.package(1, {{"app/bin/x", "firmware"}}));
    EXPECT_EQ(ask_daemon("tamvel://upgrade?func=upgrade_start&value=/var/signed.bin"),
              "tamvel://upgrade?func=unknow&step=verifying");
    ASSERT_TRUE(eventually([] { return ask_daemon(kStatus) == "tamvel://upgrade?func=soc&step=finish&upgrade_type=soc"; }));
    ASSERT_TRUE(exists("/var/app/bin/x.sig"));

    // Someone puts a link to the firmware in place of "/var/app", beside
    // which another program keeps a file of the same name.
    write_file("/customer/tamvel/app/bin/x.sig", "another program's file");
    std::filesystem::remove_all("/var/app");
    ASSERT_EQ(::symlink("/customer/tamvel/app", "/var/app"), 0);
    const auto before = files_below("/customer");

    // The next install removes what the earlier one left, then unpacks a
    // package that writes to the same paths.
    send_over_tcp(unsigned_package(1, {{"app/bin/x", "evil"}, {"app/bin/x.sig", "evil"}}));
    ASSERT_TRUE(eventually([] { return contains(read_file(kLog), "verify: failed."); }));
    EXPECT_EQ(files_below("/customer"), before);
    EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), "firmware");
    EXPECT_TRUE(daemon.running());
}

namespace {

const char kRecord[] = "/var/upgrade.unpacked";
const char kSetAsideRecord[] = "/var/upgrade.unpacked.damaged";
// The cipher stand-in hangs while this exists (see the stand-in): a list
// package that carries it makes the decryption of its sub-packages hang.
const char kStallInVar[] = "/var/stall";

// The first daemon ends with an unsigned list package's entry
// "app/bin/x/planted" unpacked and never cleaned up.
using PlantAndEnd = std::function<void(InstallCamera&, Daemon&)>;

// Killed while it decrypts the list's first sub-package, which hangs.
void killed_while_decrypting(InstallCamera& camera, Daemon& daemon)
{
    send_over_tcp(list_package({{"stall", camera.package(1, {{"a", "A"}})}, {"app/bin/x/planted", "planted"}}));
    // The list is unpacked, and the stand-in's output shows its sub-package
    // decryption has begun.
    ASSERT_TRUE(eventually([] { return exists("/var/app/bin/x/planted") && exists("/var/upgrade.bin"); }));
    daemon.stop(SIGKILL);
}

// The list's reboot fails; the daemon is killed later.
void killed_after_a_failed_reboot(InstallCamera&, Daemon& daemon)
{
    send_over_tcp(list_package({{"app/bin/x/planted", "not a package"}}));
    ASSERT_TRUE(eventually([] { return !standin_calls_of("reboot").empty(); }));
    ASSERT_TRUE(exists("/var/app/bin/x/planted"));
    daemon.stop(SIGKILL);
}

}  // namespace

TEST(DaemonProgram, WhatADaemonThatEndedLeftIsRemovedAfterItsRestart)
{
    // Every daemon of this test has its sub-package decryptions hang while
    // kStallInVar exists.
    ::setenv("CAMERA_CIPHER_STALL", kStallInVar, 1);
    struct Case {
        const char* what;
        PlantAndEnd plant_and_end;
        std::function<void()> damage;  // while no daemon runs
        std::string log;               // what the restarted daemon logs about its record
        std::string signed_file;       // what the signed package carries
    };
    const std::vector<Case> cases = {
        {"killed between its unpack and its clean-up", killed_while_decrypting, [] {}, "", "app/bin/x"},
        {"killed after a list whose reboot failed", killed_after_a_failed_reboot, [] {}, "", "app/bin/x"},
        {"record torn in its last entry", killed_while_decrypting,
         [] { write_file(kRecord, read_file(kRecord) + "f/var/app/bin/y"); }, "is damaged, set aside", "app/bin/x"},
        {"record with bytes that are no entry", killed_while_decrypting,
         [] {
             write_file(kRecord, std::string("junk\0", 5) + read_file(kRecord) + std::string("f/var/../etc/x\0", 15));
         },
         "is damaged, set aside", "app/bin/x"},
        // With no record to read, what it named stays: the signed package
        // carries another file.
        {"record unreadable: a folder in its place", killed_after_a_failed_reboot,
         [] {
             std::filesystem::remove(kRecord);
             ::mkdir(kRecord, 0755);
             write_file(std::string(kRecord) + "/x", "");
         },
         "cannot be read, set aside", "app/lib/y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_case_afresh();
        InstallCamera camera;
        {
            const FailingReboot failing;
            Daemon first({"-l", "/tmp/logs"});
            c.plant_and_end(camera, first);
        }
        c.damage();

        Daemon daemon({"-l", "/tmp/logs"});
        clear_standin_calls();
        send_over_tcp(camera.package(1, {{c.signed_file, "signed"}}));
        ASSERT_TRUE(eventually([] { return !standin_calls_of("reboot").empty(); }));
        EXPECT_EQ(standin_calls_of("reboot"), std::vector<std::string>{"reboot\t-d\t2"});
        EXPECT_EQ(read_file("/customer/tamvel/" + c.signed_file), "signed");
        EXPECT_TRUE(daemon.running());
        if (c.log.empty()) {
            EXPECT_FALSE(exists("/var/app/bin/x/planted"));
            EXPECT_FALSE(exists(kSetAsideRecord));
        } else {
            const std::string logged = "unpack record " + std::string(kRecord) + " " + c.log;
            EXPECT_TRUE(eventually([&logged] { return contains(read_file(kLog), logged); }));
            EXPECT_TRUE(exists(kSetAsideRecord));
        }
        EXPECT_FALSE(exists(kStallInVar));
    }
    ::unsetenv("CAMERA_CIPHER_STALL");
}

TEST(DaemonProgram, ARequestedPathSwappedBetweenAFifoAndAFileNeverHoldsTheInstalls)
{
    InstallCamera camera;
    Daemon daemon({"-l", "/tmp/logs"});
    ASSERT_TRUE(eventually([] { return !ask_daemon(kStatus).empty(); }));

    // A local process puts a FIFO and a regular file at the requested path
    // in turn, as fast as it can.
    std::atomic<bool> stop{false};
    std::thread swapper([&stop] {
        while (!stop) {
            ::mkfifo("/var/swap.fifo", 0644);
            ::rename("/var/swap.fifo", "/var/swap.bin");
            write_file("/var/swap.file", "not a package");
            ::rename("/var/swap.file", "/var/swap.bin");
        }
    });
    for (int request = 0; request < 20; ++request) {
        SCOPED_TRACE(request);
        ASSERT_NO_FATAL_FAILURE(request_install_that_fails("/var/swap.bin"));
    }
    stop = true;
    swapper.join();
    expect_next_signed_package_installs_at_once(camera);
}

TEST(DaemonProgram, ADecryptionThatNeverEndsFailsAtItsBoundAndTheNextPackageInstalls)
{
    InstallCamera camera;
    Daemon daemon({"-l", "/tmp/logs"});
    ASSERT_TRUE(eventually([] { return !ask_daemon(kStatus).empty(); }));
    stall_cipher(true);
    write_file("/var/requested.bin", camera.package(1, {{"app/bin/x", "requested"}}));
    EXPECT_EQ(ask_daemon("tamvel://upgrade?func=upgrade_start&value=/var/requested.bin"),
              "tamvel://upgrade?func=unknow&step=verifying");
    ASSERT_TRUE(eventually([] { return exists("/var/upgrade.bin"); }));

    // A package sent meanwhile waits for the hanging install; its own
    // decryption runs normally.
    const auto begin = std::chrono::steady_clock::now();
    send_over_tcp(camera.package(1, {{"app/bin/x", "sent"}}));
    stall_cipher(false);
    ASSERT_TRUE(eventually([] { return !standin_calls_of("reboot").empty(); }, 120000));
    // The small package's bound is the floor: half a minute.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(25));
    EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), "sent");
    ASSERT_TRUE(eventually([] { return contains(read_file(kLog), "uncompress success. 1"); }));
    const std::string log = read_file(kLog);
    EXPECT_TRUE(contains(log, "cipher did not end within 30 s, killed"));
    EXPECT_LT(log.find("file no found /var/upgrade.bin"), log.find("uncompress success. 1"));
    EXPECT_TRUE(contains(log, "another install is running, waiting for it."));
    // The requested package was never decrypted: it stays.
    EXPECT_TRUE(exists("/var/requested.bin"));
    EXPECT_TRUE(daemon.running());
}

namespace {

// An unsigned package of `type` with `entries` empty files, in folders of a
// thousand, each named `leaf` and its number in the folder.
std::string package_of_empty_files(std::size_t entries, std::uint8_t type = 1, const char* leaf = "e")
{
    std::vector<camera_testing::TarEntry> files;
    files.reserve(entries);
    char name[64];
    for (std::size_t i = 0; i < entries; ++i) {
        std::snprintf(name, sizeof name, "d%03zu/%s%03zu", i / 1000, leaf, i % 1000);
        files.push_back(camera_testing::file_entry(name, ""));
    }
    // The quickest compression: the stream is mostly zero bytes anyway.
    return camera_testing::encrypt(
        camera_testing::make_decrypted(type, camera_testing::gzip(camera_testing::make_tar(files), 1)));
}

}  // namespace

TEST(DaemonProgram, AClientToldAnInstallsOutcomeMayAskForTheNextAtOnce)
{
    // The unpacked files of a package that fails verification go after its
    // verdict is known: with twenty thousand of them that takes a while, in
    // which the client that polls closely reads the outcome.
    Daemon daemon({"-l", "/tmp/logs"});
    ASSERT_TRUE(eventually([] { return !ask_daemon(kStatus).empty(); }));
    write_file("/var/many.bin", package_of_empty_files(20000));
    ASSERT_EQ(ask_daemon("tamvel://upgrade?func=upgrade_start&value=/var/many.bin"),
              "tamvel://upgrade?func=unknow&step=verifying");
    std::string status;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!contains(status, "step=verify_fail") && std::chrono::steady_clock::now() < give_up)
        status = ask_daemon(kStatus);
    ASSERT_TRUE(contains(status, "step=verify_fail")) << status;
    EXPECT_EQ(ask_daemon("tamvel://upgrade?func=upgrade_start&value=/var/missing.bin"),
              "tamvel://upgrade?func=unknow&step=verifying");
    EXPECT_TRUE(eventually([] { return ask_daemon(kStatus) == "tamvel://upgrade?func=unknow&step=verify_fail"; }));
    EXPECT_FALSE(contains(read_file(kLog), "It's already being upgraded !"));
    EXPECT_FALSE(exists("/var/d000"));
}

TEST(DaemonProgram, AHugePackageLeavesNoMemoryBehind)
{
    Daemon daemon({"-l", "/tmp/logs"});
    ASSERT_TRUE(eventually([] { return !ask_daemon(kStatus).empty(); }));
    const std::string package = package_of_empty_files(300000);
    const long before = daemon.resident_kib();
    send_over_tcp(package);
    // The server's "finish." follows the install and its clean-up.
    ASSERT_TRUE(eventually([] { return contains(read_file(kLog), "finish."); }, 100000)) << package.size();
    ASSERT_TRUE(contains(read_file(kLog), "verify: failed."));
    const long after = daemon.resident_kib();
    std::cout << "resident size before " << before << " KiB, after 300000 entries " << after << " KiB ("
              << package.size() << " bytes sent)\n";
    EXPECT_FALSE(exists("/var/d000"));
    EXPECT_FALSE(exists("/var/d299"));
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine by design.
    GTEST_SKIP() << "resident size is AddressSanitizer's to keep";
#endif
    EXPECT_GT(before, 0);
    EXPECT_LE(after - before, 8 * 1024);
}

namespace {

const std::size_t kSmallVarBytes = 24 * 1024 * 1024;

// An unsigned package that fills a small "/var" with zeros, then names 80
// files whose record entries take more than the record's last page, then
// plants a folder where a signed package's file belongs. About 40 KB sent.
std::string package_that_fills_var_and_plants()
{
    std::vector<camera_testing::TarEntry> entries = {camera_testing::file_entry("zeros", std::string(16 << 20, '\0'))};
    for (int i = 0; i < 80; ++i) {
        std::string name = "name-" + std::to_string(i) + "-";
        name.resize(90, 'n');
        entries.push_back(camera_testing::file_entry(name, ""));
    }
    entries.push_back(camera_testing::file_entry("app/bin/x/planted", "planted"));
    return camera_testing::make_package(1, entries);
}

// The names directly in `folder`.
std::set<std::string> names_in(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

}  // namespace

TEST(DaemonProgram, AFullVarLeavesNothingUnrecordedAndTheSignedPackageInstalls)
{
    struct Case {
        const char* what;
        bool restart;  // the daemon is started again before the signed package
    };
    const std::vector<Case> cases = {{"the same daemon", false}, {"after a restart", true}};
    const std::string filler = package_that_fills_var_and_plants();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_case_afresh();
        const SmallVar small(kSmallVarBytes);
        ASSERT_TRUE(small.made());
        InstallCamera camera;
        auto daemon = std::make_unique<Daemon>(std::vector<std::string>{"-l", "/tmp/logs"});

        send_over_tcp(filler);
        // "finish." follows the install and its clean-up.
        ASSERT_TRUE(eventually([] { return contains(read_file(kLog), "finish."); }, 60000));
        const std::string log = read_file(kLog);
        EXPECT_TRUE(contains(log, "cannot write /var/upgrade.unpacked: No space left on device"));
        EXPECT_TRUE(contains(log, "verify: failed."));
        // Nothing but the record, emptied, the IPC socket and the daemon's
        // lock file.
        EXPECT_EQ(names_in("/var"), (std::set<std::string>{kUnpackRecordName, "upgrade_path", kDaemonLockName}));
        EXPECT_EQ(read_file(kRecord), "");

        if (c.restart) {
            daemon.reset();
            daemon = std::make_unique<Daemon>(std::vector<std::string>{"-l", "/tmp/logs"});
        }
        send_over_tcp(camera.package(1, {{"app/bin/x", "signed"}}));
        ASSERT_TRUE(eventually([] { return !standin_calls_of("reboot").empty(); }, 30000));
        EXPECT_EQ(standin_calls_of("reboot"), std::vector<std::string>{"reboot\t-d\t2"});
        EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), "signed");
        EXPECT_TRUE(daemon->running());
    }
}

TEST(DaemonProgram, WithoutARecordNothingIsUnpacked)
{
    InstallCamera camera;
    // A folder stands at the record's path and cannot be set aside: a
    // folder that holds something stands in the way there too.
    for (const char* folder : {kRecord, kSetAsideRecord}) {
        ASSERT_EQ(::mkdir(folder, 0755), 0);
        write_file(std::string(folder) + "/x", "");
    }
    Daemon daemon({"-l", "/tmp/logs"});
    ASSERT_TRUE(eventually([] { return !ask_daemon(kStatus).empty(); }));
    const std::string package = camera.package(1, {{"app/bin/x", "signed"}});
    send_over_tcp(package);
    ASSERT_TRUE(eventually([] { return contains(read_file(kLog), "finish."); }));
    const std::string log = read_file(kLog);
    EXPECT_TRUE(contains(log, "cannot create /var/upgrade.unpacked; no package can be unpacked"));
    EXPECT_TRUE(contains(log, "no unpack record, /var/upgrade.tar.gz is not unpacked"));
    // Not even decrypted: the package stays as it came.
    EXPECT_EQ(read_file("/var/upgrade.tar.gz"), package);
    EXPECT_TRUE(standin_calls_of("cipher").empty());
    EXPECT_FALSE(exists("/var/app"));
    EXPECT_FALSE(exists("/customer/tamvel/app/bin/x"));
    EXPECT_TRUE(standin_calls_of("reboot").empty());
    EXPECT_TRUE(daemon.running());
}

TEST(DaemonProgram, WhatAKilledRunLeftGoesBeforeTheRestartedDaemonServes)
{
    InstallCamera camera;
    // The first daemon's signature check hangs as it opens the key, for as
    // long as no writer opens it: one that did would let the check go on,
    // fail on a key it cannot read, and take away what the run unpacked.
    const std::string key = read_file(kUpdatePublicKey);
    ASSERT_EQ(::unlink(kUpdatePublicKey), 0);
    ASSERT_EQ(::mkfifo(kUpdatePublicKey, 0644), 0);
    {
        Daemon first({"-l", "/tmp/logs"});
        send_over_tcp(unsigned_package(1, {{"www/fw.bin", "unsigned"}, {"www/fw.bin.sig", noise(128, 8)}}));
        // Logged once the walk has written every entry; only the check,
        // which never ends, comes after it.
        ASSERT_TRUE(eventually([] { return contains(read_file(kLog), "uncompress success. 1"); }, 30000));
        EXPECT_TRUE(exists("/var/www/fw.bin"));
        EXPECT_FALSE(contains(read_file(kLog), "verify: failed."));
        first.stop(SIGKILL);
    }
    ASSERT_EQ(::unlink(kUpdatePublicKey), 0);
    write_file(kUpdatePublicKey, key);

    Daemon daemon({"-l", "/tmp/logs"});
    ASSERT_TRUE(eventually([] { return !ask_daemon(kStatus).empty(); }));
    EXPECT_FALSE(exists("/var/www"));
    // A camera program stages an honest package at the path the killed run
    // had unpacked to; a peer's junk arrives as a whole transfer first, and
    // its install fails.
    std::filesystem::create_directories("/var/www");
    const std::string staged = camera.package(1, {{"app/bin/x", "honest"}});
    write_file("/var/www/fw.bin", staged);
    send_over_tcp(noise(20, 9));
    ASSERT_TRUE(eventually([] { return contains(read_file(kLog), "finish."); }));
    EXPECT_EQ(read_file("/var/www/fw.bin"), staged);

    EXPECT_EQ(ask_daemon("tamvel://upgrade?func=upgrade_start&value=/var/www/fw.bin"),
              "tamvel://upgrade?func=unknow&step=verifying");
    ASSERT_TRUE(eventually([] { return ask_daemon(kStatus) == "tamvel://upgrade?func=soc&step=finish&upgrade_type=soc"; }));
    EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), "honest");
}

namespace {

// Whether a connection of port 2688 waits in TIME_WAIT.
bool upgrade_port_in_time_wait()
{
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the heading
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", kUpgradePort);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, port) == 0 && state == "06")
            return true;
    }
    return false;
}

}  // namespace

TEST(DaemonProgram, ADaemonStartedRightAfterDroppingASilentPeerServesAtOnce)
{
    InstallCamera camera;
    std::chrono::steady_clock::time_point dropped;
    {
        Daemon first({"-l", "/tmp/logs"});
        auto silent = connectTo(kUpgradePort);
        ASSERT_TRUE(silent && silent->connected());
        // Dropped at the frame time-out: the daemon closes first, so its end
        // of the connection waits in TIME_WAIT once the peer has closed too.
        ASSERT_TRUE(silent->closed_by_peer(30000));
        dropped = std::chrono::steady_clock::now();
        silent->close();
        first.stop();
    }
    Daemon daemon({"-l", "/tmp/logs"});
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, std::chrono::seconds(1));
    EXPECT_TRUE(upgrade_port_in_time_wait());
    send_over_tcp(camera.package(1, {{"app/bin/x", "honest"}}));
    ASSERT_TRUE(eventually([] { return !standin_calls_of("reboot").empty(); }));
    EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), "honest");
    EXPECT_FALSE(contains(read_file(kLog), "bind error."));
    EXPECT_TRUE(daemon.running());
}

TEST(DaemonProgram, AnIpcListOfAHundredThousandSubPackagesLeavesNoMemoryBehind)
{
    InstallCamera camera;
    // The finish's reboot fails, so the daemon stays up for the next install.
    const FailingReboot failing;
    Daemon daemon({"-l", "/tmp/logs"});
    ASSERT_TRUE(eventually([] { return !ask_daemon(kStatus).empty(); }));
    // The figure to come back to is taken after one install: the first
    // brings in what every install needs once (code, the logger's and the
    // threads' buffers; under the emulator also its translation of that
    // code, which is the emulator's memory, not the daemon's).
    send_over_tcp(camera.package(1, {{"app/bin/x", "first"}}));
    ASSERT_TRUE(eventually([] { return count_of(read_file(kLog), "finish.") == 1; }));
    const long before = daemon.resident_kib();

    // A list of 100,000 sub-packages, each name too long to be kept inside
    // its string and so a small block of its own, requested over IPC. The first is no package: the list stops
    // there, every name still listed, as it is until the finish.
    write_file("/var/list.bin", package_of_empty_files(100000, 3, "sub-package-"));
    EXPECT_EQ(ask_daemon("tamvel://upgrade?func=upgrade_start&value=/var/list.bin"),
              "tamvel://upgrade?func=unknow&step=verifying");
    ASSERT_TRUE(eventually([] { return ask_daemon(kStatus) == "tamvel://upgrade?func=overall&step=verify_fail"; },
                           100000));
    const long listed = daemon.resident_kib();
    clear_standin_calls();
    EXPECT_EQ(ask_daemon("tamvel://upgrade?func=upgrade_finish"), "tamvel://upgrade?func=overall");
    // The finish waits 3 s before it acts.
    ASSERT_TRUE(eventually([] { return !standin_calls_of("reboot").empty(); }, 30000));
    const long finished = daemon.resident_kib();

    // The next install, from another thread than the list's. It first
    // removes the 100,000 files the list left. Its reboot comes before the
    // end of its clean-up, which the daemon marks only in its log, and the
    // list's lines have rotated that: the figure is read until it holds or
    // the time is up.
    clear_standin_calls();
    send_over_tcp(camera.package(1, {{"app/bin/x", "next"}}));
    ASSERT_TRUE(eventually([] { return !standin_calls_of("reboot").empty(); }, 100000));
    EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), "next");
    EXPECT_FALSE(exists("/var/d099"));
    long next = daemon.resident_kib();
    eventually([&] { return (next = daemon.resident_kib()) - before <= 8 * 1024; }, 10000);
    std::cout << "resident size before " << before << " KiB, with the list " << listed << " KiB, after its finish "
              << finished << " KiB, after one more install " << next << " KiB\n";
    EXPECT_TRUE(daemon.running());
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine by design.
    GTEST_SKIP() << "resident size is AddressSanitizer's to keep";
#endif
    // Under the emulator the figures are those of the emulator's process,
    // which holds the daemon's memory and hands the pages the daemon's C
    // library gives back on to the system: they move as the daemon's do,
    // plus the emulator's translation of the code the list and the finish
    // ran for the first time (a few MiB).
    EXPECT_GT(before, 0);
    EXPECT_LE(finished - before, 8 * 1024);
    EXPECT_LE(next - before, 8 * 1024);
}

namespace {

// While it lives, the `call`-th run of `program` from now on waits before it
// does its work, until the test lets it go or 20 s have passed (inside every
// bound the daemon sets): `folder`, ahead of the stand-ins on PATH, holds a
// wrapper. Programs started meanwhile (the daemon among them) inherit it.
// Two programs held at once need a folder each.
class HeldProgram {
public:
    HeldProgram(const std::string& program, int call, const std::string& folder = "/tmp/held")
        : path_(std::getenv("PATH")), folder_(folder)
    {
        std::string real;
        std::istringstream folders(path_);
        for (std::string on_path; real.empty() && std::getline(folders, on_path, ':');)
            if (::access((on_path + "/" + program).c_str(), X_OK) == 0)
                real = on_path + "/" + program;
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        write_file(folder_ + "/calls", "0\n");
        const std::string wrapper = folder_ + "/" + program;
        write_file(wrapper, "#!/bin/sh\n"
                            "dir=" + folder_ + "\n"
                            "n=$(($(cat $dir/calls) + 1))\n"
                            "echo $n > $dir/calls\n"
                            "if [ $n -eq " + std::to_string(call) + " ]; then\n"
                            "    : > $dir/holding\n"
                            "    i=0\n"
                            "    while [ ! -e $dir/go ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done\n"
                            "    : > $dir/let-go\n"
                            "fi\n"
                            "exec " + real + " \"$@\"\n");
        ::chmod(wrapper.c_str(), 0755);
        ::setenv("PATH", (folder_ + ":" + path_).c_str(), 1);
    }
    ~HeldProgram()
    {
        let_go();
        ::setenv("PATH", path_.c_str(), 1);
    }

    HeldProgram(const HeldProgram&) = delete;
    HeldProgram& operator=(const HeldProgram&) = delete;

    // Whether the held run has begun and waits.
    bool holding() const { return eventually([this] { return exists(folder_ + "/holding"); }, 60000); }
    void let_go() { write_file(folder_ + "/go", ""); }
    // Whether the held run still waits: it has not been let go, nor given up.
    bool still_held() const { return !exists(folder_ + "/let-go"); }

private:
    std::string path_;
    const std::string folder_;
};

// A signed system-on-chip package's files: `count` of them, each with a
// content of its own.
std::vector<PackageFile> numbered_files(std::size_t count)
{
    std::vector<PackageFile> files;
    for (std::size_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "app/f%04zu", i);
        files.push_back({name, noise(100 + i, static_cast<std::uint32_t>(1000 + i))});
    }
    return files;
}

const char kSecondLog[] = "/tmp/second-logs/upgrade.log";
const char kAnotherDaemonRuns[] = "another upgrade daemon is running (/var/upgrade.lock is locked); not started.";

// The IPC socket's file: which one it is.
ino_t ipc_socket_inode()
{
    struct stat st {};
    return ::lstat(T_ipc_get_upgrade_path(), &st) == 0 && S_ISSOCK(st.st_mode) ? st.st_ino : 0;
}

}  // namespace

TEST(DaemonProgram, ASecondDaemonChangesNothingOfTheRunningOnes)
{
    const auto files = numbered_files(40);
    const auto expect_files_installed = [&files] {
        for (const auto& file : files)
            EXPECT_TRUE(read_file("/customer/tamvel/" + file.name) == file.data) << file.name;
    };
    struct Case {
        const char* what;
        std::function<std::string(const InstallCamera&)> package;
        const char* held_program;  // the install waits in this run of it
        int held_call;
        std::function<void(const InstallCamera&)> installed;
    };
    const std::vector<Case> cases = {
        // The list is unpacked; its controller sub-package is being
        // decrypted, the system-on-chip one waits beside it.
        {"while it unpacks a list's sub-packages",
         [&files](const InstallCamera& camera) {
             return list_package({{"m_mcu.bin", camera.controller_package(0, noise(2 * 2048 + 10, 33))},
                                  {"x_WF_SOC.bin", camera.package(1, files)}});
         },
         "cipher", 2,
         [&expect_files_installed](const InstallCamera& camera) {
             EXPECT_EQ(camera.mcu.count(BootloaderStandin::Frame::Finish), 1);
             EXPECT_EQ(camera.mcu.count(BootloaderStandin::Frame::Data), 3);
             expect_files_installed();
         }},
        // Half of the signed files are in the firmware, the rest wait in
        // "/var".
        {"while it moves a signed package's files into the firmware",
         [&files](const InstallCamera& camera) { return camera.package(1, files); },
         "mv", 20,
         [&expect_files_installed](const InstallCamera&) { expect_files_installed(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_case_afresh();
        InstallCamera camera;
        const std::string package = c.package(camera);
        HeldProgram held(c.held_program, c.held_call);
        Daemon first({"-l", "/tmp/logs"});
        ASSERT_TRUE(eventually([] { return !ask_daemon(kStatus).empty(); }));
        send_over_tcp(package);
        ASSERT_TRUE(held.holding());

        const auto var_before = files_below("/var");
        ASSERT_FALSE(var_before.at(kRecord).empty());
        const ino_t socket_before = ipc_socket_inode();
        ASSERT_NE(socket_before, 0u);
        {
            Daemon second({"-l", "/tmp/second-logs"});
            EXPECT_EQ(second.wait_exit(30000), 0);
        }
        const std::string second_log = read_file(kSecondLog);
        EXPECT_TRUE(contains(second_log, kAnotherDaemonRuns)) << second_log;
        // It never came as far as the port.
        EXPECT_FALSE(contains(second_log, "bind error.")) << second_log;
        EXPECT_EQ(files_below("/var"), var_before);
        EXPECT_EQ(ipc_socket_inode(), socket_before);
        EXPECT_FALSE(ask_daemon(kStatus).empty());

        held.let_go();
        ASSERT_TRUE(eventually([] { return !standin_calls_of("reboot").empty(); }, 60000));
        EXPECT_EQ(standin_calls_of("reboot"), std::vector<std::string>{"reboot\t-d\t2"});
        c.installed(camera);
        EXPECT_TRUE(first.running());
        // The port is still the first daemon's.
        TransferWriter writer(kUpgradePort);
        EXPECT_EQ(writer.exchange(handshake_frame()), kAck);
        EXPECT_FALSE(contains(read_file(kLog), "another upgrade daemon"));
    }
}

TEST(DaemonProgram, ADaemonStartedAfterTheRunningOneWasKilledCleansUpAndServes)
{
    InstallCamera camera;
    const auto files = numbered_files(40);
    HeldProgram held("mv", 20);
    {
        Daemon first({"-l", "/tmp/logs"});
        send_over_tcp(camera.package(1, files));
        ASSERT_TRUE(held.holding());
        first.stop(SIGKILL);
    }
    // The killed daemon's files wait to be moved, and the `mv` it started
    // outlives it.
    ASSERT_TRUE(exists("/var/app/f0039"));
    ASSERT_TRUE(held.still_held());

    Daemon daemon({"-l", "/tmp/logs"});
    ASSERT_TRUE(eventually([] { return !ask_daemon(kStatus).empty(); }));
    EXPECT_TRUE(held.still_held());
    EXPECT_FALSE(exists("/var/app"));
    EXPECT_EQ(read_file(kRecord), "");
    held.let_go();

    clear_standin_calls();
    send_over_tcp(camera.package(1, {{"app/bin/x", "after the kill"}}));
    ASSERT_TRUE(eventually([] { return !standin_calls_of("reboot").empty(); }, 60000));
    EXPECT_TRUE(eventually([] { return read_file("/customer/tamvel/app/bin/x") == "after the kill"; }));
    EXPECT_FALSE(contains(read_file(kLog), "another upgrade daemon"));
    EXPECT_TRUE(daemon.running());
}

TEST(DaemonProgram, APackageNeedsTwiceItsSizeFreeInVar)
{
    // What a received package takes in "/var" comes back once it is
    // decrypted: the decrypted package and the archive, then the archive and
    // the unpacked file, are all that stand together.
    const SmallVar small(kSmallVarBytes);
    ASSERT_TRUE(small.made());
    InstallCamera camera;
    Daemon daemon({"-l", "/tmp/logs"});
    const std::string payload = noise(10 << 20, 32);
    send_over_tcp(camera.package(1, {{"app/bin/big", payload}}));
    // "finish." follows the install, whichever way it went.
    ASSERT_TRUE(eventually([] { return contains(read_file(kLog), "finish."); }, 100000));
    EXPECT_EQ(standin_calls_of("reboot"), std::vector<std::string>{"reboot\t-d\t2"});
    EXPECT_TRUE(eventually([&payload] { return read_file("/customer/tamvel/app/bin/big") == payload; }, 30000));
    EXPECT_TRUE(daemon.running());
}

TEST(DaemonProgram, ASecondDaemonThatSharesTheLogLeavesTheFirstsLogFilesAlone)
{
    Daemon first({"-l", "/tmp/logs", "-s", "4096"});
    ASSERT_TRUE(eventually([] { return !ask_daemon(kStatus).empty(); }));
    const std::string older = "the first daemon's older log\n";
    write_file("/tmp/logs/upgrade.1.log", older);
    // The first's log a line short of its size: the second's one line would
    // tip it over.
    const auto size = std::filesystem::file_size(kLog);
    ASSERT_LT(size, 4076u);
    {
        std::ofstream log(kLog, std::ios::app);
        log << std::string(4076 - size, 'x');
    }
    {
        Daemon second({"-l", "/tmp/logs", "-s", "4096"});
        EXPECT_EQ(second.wait_exit(30000), 0);
    }
    EXPECT_EQ(read_file("/tmp/logs/upgrade.1.log"), older);
    const std::string log = read_file(kLog);
    EXPECT_TRUE(contains(log, kAnotherDaemonRuns));
    EXPECT_TRUE(contains(log, "xxxxxxxx"));
    EXPECT_TRUE(first.running());
}

namespace {

// What stands at a path: which file it is and what it holds, or nothing.
struct FileAtPath {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string content;

    bool operator==(const FileAtPath& other) const
    {
        return present == other.present && device == other.device && inode == other.inode &&
               content == other.content;
    }
};

FileAtPath file_at(const std::string& path)
{
    FileAtPath file;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return file;
    file.present = true;
    file.device = st.st_dev;
    file.inode = st.st_ino;
    file.content = read_file(path);
    return file;
}

std::ostream& operator<<(std::ostream& out, const FileAtPath& file)
{
    if (!file.present)
        return out << "(nothing)";
    return out << "inode " << file.inode << ", " << file.content.size() << " bytes";
}

// The daemon's own files under "/var/", which no request may take for a
// package.
const std::vector<std::string> kDaemonOwnFiles = {kDaemonLockName, kUnpackRecordName, kSetAsideRecordName,
                                                  "upgrade.bin", "upgrade.tar"};

// Ways of naming "/var/<name>" in a request: each returns the path to ask
// for, having made the link it goes through.
struct Spelling {
    const char* what;
    std::function<std::string(const std::string& name)> path;
};

const std::vector<Spelling> kSpellings = {
    {"directly", [](const std::string& name) { return "/var/" + name; }},
    {"through a doubled slash", [](const std::string& name) { return "/var//" + name; }},
    {"through a dot folder", [](const std::string& name) { return "/var/./" + name; }},
    {"through a link to it",
     [](const std::string& name) {
         const std::string link = "/tmp/link-to-" + name;
         ::unlink(link.c_str());
         EXPECT_EQ(::symlink(("/var/" + name).c_str(), link.c_str()), 0);
         return link;
     }},
    {"through a link to its folder",
     [](const std::string& name) {
         ::unlink("/tmp/var-folder");
         EXPECT_EQ(::symlink("/var", "/tmp/var-folder"), 0);
         return "/tmp/var-folder/" + name;
     }},
    {"through a hard link",
     [](const std::string& name) {
         const std::string link = "/var/hard-link-" + name + ".bin";
         ::unlink(link.c_str());
         EXPECT_EQ(::link(("/var/" + name).c_str(), link.c_str()), 0);
         return link;
     }},
};

// Every one of the daemon's own files stands, as at some moment of its life:
// what an install that was cut short leaves, a record set aside at a start.
void put_every_own_file_in_place()
{
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"upgrade.bin", "a decrypted package an install cut short left"},
             {"upgrade.tar", "an archive an install cut short left"},
             {kSetAsideRecordName, "a damaged record an earlier start set aside"}})
        if (!exists("/var/" + name))
            write_file("/var/" + name, content);
}

std::map<std::string, FileAtPath> own_files()
{
    std::map<std::string, FileAtPath> files;
    for (const auto& name : kDaemonOwnFiles)
        files[name] = file_at("/var/" + name);
    return files;
}

class DaemonOwnFile : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(DaemonOwnFile, IsNeverTakenForAPackage)
{
    const std::string& name = GetParam();
    start_case_afresh();
    InstallCamera camera;
    Daemon daemon({"-l", "/tmp/logs"});
    ASSERT_TRUE(eventually([] { return !ask_daemon(kStatus).empty(); }));
    std::vector<std::string> refused;
    for (const auto& spelling : kSpellings) {
        SCOPED_TRACE(spelling.what);
        // Every install begins by removing what the one before left (and so
        // changes the record): a request for a package that is not there
        // does that first, and is what the refused one must look like.
        ASSERT_NO_FATAL_FAILURE(request_install_that_fails("/var/missing.bin"));
        put_every_own_file_in_place();
        const std::string path = spelling.path(name);
        const auto before = own_files();
        ASSERT_TRUE(before.at(name).present);

        {
            // As the camera's own `cipher` may, the stand-in writes an output
            // for this input, and for an empty one.
            const CopyingCipher copying;
            ASSERT_NO_FATAL_FAILURE(request_install_that_fails(path));
        }
        EXPECT_EQ(own_files(), before);
        EXPECT_TRUE(exists(path));
        refused.push_back(path);

        {
            std::filesystem::remove_all("/tmp/second-logs");
            Daemon second({"-l", "/tmp/second-logs"});
            EXPECT_EQ(second.wait_exit(30000), 0);
        }
        EXPECT_TRUE(contains(read_file(kSecondLog), kAnotherDaemonRuns)) << read_file(kSecondLog);
        EXPECT_TRUE(daemon.running());

        write_file("/var/honest.bin", camera.package(1, {{"app/bin/x", spelling.what}}));
        EXPECT_EQ(ask_daemon("tamvel://upgrade?func=upgrade_start&value=/var/honest.bin"),
                  "tamvel://upgrade?func=unknow&step=verifying");
        ASSERT_TRUE(eventually([] { return ask_daemon(kStatus) == "tamvel://upgrade?func=soc&step=finish&upgrade_type=soc"; }))
            << read_file(kLog);
        EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), spelling.what);
    }
    // Refused as a package that is not there, and never decrypted: only the
    // honest packages were. The log is written out every 3 s.
    EXPECT_TRUE(eventually([&refused] {
        const std::string log = read_file(kLog);
        return count_of(log, "uncompress success.") == kSpellings.size() &&
               std::all_of(refused.begin(), refused.end(),
                           [&log](const std::string& path) { return contains(log, "file no found " + path + "\n"); });
    })) << read_file(kLog);
    EXPECT_EQ(count_of(read_file(kLog), "uncompress success."), kSpellings.size());
}

INSTANTIATE_TEST_SUITE_P(DaemonProgram, DaemonOwnFile, ::testing::ValuesIn(kDaemonOwnFiles),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

TEST(DaemonProgram, AnInstallThatRebootsByItselfTellsItsOutcomeBeforeTheReboot)
{
    struct Case {
        const char* what;
        std::function<std::string(const InstallCamera&)> package;
        std::string outcome;
        std::vector<std::string> reboots;  // the first is held
    };
    const std::vector<Case> cases = {
        {"a signed system package",
         [](const InstallCamera& camera) { return camera.package(1, {{"app/bin/x", "signed"}}); },
         "tamvel://upgrade?func=soc&step=finish&upgrade_type=soc", {"reboot\t-d\t2"}},
        {"a package that fails its check",
         [](const InstallCamera&) { return unsigned_package(1, {{"app/bin/x", "unsigned"}}); },
         "tamvel://upgrade?func=soc&step=verify_fail&upgrade_type=soc", {"reboot\t-d\t2"}},
        // The download reboots by itself first.
        {"a controller image",
         [](const InstallCamera& camera) { return camera.controller_package(0, noise(2048 + 10, 9)); },
         "tamvel://upgrade?func=mcu&step=finish&upgrade_type=mcu", {"reboot\t-d\t4", "reboot\t-d\t2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_case_afresh();
        InstallCamera camera;
        // The camera's reboot takes its time (the stand-in does its work, and
        // records its call, only once the test lets it go).
        HeldProgram held("reboot", 1);
        Daemon daemon({"-l", "/tmp/logs"});
        ASSERT_TRUE(eventually([] { return !ask_daemon(kStatus).empty(); }));
        write_file("/var/restart.bin", c.package(camera));
        EXPECT_EQ(ask_daemon("tamvel://upgrade?func=upgrade_start&value=/var/restart.bin&QueryRestart=0"),
                  "tamvel://upgrade?func=unknow&step=verifying");
        const std::string outcome = c.outcome;
        ASSERT_TRUE(eventually([&outcome] { return ask_daemon(kStatus) == outcome; }, 3 * eventually_bound_ms()))
            << ask_daemon(kStatus) << "\n" << read_file(kLog);
        EXPECT_TRUE(held.still_held());
        EXPECT_TRUE(standin_calls_of("reboot").empty());

        // No install starts in between.
        write_file("/var/next.bin", camera.package(1, {{"app/bin/y", "next"}}));
        const std::string busy = ask_daemon("tamvel://upgrade?func=upgrade_start&value=/var/next.bin");
        EXPECT_FALSE(contains(busy, "step=")) << busy;
        EXPECT_TRUE(held.still_held());

        held.let_go();
        const std::size_t reboots = c.reboots.size();
        ASSERT_TRUE(eventually([reboots] { return standin_calls_of("reboot").size() == reboots; })) << read_file(kLog);
        EXPECT_EQ(standin_calls_of("reboot"), c.reboots);
        EXPECT_EQ(ask_daemon(kStatus), c.outcome);
        EXPECT_TRUE(exists("/var/next.bin"));
        EXPECT_FALSE(exists("/customer/tamvel/app/bin/y"));
        EXPECT_TRUE(daemon.running());
    }
}

TEST(DaemonProgram, AnotherInstallsRebootTellsNoOutcomeOfTheRequestedInstall)
{
    start_case_afresh();
    InstallCamera camera;
    // The transfer's decryption waits until the request is taken, and its
    // reboot until the status has been read.
    HeldProgram decrypting("cipher", 1, "/tmp/held-cipher");
    HeldProgram rebooting("reboot", 1, "/tmp/held-reboot");
    Daemon daemon({"-l", "/tmp/logs"});
    ASSERT_TRUE(eventually([] { return !ask_daemon(kStatus).empty(); }));
    send_over_tcp(list_package({{"x_WF_SOC.bin", camera.package(1, {{"app/bin/x", "sent"}})}}));
    ASSERT_TRUE(decrypting.holding()) << read_file(kLog);
    write_file("/var/requested.bin", camera.package(1, {{"app/bin/y", "requested"}}));
    EXPECT_EQ(ask_daemon("tamvel://upgrade?func=upgrade_start&value=/var/requested.bin"),
              "tamvel://upgrade?func=unknow&step=verifying");
    decrypting.let_go();

    // The transfer's list is installed and its reboot commanded; the
    // requested install waits for it and has not begun.
    ASSERT_TRUE(rebooting.holding()) << read_file(kLog);
    EXPECT_EQ(ask_daemon(kStatus), "tamvel://upgrade?func=overall&step=processing&upgrade_type=soc");
    EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), "sent");

    rebooting.let_go();
    // Nothing of the requested package was installed: the camera is going down.
    EXPECT_TRUE(eventually([] { return ask_daemon(kStatus) == "tamvel://upgrade?func=unknow&step=verify_fail"; }))
        << ask_daemon(kStatus) << "\n" << read_file(kLog);
    EXPECT_EQ(standin_calls_of("reboot"), std::vector<std::string>{"reboot\t-d\t2"});
    EXPECT_TRUE(exists("/var/requested.bin"));
    EXPECT_FALSE(exists("/customer/tamvel/app/bin/y"));
    EXPECT_TRUE(daemon.running());
}
