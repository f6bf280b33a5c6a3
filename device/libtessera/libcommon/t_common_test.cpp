/*
 * Google Test checks of the t_common helpers. Option cases go through parse, which runs
 * T_comm_get_option with "windlass" as the program name and returns what it printed to stdout and
 * stderr along with the result. The folder and override tests create and delete real paths. The
 * mkdir test leaves the working directory at /tmp for the rest of the process. Hex-dump tests run
 * each dump in a death-test child through inFreshLogger and read the log file back in the parent.
 */
#include "libcommon/t_common.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace {

struct Parsed {
    T_ArgOption_t option;
    std::string out;
    std::string err;
};

Parsed parse(std::vector<std::string> args)
{
    // "windlass" becomes argv[0], which is why kUsage spells that name in all three places.
    args.insert(args.begin(), "windlass");
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // stdout receives the usage text and stderr the complaints getopt_long prints itself. Both
    // must be captured before the call and read back right after it.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Parsed parsed;
    parsed.option = T_comm_get_option(static_cast<int>(args.size()), argv.data());
    parsed.out = testing::internal::GetCapturedStdout();
    parsed.err = testing::internal::GetCapturedStderr();
    return parsed;
}

// Must match print_usage byte for byte with the name put in; any change of spacing in either one
// breaks HelpAndBadOptionsPrintTheUsage.
const char kUsage[] =
    "\n"
    "usage: windlass \n"
    " -l,--log       log file path\n"
    " -L,--level     process log level num: 0-trace, 1-debug, 2-info, 3-warn, 4-err, 5-critical, 6-off\n"
    " -s,--size      log file max size\n"
    " -c,--count     log file max count\n"
    " -h,--help      help message\n"
    "\n"
    "Example:\n"
    "\n"
    "1: windlass -l /tmp/logs -L 2 -s 1048576 -c 1\n"
    "\n"
    "2: windlass --log /tmp/logs --level 2 --size 1048576 --count 1\n"
    "\n";

