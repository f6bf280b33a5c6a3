#include "platform/process.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_network.h"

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

class RunHiddenAndWait : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/process-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { testsupport::run({"rm", "-rf", dir}); }
    std::string dir;
};

TEST_F(RunHiddenAndWait, PassesArgumentsUnsplitAndWaitsForTheEnd)
{
    // Spaces, quotes and shell syntax reach the program as they are.
    std::string odd = dir + "/a b \"c\" $(touch shell-ran); d";
    auto result = runHiddenAndWait({"/usr/bin/touch", odd});
    EXPECT_TRUE(result.ran);
    EXPECT_EQ(access(odd.c_str(), F_OK), 0) << "the child had ended when the call returned";
    EXPECT_NE(access("shell-ran", F_OK), 0);
}

TEST_F(RunHiddenAndWait, GivesTheChildNothingToReadAndIgnoresItsStatus)
{
    std::string out = dir + "/stdin";
    // dd copies standard input; with /dev/null there it ends at once.
    auto result = runHiddenAndWait({"/bin/dd", "of=" + out, "status=none"});
    EXPECT_TRUE(result.ran);
    std::ifstream copied(out);
    std::stringstream text;
    text << copied.rdbuf();
    EXPECT_EQ(text.str(), "");
    EXPECT_TRUE(runHiddenAndWait({"/bin/false"}).ran);
}

TEST_F(RunHiddenAndWait, RefusesWhatCannotStartAndOverLongLines)
{
    auto missing = runHiddenAndWait({dir + "/no-such-program", "x"});
    EXPECT_FALSE(missing.ran);
    EXPECT_EQ(missing.error, ENOENT);

    // Never cut short: a line over the limit does not run at all.
    std::string target = dir + "/" + std::string(200, 'n');
    std::vector<std::string> argv{"/usr/bin/touch", target};
    while (quotedCommandLine(argv).size() <= platform::kMaxCommandLine)
        argv.push_back(std::string(250, 'x'));
    EXPECT_FALSE(runHiddenAndWait(argv).ran);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    argv.pop_back();
    argv.pop_back();
    EXPECT_TRUE(runHiddenAndWait(argv).ran);
    EXPECT_EQ(access(target.c_str(), F_OK), 0);
}
