// Closing the window while an upgrade job still runs, as an operator would:
// the program itself (its window, its end) against a camera stand-in that
// keeps talking over telnet and takes the package slowly, or with a cipher
// tool that never ends its decryption. The program must end within seconds
// with status 0, its settings written, no helper program left running and
// no unpack folder left behind. Each case runs in a camera sandbox of its
// own.

#include "closing_camera.h"
#include "fake_receiver.h"
#include "package_builder.h"
#include "test_network.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using Clock = std::chrono::steady_clock;
using testsupport::FakeReceiver;
using testsupport::Frame;
using testsupport::Reply;

namespace {

bool exists(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string readFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A package whose sys.config says version, with a payload of payloadSize
// bytes that gzip cannot shrink.
void writePackage(const std::string &path, const std::string &version, std::size_t payloadSize)
{
    camera_testing::write_file(
        path, camera_testing::make_package(
                  1, camera_testing::with_folders(
                         {camera_testing::file_entry("sys.config", "{\"version\":\"" + version + "\"}"),
                          camera_testing::file_entry("bin/ptz_app", camera_testing::noise(payloadSize))})));
}

// The command lines of the processes that run now (not those that have
// ended and wait to be reaped).
std::vector<std::string> runningCommandLines()
{
    std::vector<std::string> lines;
    DIR *proc = ::opendir("/proc");
    while (dirent *entry = proc ? ::readdir(proc) : nullptr) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        const std::string line = readFile(std::string("/proc/") + entry->d_name + "/cmdline");
        if (!line.empty())
            lines.push_back(line);
    }
    if (proc)
        ::closedir(proc);
    return lines;
}

struct Ending {
    int status = -1;         // exit status; -1 when killed or not ended in time
    long msAfterClose = -1;  // from the close to the end; -1 when it never closed
};

class ClosingTheWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        for (const char *sub : {"/config", "/data", "/cache", "/runtime", "/tmp", "/fw"})
            ::mkdir((home.path() + sub).c_str(), 0700);
        package = home / "fw/WF_PTZ_1.0.101.bin";
        unpacked = home / "fw/WF_PTZ_1.0.101_unpacked";
        closedMark = home / "closed";
    }

    // Runs the program until it ends by itself, at most 60 s, and notes
    // when it closed its window.
    Ending runProgram(const std::vector<std::string> &arguments, const std::vector<std::string> &extraEnvironment = {})
    {
        std::vector<std::string> argv{CLOSING_RUNNER};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environment{
            "HOME=" + home.path(),
            "XDG_CONFIG_HOME=" + home / "config",
            "XDG_DATA_HOME=" + home / "data",
            "XDG_CACHE_HOME=" + home / "cache",
            "XDG_RUNTIME_DIR=" + home / "runtime",
            "TMPDIR=" + home / "tmp",
            "QT_QPA_PLATFORM=offscreen",
            "PATH=/usr/bin:/bin",
        };
        // A sanitizer's settings reach the program as they reach the test.
        for (const char *name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char *value = std::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<char *> args, env;
        for (std::string &arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        for (std::string &entry : environment)
            env.push_back(entry.data());
        env.push_back(nullptr);

        Ending ending;
        pid_t pid = 0;
        if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) {
            ADD_FAILURE() << "the program did not start";
            return ending;
        }
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        Clock::time_point closedAt{};
        for (;;) {
            if (closedAt == Clock::time_point{} && exists(closedMark))
                closedAt = Clock::now();
            int status = 0;
            const pid_t ended = ::waitpid(pid, &status, WNOHANG);
            if (ended == pid) {
                ending.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                if (WIFSIGNALED(status))
                    ADD_FAILURE() << "the program ended on signal " << WTERMSIG(status);
                break;
            }
            if (Clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "the program did not end within 60 s";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (closedAt != Clock::time_point{})
            ending.msAfterClose =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closedAt).count();
        return ending;
    }

    // What the settings hold for the user the program ran as.
    std::string settingsText() { return readFile(home / "config/cameraControl/Pelorus.conf"); }

    testsupport::TempFolder home;
    std::string package, unpacked, closedMark;
};

}  // namespace

TEST_F(ClosingTheWindow, DuringATransferWhileTheCameraTalksEndsWithStatusZeroAndTheSettingsWritten)
{
    // The job's telnet client goes on receiving the camera's text beside
    // the transfer until the program has ended; nothing it uses may be torn
    // down before.
    closingtest::ChattyCamera camera("1.0.100");
    FakeReceiver receiver(testsupport::kEveryAddress, 2688, [](const Frame &frame, int) {
        if (FakeReceiver::isData(frame))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Reply::Ack;
    });
    receiver.keepFrames(false);
    writePackage(package, "1.0.101", 2 * 1024 * 1024);  // a thousand packets: twenty seconds and more

    const Ending ending = runProgram({"transfer", package, testsupport::kCameraAddress, closedMark});
    EXPECT_EQ(ending.status, 0);
    ASSERT_GE(ending.msAfterClose, 0) << "the window never closed";
    EXPECT_LT(ending.msAfterClose, 12000) << "the closed program waits 3 s for its jobs, then ends";
    EXPECT_TRUE(camera.talked()) << "the camera talked to a logged-in client";
    EXPECT_TRUE(receiver.accepted());
    EXPECT_NE(settingsText().find("binDir=" + package + ".last"), std::string::npos)
        << "the file chosen last before the close is kept:\n"
        << settingsText();
    // The unpack had completed before the transfer began: its folder stays.
    EXPECT_TRUE(exists(unpacked + "/sys.config"));
}

TEST_F(ClosingTheWindow, DuringAnUnpackLeavesNoHelperRunningAndNoUnpackFolder)
{
    // The cipher tool decrypts as slowly as a large package takes, never
    // ending: only the program's end stops it.
    closingtest::ChattyCamera camera("1.0.100");
    writePackage(package, "1.0.101", 64 * 1024);
    camera_testing::write_file(home / "stall", "");
    // Something outside the folder that a link inside it leads to: the
    // folder goes, what the link leads to stays.
    ::mkdir((home / "outside").c_str(), 0700);
    camera_testing::write_file(home / "outside/keep", "kept");
    const std::string go = home / "go";

    std::thread closeOnceTheHelperRuns([&] {
        // The cipher tool has made its output file: it runs.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!exists(unpacked + "/tempfile1.tar.gz") && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::symlink((home / "outside").c_str(), (unpacked + "/link").c_str());
        camera_testing::write_file(go, "");
    });
    const Ending ending = runProgram({"unpack", package, testsupport::kCameraAddress, closedMark, go},
                                     {"CAMERA_CIPHER_STALL=" + home / "stall"});
    closeOnceTheHelperRuns.join();

    EXPECT_EQ(ending.status, 0);
    ASSERT_GE(ending.msAfterClose, 0) << "the window never closed";
    EXPECT_LT(ending.msAfterClose, 12000);
    for (const std::string &line : runningCommandLines())
        EXPECT_EQ(line.find("Wrenfield_Cipher_Temp"), std::string::npos) << "a helper still runs: " << line;
    EXPECT_FALSE(exists(unpacked)) << "the unpack folder was left behind";
    EXPECT_FALSE(exists(home / "tmp/Wrenfield_Cipher_Temp")) << "the helper folder was left behind";
    EXPECT_EQ(readFile(home / "outside/keep"), "kept");
    EXPECT_TRUE(exists(package));
}
