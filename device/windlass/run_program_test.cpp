#include "run_program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/emulation.h"

TEST(RunProgram, ExitStatusAndArgumentsPassedOneByOne)
{
    EXPECT_EQ(run_program({"true"}), 0);
    EXPECT_EQ(run_program({"false"}), 1);
    EXPECT_EQ(run_program({"sh", "-c", "exit 7"}), 7);
    EXPECT_EQ(run_program({}), -1);
    EXPECT_EQ(run_program({"sh", "-c", "kill -9 $$"}), 128 + 9);

    // Shell syntax in an argument stays text: nothing is run or expanded.
    ASSERT_EQ(::chdir("/tmp"), 0);
    EXPECT_EQ(run_program({"touch", "/tmp/a; touch b"}), 0);
    std::ifstream b("/tmp/b");
    EXPECT_FALSE(b.good());
    std::ifstream a("/tmp/a; touch b");
    EXPECT_TRUE(a.good());
}

TEST(RunProgram, FindsTheCameraStandInsOnThePath)
{
    // The sandbox puts the stand-ins first; `reboot` only records its call.
    EXPECT_EQ(run_program({"reboot", "-d", "2"}), 0);
    const char* log = std::getenv("CAMERA_STANDIN_LOG");
    ASSERT_NE(log, nullptr);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "reboot\t-d\t2\n");
}

TEST(RunProgram, CollectsTheWholeStandardOutput)
{
    std::string out = "left over";
    EXPECT_EQ(run_program({"printf", "%s\\n", "one", "two words"}, out), 0);
    EXPECT_EQ(out, "one\ntwo words\n");

    // More than a pipe holds, and the exit status after it.
    EXPECT_EQ(run_program({"sh", "-c", "head -c 300000 /dev/zero; exit 3"}, out), 3);
    EXPECT_EQ(out.size(), 300000u);
}

TEST(RunProgram, AProgramThatCannotStartIsAFailureNotAnExitStatus)
{
    // qemu runs posix_spawn's child as a plain fork, so the exec error the
    // child leaves in shared memory never reaches the parent: it sees the
    // child's exit status 127 instead.
    if (const char* emulator = tessera_test::emulator_name())
        GTEST_SKIP() << "under " << emulator << " a failed exec is reported as exit status 127";
    EXPECT_EQ(run_program({"no-such-program-on-the-camera"}), -1);
    std::string out = "left over";
    EXPECT_EQ(run_program({"no-such-program-on-the-camera"}, out), -1);
    EXPECT_TRUE(out.empty());
}

namespace {

// Whether the process `pid` has ended. Inside the sandbox the test is the
// first process, so an orphan the bound killed comes to it to be reaped.
bool ended(pid_t pid)
{
    return ::waitpid(pid, nullptr, WNOHANG) == pid || (::kill(pid, 0) != 0 && errno == ESRCH);
}

std::string file_text(const char* path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(RunProgram, AProgramPastItsBoundIsKilledWithWhatItStarted)
{
    // The shell starts a child that would outlive it, notes its id, and
    // waits for ever.
    const std::string script = "sleep 1000 & echo $! > /tmp/child; echo started; wait";
    // Long enough for an emulated shell to start on a busy machine.
    const std::chrono::milliseconds bound(5000);
    struct Case {
        const char* name;
        std::function<int()> run;
    };
    std::string out;
    const std::vector<Case> cases = {
        {"status only", [&] { return run_program({"sh", "-c", script}, bound); }},
        // The child keeps the output pipe open: the read must end too.
        {"output collected", [&] { return run_program({"sh", "-c", script}, out, bound); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink("/tmp/child");
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(c.run(), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
        const pid_t child = static_cast<pid_t>(std::atol(file_text("/tmp/child").c_str()));
        ASSERT_GT(child, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ended(child) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(ended(child));
    }
    EXPECT_EQ(out, "started\n");
    // A program that ends in time is not touched.
    EXPECT_EQ(run_program({"sh", "-c", "sleep 0.1; exit 4"}, std::chrono::seconds(30)), 4);
}

TEST(RunProgram, WhatAProgramWhoseOutputIsReadLeavesBehindIsKilledSoonAfterItEnds)
{
    // The shell starts a child that outlives it and notes its id, then ends
    // with its own status.
    struct Case {
        const char* name;
        const char* child;
    };
    const std::vector<Case> cases = {
        // The child holds the output pipe: its end never comes.
        {"child holds the output", "sleep 1000 &"},
        // The output ends with the shell; the child is still in its group.
        {"child let go of the output", "sleep 1000 > /dev/null &"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink("/tmp/child");
        const std::string script = std::string(c.child) + " echo $! > /tmp/child; echo done; exit 5";
        std::string out;
        const auto begin = std::chrono::steady_clock::now();
        // The default bound: a minute.
        EXPECT_EQ(run_program({"sh", "-c", script}, out), 5);
        // About a second of grace; an emulated shell on a busy machine takes
        // some more to start and end, but half the bound is far beyond that.
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        EXPECT_LT(took.count(), 30000);
        EXPECT_EQ(out, "done\n");
        const pid_t child = static_cast<pid_t>(std::atol(file_text("/tmp/child").c_str()));
        ASSERT_GT(child, 0);
        // Killed before the call returned; it may take a moment to go.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ended(child) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(ended(child));
    }
}

TEST(RunProgram, AHandedFileIsTheOneOpenedWhateverTakesItsName)
{
    {
        std::ofstream("/tmp/package") << "the checked file";
    }
    const int fd = ::open("/tmp/package", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::rename("/tmp/package", "/tmp/package.old"), 0);
    {
        std::ofstream("/tmp/package") << "put there since";
    }
    EXPECT_EQ(run_program_on_file({"cp", kHandedFilePath, "/tmp/copy"}, fd, std::chrono::seconds(30)), 0);
    ::close(fd);
    EXPECT_EQ(file_text("/tmp/copy"), "the checked file");
    EXPECT_GT(bound_for_bytes(100u << 20), bound_for_bytes(0));
}
