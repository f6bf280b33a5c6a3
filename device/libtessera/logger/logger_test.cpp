/*
 * Tests the process-wide logger from the outside: each case configures it through set_log_file or
 * get_logger, writes through the LOG_* macros or the logger itself, and reads the log file back.
 * Once a logger is made it stays for the whole process. So every case runs inside inFreshProcess,
 * where relative log paths land in a new temporary folder.
 */
#include "logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// The logger is process-wide state that can be created only once, so every
// case runs in a child process of its own, in a fresh temporary folder.
namespace {

// A file that does not open reads as empty text, so a search in it simply finds nothing.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

template <typename Body>
void inFreshProcess(Body body)
{
    // The child reports through its exit code: 2 when the folder cannot be made or entered, and 1
    // when any expectation inside failed, because failures in the child do not reach the parent
    // otherwise. The empty pattern accepts any stderr.
    EXPECT_EXIT(
        {
            char folder[] = "/tmp/logger-test-XXXXXX";
            if (!mkdtemp(folder) || chdir(folder) != 0)
                std::exit(2);
            body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

class LoggerTest : public ::testing::Test {
protected:
    // The threadsafe style runs the child as a fresh run of the test program, so it starts with no
    // logger and none of the parent's threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

TEST_F(LoggerTest, DefaultsWhenTheDaemonPassesNothing)
{
    inFreshProcess([] {
        // Before any configuration the level reads 6 (off). Empty and zero arguments then keep the
        // defaults: name tamvel, level info (2) and file logs/tamvel.log.
        EXPECT_EQ(Logger::get_level(), 6);
        Logger::set_log_file("", "", "", 0, 0);
        EXPECT_EQ(Logger::get_level(), 2);
        auto logger = Logger::get_logger();
        ASSERT_TRUE(logger);
        EXPECT_EQ(logger->name(), "tamvel");
        EXPECT_EQ(spdlog::get("tamvel"), logger);
        logger->info("hello {}", 42);
        logger->flush();
        EXPECT_NE(readFile("logs/tamvel.log").find("[tamvel] [info] hello 42"), std::string::npos);
    });
}

TEST(LoggerLevelNames, MatchExactlyAndCaseSensitively)
{
    const std::vector<std::pair<std::string, int>> cases = {
        {"trace", 0}, {"debug", 1}, {"info", 2},     {"warning", 3}, {"warn", 3},
        {"error", 4}, {"err", 4},   {"critical", 5}, {"off", 6},     {"", 6},
        {"WARN", 6},  {"Info", 6},  {"verbose", 6},
    };
    for (const auto& [name, number] : cases)
        EXPECT_EQ(Logger::level_from_name(name), number) << name;
}

TEST_F(LoggerTest, DaemonLevelNamesSetTheRunningLevel)
{
    for (const auto& [name, number] : std::vector<std::pair<std::string, int>>{
             {"warn", 3}, {"err", 4}, {"WARN", 6}}) {
        // A C++17 lambda cannot capture structured bindings, so each one is copied into an
        // init-capture.
        inFreshProcess([name = name, number = number] {
            Logger::set_log_file("upgrade.log", "upgrade", name, 0, 0);
            EXPECT_EQ(Logger::get_level(), number);
            EXPECT_EQ(Logger::get_logger()->level(), number);
        });
    }
}

TEST_F(LoggerTest, FirstConfigurationHoldsForTheLifeOfTheProcess)
{
    inFreshProcess([] {
        Logger::set_log_file("first.log", "upgrade", "warn", 4096, 2);
        Logger::set_log_file("second.log", "other", "trace", 8192, 3);
        // The second call only changes the stored defaults, so the level stays warn (3), the name
        // stays upgrade and second.log is never created.
        EXPECT_EQ(Logger::get_level(), 3);
        auto logger = Logger::get_logger();
        EXPECT_EQ(logger->name(), "upgrade");
        LOG_ERROR("still here");
        logger->flush();
        EXPECT_NE(readFile("first.log").find("still here"), std::string::npos);
        EXPECT_NE(access("second.log", F_OK), 0);
    });
}

TEST_F(LoggerTest, SetLevelChangesWhatReachesTheFile)
{
    inFreshProcess([] {
        Logger::set_log_file("levels.log", "upgrade", "info", 0, 0);
        LOG_DEBUG("hidden debug");
        // Debug output was hidden at info (2); level 1 lets it through, and level 6 then silences
        // even critical.
        Logger::set_level(1);
        EXPECT_EQ(Logger::get_level(), 1);
        LOG_DEBUG("visible debug");
        Logger::set_level(6);
        LOG_CRITICAL("silenced critical");
        Logger::get_logger()->flush();
        const std::string text = readFile("levels.log");
        EXPECT_EQ(text.find("hidden debug"), std::string::npos);
        EXPECT_NE(text.find("visible debug"), std::string::npos);
        EXPECT_EQ(text.find("silenced critical"), std::string::npos);
    });
}

TEST_F(LoggerTest, DebugLevelLogsDebugFromTheStartWithTheCallSite)
{
    inFreshProcess([] {
        Logger::set_log_file("debug.log", "upgrade", "debug", 0, 0);
        // The macro sits on the next line, and each log line carries the file's base name and that
        // line number.
        const int line = __LINE__ + 1;
        LOG_DEBUG("value {}", "x");
        Logger::get_logger()->flush();
        const std::string expected = "[debug] [logger_test.cpp:" + std::to_string(line) + "] value x";
        EXPECT_NE(readFile("debug.log").find(expected), std::string::npos) << readFile("debug.log");
    });
}

TEST_F(LoggerTest, PeriodicFlushWritesWithinThreeSeconds)
{
    inFreshProcess([] {
        Logger::set_log_file("flush.log", "upgrade", "info", 0, 0);
        LOG_INFO("flushed by the background thread");
        // No flush is called here, so the text can only come from the periodic flush; the 4.5 s
        // limit leaves margin over three seconds, polled every 100 ms.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
        while (readFile("flush.log").find("background thread") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_NE(readFile("flush.log").find("background thread"), std::string::npos);
    });
}

TEST_F(LoggerTest, ThreadsLoggingFirstAtOnceShareOneLogger)
{
    inFreshProcess([] {
        std::vector<std::thread> threads;
        std::vector<std::shared_ptr<spdlog::logger>> seen(8);
        // Eight threads make the first call at once with no configuration, so all of them must get
        // the same logger, which writes to the default file.
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([i, &seen] {
                seen[i] = Logger::get_logger();
                LOG_WARN("thread {}", i);
            });
        for (auto& thread : threads)
            thread.join();
        for (const auto& logger : seen)
            EXPECT_EQ(logger, seen[0]);
        seen[0]->flush();
        const std::string text = readFile("logs/tamvel.log");
        for (int i = 0; i < 8; ++i)
            EXPECT_NE(text.find("thread " + std::to_string(i)), std::string::npos);
    });
}

TEST_F(LoggerTest, SinkFailurePropagatesAndTheNextUseRetries)
{
    inFreshProcess([] {
        LoggerConfig zeroSize{"broken", "info", "stdout", "zero.log", 0, 1};
        // A zero max size makes spdlog refuse the sink; this call leaves the process's logger
        // untouched.
        EXPECT_THROW(Logger::create_logger(zeroSize), spdlog::spdlog_ex);

        // A plain file where the log folder should be: the file cannot open.
        std::ofstream("blocker") << "x";
        // The failing set_log_file still stores its configuration. get_logger then retries and
        // fails the same way while the level stays 6, and once the blocker is removed the retry
        // builds the logger named upgrade.
        EXPECT_THROW(Logger::set_log_file("blocker/upgrade.log", "upgrade", "info", 0, 0),
                     spdlog::spdlog_ex);
        EXPECT_THROW(Logger::get_logger(), spdlog::spdlog_ex);
        EXPECT_EQ(Logger::get_level(), 6);

        ASSERT_EQ(std::remove("blocker"), 0);
        auto logger = Logger::get_logger();
        ASSERT_TRUE(logger);
        EXPECT_EQ(logger->name(), "upgrade");
    });
}
