#include "run_program.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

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
