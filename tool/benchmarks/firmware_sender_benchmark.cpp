// The transfer's throughput beside the stop-and-wait bound of the same link,
// on loopback and on an ordinary Ethernet-sized link (a veth pair with MTU
// 1500 between this network namespace, the PC, and a second one, the
// camera). On each link, median of --runs runs:
//   - the bound: one 2054-byte frame and a 2-byte answer per 2048 bytes;
//   - the tool's sender into the real daemon;
//   - the tool's sender into a minimal reader (the sender's own cost);
//   - a minimal writer into the real daemon (the daemon's own cost).
//
// Runs only inside the camera sandbox (it builds links and namespaces):
//   camera-sandbox firmware_sender_benchmark [--size-mib N] [--runs N] [--delay-ms N]
// --delay-ms adds a netem delay on the PC's side of the veth link when the
// kernel has netem.

#include <QString>
#include <QtGlobal>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bench_table.h"
#include "firmware_sender.h"
#include "package_builder.h"
#include "platform/net.h"
#include "stop_and_wait.h"
#include "test_network.h"
#ifdef WINDLASS_PROGRAM
#include "transfer_writer.h"
#endif

using Clock = std::chrono::steady_clock;
using testsupport::run;

namespace {

const char kNamespace[] = "camera-bench";
const char kCamera[] = "192.168.100.100";
const char kPc[] = "192.168.100.1";
constexpr std::uint16_t kUpgradePort = 2688;
// Where the storing reader keeps the payload: the camera's RAM file system,
// as the daemon's "/var/upgrade.tar.gz".
constexpr const char* kStoredPayload = "/var/benchmark-stored.bin";

void enterCameraNamespace()
{
    int fd = ::open((std::string("/run/netns/") + kNamespace).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        std::perror("setns");
        std::_Exit(1);
    }
    ::close(fd);
}

// Where the camera's end of a link lives: this namespace for loopback, the
// camera's for the veth link.
struct Link {
    const char* name;
    const char* cameraAddress;
    bool cameraNamespace;

    // Runs work on a thread in the camera's network namespace; sockets made
    // there stay there.
    void onCameraSide(const std::function<void()>& work) const
    {
        std::thread thread([&] {
            if (cameraNamespace)
                enterCameraNamespace();
            work();
        });
        thread.join();
    }

