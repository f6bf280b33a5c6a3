#include "platform/process.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "test_network.h"

#ifdef _WIN32
#include <windows.h>
#endif

using platform::quotedCommandLine;
using platform::runHiddenAndWait;

TEST(QuotedCommandLine, QuotesWhatTheRuntimeWouldSplitOrStrip)
{
    struct Case {
        std::vector<std::string> argv;
        std::string line;
    };
    const Case cases[] = {
        {{"C:\\t\\uvc\\Quillon.exe", "0", "D:\\fw\\pkg.bin", "D:\\fw\\pkg_unpacked\\tempfile1.tar.gz"},
         "\"C:\\t\\uvc\\Quillon.exe\" 0 \"D:\\fw\\pkg.bin\" \"D:\\fw\\pkg_unpacked\\tempfile1.tar.gz\""},
        {{"7za.exe", "e", "-aoa"}, "7za.exe e -aoa"},
        {{"a", "-oC:\\out dir"}, "a \"-oC:\\out dir\""},
        {{"a", ""}, "a \"\""},
        {{"a", "C:\\dir\\"}, "a \"C:\\dir\\\\\""},
        {{"a", "say \"hi\""}, "a \"say \\\"hi\\\"\""},
        {{"a", "x\\\\\"y"}, "a \"x\\\\\\\\\\\"y\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quotedCommandLine(c.argv), c.line);
}

TEST(QuotedCommandLine, TheBoundCountsTheTerminatingZero)
{
    EXPECT_TRUE(platform::fitsCommandLine(std::string(platform::kMaxCommandLine - 1, 'x')));
    EXPECT_FALSE(platform::fitsCommandLine(std::string(platform::kMaxCommandLine, 'x')));
}

namespace {

// The program the tests start: it writes down the arguments it was given.
std::string recorder() { return testsupport::builtProgram(ARGUMENT_RECORDER); }

std::vector<std::string> recorded(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> args;
    std::size_t length = 0;
    while (in >> length) {
        in.get();
        std::string arg(length, '\0');
        in.read(arg.data(), static_cast<std::streamsize>(length));
        in.get();
        args.push_back(arg);
    }
    return args;
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

class RunHiddenAndWait : public ::testing::Test {
protected:
    testsupport::TempFolder dir;
};

TEST_F(RunHiddenAndWait, PassesArgumentsUnsplitAndWaitsForTheEnd)
{
    // Spaces, quotes, empty arguments, backslashes before quotes and at the
    // end, and shell syntax reach the program as they are.
    const std::vector<std::string> args = {
        "plain", "a b", "say \"hi\"", "", "C:\\dir\\", "x\\\\\"y", "a\\b", "\\\\server\\share\\",
        "$(touch shell-ran); d", "%PATH%", "tab\there", "\"", "\\",
    };
    const std::string out = dir / "args";
    std::vector<std::string> argv{recorder(), out};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = runHiddenAndWait(argv);
    ASSERT_TRUE(result.ran) << result.error;
    EXPECT_EQ(recorded(out), args) << "the child had ended when the call returned, with every argument intact";
    EXPECT_FALSE(std::filesystem::exists("shell-ran"));
}

TEST_F(RunHiddenAndWait, GivesTheChildNothingToReadAndIgnoresItsStatus)
{
#ifdef _WIN32
    GTEST_SKIP() << "standard input from /dev/null is the POSIX form; Windows children inherit no handles";
#endif
    const std::string out = dir / "input";
    // The recorder ends with status 7.
    auto result = runHiddenAndWait({recorder(), out, "--read-input"});
    EXPECT_TRUE(result.ran);
    EXPECT_EQ(fileText(out), "input 0\n");
}

TEST_F(RunHiddenAndWait, RefusesWhatCannotStartAndOverLongLines)
{
    auto missing = runHiddenAndWait({dir / "no-such-program", "x"});
    EXPECT_FALSE(missing.ran);
    EXPECT_EQ(missing.error, ENOENT);  // ERROR_FILE_NOT_FOUND has the same number

    // Never cut short: a line one over the limit does not run at all, one at
    // the limit runs whole.
    const std::string out = dir / "long";
    std::vector<std::string> argv{recorder(), out, ""};
    const std::size_t fixed = quotedCommandLine(argv).size() - 2;  // without the empty argument's quotes
    argv.back() = std::string(platform::kMaxCommandLine - 1 - fixed, 'x');
    ASSERT_EQ(quotedCommandLine(argv).size(), platform::kMaxCommandLine - 1);
    auto atLimit = runHiddenAndWait(argv);
    ASSERT_TRUE(atLimit.ran) << atLimit.error;
    EXPECT_EQ(recorded(out), std::vector<std::string>{argv.back()});

    std::filesystem::remove(out);
    argv.back() += 'x';
    EXPECT_FALSE(runHiddenAndWait(argv).ran);
    EXPECT_FALSE(std::filesystem::exists(out));
}