bool isDir(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// T_comm_mkdir creates only the folders before the last slash, so the file itself is then made by
// writing one "x".
void touch(const std::string& path)
{
    T_comm_mkdir(path);
    std::ofstream(path) << "x";
}

// A file that cannot be opened yields empty text, which the dump checks read as nothing logged.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Notable rows: "-L abc" reads as 0 and so gives "trace". "-c 0" and "-c x" both give count 1.
// Size stays 0 unless -s is given. Stray words do not stop the scan.
TEST(CommonOptions, OptionTable)
{
    struct Case {
        std::vector<std::string> args;
        std::string log, level;
        int size, count;
    };
    const std::vector<Case> cases = {
        {{}, "/tmp/logs", "info", 0, 1},
        {{"-l", "/data/log", "-L", "3", "-s", "4096", "-c", "4"}, "/data/log", "warn", 4096, 4},
        {{"--log", "/x/", "--level", "5", "--size", "77", "--count", "2"}, "/x/", "critical", 77, 2},
        {{"-L", "0"}, "/tmp/logs", "trace", 0, 1},
        {{"-L", "1"}, "/tmp/logs", "debug", 0, 1},
        {{"-L", "2"}, "/tmp/logs", "info", 0, 1},
        {{"-L", "4"}, "/tmp/logs", "err", 0, 1},
        {{"-L", "6"}, "/tmp/logs", "off", 0, 1},
        {{"-L", "9"}, "/tmp/logs", "info", 0, 1},
        {{"-L", "-1"}, "/tmp/logs", "info", 0, 1},
        {{"-L", "abc"}, "/tmp/logs", "trace", 0, 1},
        // Beyond int: clamped, so still "any other number".
        {{"-L", "99999999999999999999"}, "/tmp/logs", "info", 0, 1},
        {{"-s", "0"}, "/tmp/logs", "info", 1048576, 1},
        {{"-s", "-5"}, "/tmp/logs", "info", 1048576, 1},
        {{"-s", "99999999999"}, "/tmp/logs", "info", INT_MAX, 1},
        {{"-s", "-99999999999"}, "/tmp/logs", "info", 1048576, 1},
        {{"-c", "0"}, "/tmp/logs", "info", 0, 1},
        {{"-c", "x"}, "/tmp/logs", "info", 0, 1},
        {{"-c", "3"}, "/tmp/logs", "info", 0, 3},
        {{"stray", "-c", "3", "words"}, "/tmp/logs", "info", 0, 3},
    };
    for (const auto& c : cases) {
        const Parsed parsed = parse(c.args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(parsed.option.log, c.log);
        EXPECT_EQ(parsed.option.level, c.level);
        EXPECT_EQ(parsed.option.size, c.size);
        EXPECT_EQ(parsed.option.count, c.count);
        EXPECT_EQ(parsed.out, "");
    }
}

// Every row must print kUsage and set size -1. "-h" is silent, while "--help" and "-l" lack their
// required argument and "-x" and "--bogus" are unknown, so getopt_long also writes to stderr.
TEST(CommonOptions, HelpAndBadOptionsPrintTheUsage)
{
    struct Case {
        std::vector<std::string> args;
        bool complains;  // getopt_long writes its own complaint first
    };
    const std::vector<Case> cases = {
        {{"-h"}, false},
        {{"--help"}, true},  // the long form wants an argument
        {{"--help", "word"}, false},
        {{"-x"}, true},
        {{"--bogus"}, true},
        {{"-l"}, true},
    };
    for (const auto& c : cases) {
        const Parsed parsed = parse(c.args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(parsed.option.size, -1);
        EXPECT_EQ(parsed.out, kUsage);
        // Only whether stderr is empty is compared, not the wording of the complaint.
        EXPECT_EQ(!parsed.err.empty(), c.complains) << parsed.err;
    }
}

// The -l before -h is applied; the -c and -L after it are never read, so count and level keep
// their defaults.
TEST(CommonOptions, OptionsBeforeHelpCountAndAfterItAreIgnored)
{
    const Parsed parsed = parse({"-l", "/a", "-h", "-c", "7", "-L", "0"});
    EXPECT_EQ(parsed.option.log, "/a");
    EXPECT_EQ(parsed.option.count, 1);
    EXPECT_EQ(parsed.option.level, "info");
    EXPECT_EQ(parsed.option.size, -1);
}

// Checks the order, letter and required_argument of all five entries, and the all-zero entry after
// them that getopt_long needs to find the end.
TEST(CommonOptions, LongOptionTable)
{
    const std::vector<std::pair<std::string, int>> expected = {
        {"log", 'l'}, {"level", 'L'}, {"size", 's'}, {"count", 'c'}, {"help", 'h'}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(g_long_opts[i].name, expected[i].first);
        EXPECT_EQ(g_long_opts[i].val, expected[i].second);
        EXPECT_EQ(g_long_opts[i].has_arg, required_argument);
    }
    EXPECT_EQ(g_long_opts[expected.size()].name, nullptr);
    EXPECT_EQ(g_long_opts[expected.size()].val, 0);
}

// argc limits the join: with 1, only argv[0] is in range and the result is empty. "b c" keeps its
// inner blank.
TEST(CommonHelpers, GetArgJoinsWithLeadingBlanks)
{
    char program[] = "p", a[] = "a", b[] = "b c";
    char* argv[] = {program, a, b, nullptr};
    EXPECT_EQ(T_comm_get_arg(1, argv), "");
    EXPECT_EQ(T_comm_get_arg(3, argv), " a b c");
}

// Runs in the camera sandbox: /var and /tmp are private tmpfs.
TEST(CommonHelpers, MkdirCreatesEveryFolderBeforeASlash)
{
    // "c.txt" follows the last slash, so it is not created. A repeated call over existing folders
    // still returns 0.
    EXPECT_EQ(T_comm_mkdir("/var/a/b/c.txt"), 0);
    EXPECT_TRUE(isDir("/var/a/b"));
    EXPECT_FALSE(exists("/var/a/b/c.txt"));
    EXPECT_EQ(T_comm_mkdir("/var/a/b/c.txt"), 0);  // again: no error

    // chdir changes the working directory of the whole process, so relative paths here and in
    // later tests resolve under /tmp.
    ASSERT_EQ(::chdir("/tmp"), 0);
    // The trailing slash makes "x/y" a prefix that ends before a slash, so y is created too.
    EXPECT_EQ(T_comm_mkdir("x/y/"), 0);
    EXPECT_TRUE(isDir("/tmp/x/y"));
    EXPECT_EQ(T_comm_mkdir("no-slash"), 0);
    EXPECT_FALSE(exists("/tmp/no-slash"));
}

TEST(CommonHelpers, RestoreDefaultRemovesTheOverrides)
{
    const std::string setting = "/customer/tamvel/config/setting/";
    const std::string always[] = {"/customer/tamvel/config/system/language.override.config",
                                  setting + "image_stream.override.json",
                                  setting + "image_list.override.json"};
    for (const auto& path : always)
        touch(path);
    touch(setting + "video.override.config");
    touch(setting + "eth.override.config");
    touch(setting + "image.override.config");

    // Only eth asked for: video stays; the last one considered (eth) was removed.
    T_RestoreDefault_t which{false, true, false};
    EXPECT_EQ(T_comm_restore_default(&which), 0);
    for (const auto& path : always)
        EXPECT_FALSE(exists(path)) << path;
    EXPECT_TRUE(exists(setting + "video.override.config"));
    EXPECT_FALSE(exists(setting + "eth.override.config"));
    EXPECT_TRUE(exists(setting + "image.override.config"));

    // The last one considered (image) is missing now: -1.
    which = {true, false, true};
    // Video and image are wanted. Image comes last and existed, so 0; on the repeat every wanted
    // file is gone, and image's absence gives -1.
    EXPECT_EQ(T_comm_restore_default(&which), 0);  // image existed
    EXPECT_EQ(T_comm_restore_default(&which), -1);
    EXPECT_FALSE(exists(setting + "video.override.config"));
}

// 10X_5724 maps 7 to 6972 / 100 = 69, and s1020 maps -1 to -15 because division truncates toward
// zero. 12X_1020 unmaps INT_MAX to 214748364700 / 1559 = 137747507, a product that only 64 bits
// hold.
TEST(CommonHelpers, ZoomMaps)
{
    struct Case {
        const char* name;
        int (*fn)(int);
        int in, out;
    };
    const std::vector<Case> cases = {
        {"12X_5589 map 100", T_comm_get_zoom_map_af_12X_5589, 100, 16384},
        {"12X_5589 map 0", T_comm_get_zoom_map_af_12X_5589, 0, 12},
        {"12X_5589 unmap 16384", T_comm_get_zoom_unmap_af_12X_5589, 16384, 100},
        {"12X_5589 unmap 11", T_comm_get_zoom_unmap_af_12X_5589, 11, 0},
        {"12X_s1020 map -1", T_comm_get_zoom_map_af_12X_s1020, -1, -15},
        {"12X_1020 unmap 1559", T_comm_get_zoom_unmap_af_12X_1020, 1559, 100},
        {"vl10x_1001 map 10", T_comm_get_zoom_map_af_vl10x_1001, 10, 1342},
        {"vl20x_t5095 map 10", T_comm_get_zoom_map_af_vl20x_t5095, 10, 1529},
        {"20X_5095 map 100", T_comm_get_zoom_map_af_20X_5095, 100, 1394},
        {"20X_5095 unmap 1393", T_comm_get_zoom_unmap_af_20X_5095, 1393, 99},
        {"10X_5724 map 7", T_comm_get_zoom_map_af_10X_5724, 7, 69},
        {"10X_5724 unmap -996", T_comm_get_zoom_unmap_af_10X_5724, -996, -100},
        // Large inputs: the product no longer fits 32 bits, but the result does.
        {"12X_1020 unmap INT_MAX", T_comm_get_zoom_unmap_af_12X_1020, INT_MAX, 137747507},
        {"12X_5589 unmap INT_MIN", T_comm_get_zoom_unmap_af_12X_5589, INT_MIN, -13116807},
        // A result beyond int is clamped.
        {"12X_5589 map INT_MAX", T_comm_get_zoom_map_af_12X_5589, INT_MAX, INT_MAX},
        {"vl10x_1001 map INT_MIN", T_comm_get_zoom_map_af_vl10x_1001, INT_MIN, INT_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.fn(c.in), c.out) << c.name;
}

TEST(CommonHelpers, RangesAndZoomRate)
{
    const std::vector<std::pair<int, int>> rates = {
        {INT_MIN, -1}, {159, -1}, {160, 0}, {200, 0}, {201, 1}, {INT_MAX, 1}};
    for (const auto& [v, expected] : rates)
        EXPECT_EQ(T_comm_zoom_rate_range(v), expected) << v;

    struct Range {
        void (*fn)(int*, int*);
        int min, max;
    };
    for (const auto& r : {Range{T_comm_pan_range, 1, 24}, Range{T_comm_tilt_range, 1, 23},
                          Range{T_comm_zoom_range, 0, 7}, Range{T_comm_focus_range, 0, 7}}) {
        // Starting both at -99 shows that each range function writes min and max alike.
        int min = -99, max = -99;
        r.fn(&min, &max);
        EXPECT_EQ(min, r.min);
        EXPECT_EQ(max, r.max);
    }
}

TEST(CommonHelpers, TimeoutSpecIsFiveSecondsAheadOnTheMonotonicClock)
{
    struct timespec before {}, deadline {}, after {};
    clock_gettime(CLOCK_MONOTONIC, &before);
    EXPECT_EQ(T_comm_get_timeout_spec(deadline), 0);
    clock_gettime(CLOCK_MONOTONIC, &after);
    // Multiplying by a long long literal widens tv_sec before the nanosecond sum is formed.
    auto ns = [](const timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; };
    // The exact moment of the call is unknown, so the deadline is bounded by the readings taken
    // before and after it, each plus five seconds.
    EXPECT_GE(ns(deadline), ns(before) + 5000000000LL);
    EXPECT_LE(ns(deadline), ns(after) + 5000000000LL);
    EXPECT_LT(deadline.tv_nsec, 1000000000L);
}

namespace {

// The logger can be configured once per process, so each dump case runs in
// a child of its own, logging to a file in the sandbox's /tmp.
void inFreshLogger(const std::string& level, const std::function<void()>& body,
                   const std::function<void(const std::string&)>& check)
{
    // In threadsafe style, the child re-runs the test binary up to this statement instead of
    // forking the current state, so each child starts with an unconfigured logger.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string file = "/tmp/printx.log";
    // Removing the file first keeps output from an earlier case out of this check.
    std::remove(file.c_str());
    // The empty pattern accepts any stderr; only exit code 0 is required. Flushing before
    // std::exit puts the lines into the file before the parent reads it.
    EXPECT_EXIT(
        {
            Logger::set_log_file(file, "upgrade", level, 0, 0);
            body();
            Logger::get_logger()->flush();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    check(readFile(file));
}

}  // namespace

// The 40 bytes count up from 0xC0. Byte 32 is 0xC0 + 0x20 = 0xE0 and opens the line at offset
// 0020, so the dump holds 32 bytes per line in lower-case hex.
TEST(CommonPrintx, DumpsLowerCaseHexWithOffsets)
{
    std::vector<unsigned char> bytes(40);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(0xC0 + i);
    inFreshLogger(
        "info", [&] { T_comm_printx(bytes.data(), 40, 2); },
        [](const std::string& text) {
            EXPECT_NE(text.find("[info]"), std::string::npos) << text;
            EXPECT_NE(text.find("rx_len 40 hex \n0000: c0 c1 c2"), std::string::npos) << text;
            EXPECT_NE(text.find("\n0020: e0 e1"), std::string::npos) << text;
        });
}

// Debug drops a level-0 dump, trace lets level 1 through as debug, and err drops level 2. Levels 6
// and -1 log nothing. Levels 3 and 4 carry the logger's tags [warning] and [error].
TEST(CommonPrintx, LevelSelection)
{
    const unsigned char byte[] = {0xAB};
    struct Case {
        std::string loggerLevel;
        int level;
        const char* expectedTag;  // nullptr: nothing logged
    };
    const std::vector<Case> cases = {
        {"trace", 0, "[trace]"}, {"debug", 0, nullptr},   {"debug", 1, "[debug]"},
        {"trace", 1, "[debug]"}, {"info", 1, nullptr},    {"info", 3, "[warning]"},
        {"info", 4, "[error]"},  {"info", 5, "[critical]"}, {"err", 2, nullptr},
        {"trace", 6, nullptr},   {"trace", -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loggerLevel + " / " + std::to_string(c.level));
        inFreshLogger(
            c.loggerLevel, [&] { T_comm_printx(byte, 1, c.level); },
            [&](const std::string& text) {
                if (c.expectedTag) {
                    EXPECT_NE(text.find(c.expectedTag), std::string::npos) << text;
                    EXPECT_NE(text.find("rx_len 1 hex"), std::string::npos) << text;
                    EXPECT_NE(text.find("ab"), std::string::npos) << text;
                } else {
                    EXPECT_EQ(text.find("rx_len"), std::string::npos) << text;
                }
            });
    }
}

// A null buffer still logs its length with an empty dump, as does a negative length; the call with
// null and 0 only has to let the child exit normally.
TEST(CommonPrintx, NullOrEmptyBufferIsSafe)
{
    inFreshLogger(
        "info",
        [] {
            T_comm_printx(nullptr, 16, 2);
            T_comm_printx(nullptr, 0, 2);
            const unsigned char byte = 1;
            T_comm_printx(&byte, -3, 2);
        },
        [](const std::string& text) {
            EXPECT_NE(text.find("rx_len 16 hex"), std::string::npos) << text;
            EXPECT_NE(text.find("rx_len -3 hex"), std::string::npos) << text;
        });
}