    std::unique_ptr<testsupport::Listener> listen(std::uint16_t port) const
    {
        std::unique_ptr<testsupport::Listener> listener;
        onCameraSide([&] { listener = std::make_unique<testsupport::Listener>(cameraAddress, port); });
        return listener;
    }
};

#ifdef WINDLASS_PROGRAM
// The real daemon on the camera's side of a link, for as long as this lives.
class Daemon {
public:
    explicit Daemon(const Link& link) : address_(link.cameraAddress)
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (link.cameraNamespace)
                enterCameraNamespace();
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);  // the stand-ins' complaints about the noise package
            char program[] = WINDLASS_PROGRAM, l[] = "-l", dir[] = "/tmp/bench-logs";
            char* argv[] = {program, l, dir, nullptr};
            ::execv(program, argv);
            std::_Exit(127);
        }
    }
    ~Daemon()
    {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Waits until the daemon serves a new connection: after a transfer it
    // first tries to install what it got. The probe's handshake is answered
    // only then; closing it ends that connection at once.
    bool waitUntilIdle() const
    {
        for (auto start = Clock::now(); Clock::now() - start < std::chrono::seconds(60);) {
            windlass_testing::TransferWriter probe(kUpgradePort, address_);
            if (probe.connected() && probe.exchange(windlass_testing::handshake_frame(), 60000) == windlass_testing::kAck)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    const char* address_;
    pid_t pid_ = -1;
};
#endif

// MiB/s of one timed transfer.
double rate(double mib, const std::function<bool()>& transfer)
{
    auto start = Clock::now();
    const bool ok = transfer();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) {
        std::fprintf(stderr, "a transfer failed\n");
        std::exit(1);
    }
    return mib / seconds;
}

// Figures of one row, each run set beside the bound measured right before
// and right after it: on a machine busy with other work the load changes
// from second to second, and the ratio of each run cancels most of that.
struct Row {
    std::vector<double> rates, bounds, ratios;

    void add(double rate, double before, double after)
    {
        rates.push_back(rate);
        bounds.push_back((before + after) / 2);
        ratios.push_back(rate / bounds.back());
    }

    void print(const std::string& what, const std::string& boundName, const std::string& goal) const
    {
        if (rates.empty())
            return;
        camera_testing::print_figure(what, camera_testing::median(rates), "MiB/s", camera_testing::median(bounds),
                                     boundName, goal, camera_testing::median(ratios));
    }

    // The same runs with `seconds` taken off each: the sender's own frames
    // and answers, without its reading of the package.
    void printWithout(double seconds, double mib) const
    {
        if (rates.empty())
            return;
        std::vector<double> without, ratiosWithout;
        for (std::size_t i = 0; i < rates.size(); ++i) {
            without.push_back(mib / (mib / rates[i] - seconds));
            ratiosWithout.push_back(without.back() / bounds[i]);
        }
        std::printf("  without reading the package (%.3f s): %.2f MiB/s, ratio %.2f\n", seconds,
                    camera_testing::median(without), camera_testing::median(ratiosWithout));
    }
};

void measureLink(const Link& link, const std::string& package, const std::string& packagePath, double mib, int runs)
{
    // As many exchanges as the transfer has, so that the bound spans as much
    // of the machine's ups and downs as a transfer does.
    const int exchanges = static_cast<int>(package.size() / testsupport::kPayloadBytes) + 1;
    const auto bound = [&] {
        auto listener = link.listen(0);
        return testsupport::stopAndWaitMibPerSecond(
            testsupport::exchangeSeconds(*listener, link.cameraAddress, exchanges));
    };
    const auto send = [&] { return sendFirmware(packagePath, link.cameraAddress, [](int) {}); };
    const std::string at = std::string(", ") + link.name;

    Row sender, writer, intoReader;
    for (int i = 0; i < runs; ++i) {
        const double before = bound();
        auto listener = link.listen(kUpgradePort);
        const pid_t reader = testsupport::startChild([&] { return testsupport::minimalReceive(*listener); });
        const double figure = rate(mib, send);
        testsupport::waitChild(reader);
        intoReader.add(figure, before, bound());
    }

#ifdef WINDLASS_PROGRAM
    // The protocol's own work on a data packet, which a ping-pong leaves
    // out: the writer fills and sums it, the reader checks the sum and
    // stores the data in the camera's RAM file system as it arrives.
    Row intoStoringReader;
    for (int i = 0; i < runs; ++i) {
        const double before = bound();
        auto listener = link.listen(kUpgradePort);
        const int stored = ::open(kStoredPayload, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t reader =
            testsupport::startChild([&] { return testsupport::minimalReceive(*listener, stored); });
        const double figure = rate(mib, [&] {
            windlass_testing::TransferWriter writer(kUpgradePort, link.cameraAddress);
            return writer.send_package(package);
        });
        testsupport::waitChild(reader);
        ::close(stored);
        ::unlink(kStoredPayload);
        intoStoringReader.add(figure, before, bound());
    }

    // The daemon after the minimal reader: it binds its port without
    // address reuse, which a connection that its reader side closed first
    // would block for a minute.
    {
        Daemon daemon(link);
        for (int i = 0; i < runs; ++i) {
            if (!daemon.waitUntilIdle()) {
                std::fprintf(stderr, "the daemon does not answer\n");
                std::exit(1);
            }
            double before = bound();
            double figure = rate(mib, send);
            sender.add(figure, before, bound());
            daemon.waitUntilIdle();
            before = bound();
            figure = rate(mib, [&] {
                windlass_testing::TransferWriter writer(kUpgradePort, link.cameraAddress);
                return writer.send_package(package);
            });
            writer.add(figure, before, bound());
        }
        // Its last install ends before it is stopped.
        daemon.waitUntilIdle();
    }
#else
    (void)package;
#endif
    std::vector<double> reading;
    for (int i = 0; i < runs; ++i) {
        std::int64_t size = 0;
        auto start = Clock::now();
        readWholeFile(packagePath, size, std::int64_t(1) << 31);
        reading.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }

    // The sender reads the package whole before its first frame; at the
    // rates of a fast link that is a share worth showing apart.
    const double readSeconds = camera_testing::median(reading);
    const std::string boundName = "stop-and-wait bound" + at;
    sender.print("tool's sender into the daemon" + at, boundName, ">= 0.90");
    sender.printWithout(readSeconds, mib);
    writer.print("minimal writer into the daemon" + at, boundName, ">= 0.90");
#ifdef WINDLASS_PROGRAM
    intoStoringReader.print("minimal writer into a reader that checks and stores" + at, boundName,
                            "the protocol's own work");
    // Each against its own bounds: the link's rate moves between the rows.
    if (!writer.ratios.empty() && !intoStoringReader.ratios.empty())
        std::printf("  the daemon beside that reader: ratio %.2f\n",
                    camera_testing::median(writer.ratios) / camera_testing::median(intoStoringReader.ratios));
#endif
    intoReader.print("tool's sender into a minimal reader" + at, boundName, "the sender's own share");
    intoReader.printWithout(readSeconds, mib);
}

}  // namespace

int main(int argc, char** argv)
{
    long sizeMib = 64;
    int runs = 5;
    int delayMs = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--size-mib")
            sizeMib = std::atol(argv[i + 1]);
        else if (option == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--delay-ms")
            delayMs = std::atoi(argv[i + 1]);
    }
    // The sender's debug lines would bury the table.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    if (!testsupport::inSandbox()) {
        std::fprintf(stderr, "firmware_sender_benchmark builds links and namespaces: run it in the camera sandbox\n");
        return 2;
    }

    // The link: PC side here, camera side in its own namespace.
    if (run({"ip", "netns", "add", kNamespace}) != 0 ||
        run({"ip", "link", "add", "pc0", "type", "veth", "peer", "name", "cam0", "netns", kNamespace}) != 0) {
        std::fprintf(stderr, "cannot build the link\n");
        return 1;
    }
    run({"ip", "link", "set", "pc0", "mtu", "1500", "up"});
    run({"ip", "addr", "add", std::string(kPc) + "/24", "dev", "pc0"});
    run({"ip", "-n", kNamespace, "link", "set", "lo", "up"});
    run({"ip", "-n", kNamespace, "link", "set", "cam0", "mtu", "1500", "up"});
    run({"ip", "-n", kNamespace, "addr", "add", std::string(kCamera) + "/24", "dev", "cam0"});
    std::string delayNote = "none";
    if (delayMs > 0) {
        if (run({"tc", "qdisc", "add", "dev", "pc0", "root", "netem", "delay", std::to_string(delayMs) + "ms"}) == 0)
            delayNote = std::to_string(delayMs) + " ms (netem, PC side)";
        else
            delayNote = "requested but netem is not available in this kernel";
    }
    // The link is usable once an address on the far side answers a connect.
    for (int i = 0; i < 100; ++i) {
        Link veth{"veth", kCamera, true};
        auto listener = veth.listen(0);
        platform::TcpClient probe;
        if (probe.open() && probe.connect(kCamera, listener->port(), 1000).status == platform::ConnectStatus::Connected)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    const std::string packagePath = "/tmp/benchmark-package.bin";
    const std::string package = camera_testing::noise(static_cast<std::size_t>(sizeMib) << 20, 1);
    camera_testing::write_file(packagePath, package);

    std::printf("transfer of a %ld MiB package, median of %d runs; veth: MTU 1500, added delay: %s\n", sizeMib,
                runs, delayNote.c_str());
    const double mib = static_cast<double>(sizeMib);
    measureLink({"loopback", "127.0.0.1", false}, package, packagePath, mib, runs);
    measureLink({"veth MTU 1500", kCamera, true}, package, packagePath, mib, runs);
    std::remove(packagePath.c_str());
    return 0;
}
