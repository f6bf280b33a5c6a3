/*
 * Checks the version rules of the upgrade job: the verdict of UpdateAllowed for a package build P
 * and a camera build D, how buildTextOf cuts a version string, how buildNumberOf reads the cut
 * text, and the exact shell commands of the downgrade preparation and its undo. Each test walks a
 * table of inputs and expected results, so a new case is one more row.
 */
#include "versionrule.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Short aliases keep each row of the verdict table on one line.
const auto Prohibited = UpgradeVerdict::Prohibited;
const auto Allowed = UpgradeVerdict::Allowed;
const auto Prepare = UpgradeVerdict::AllowedWithDowngradePreparation;

}  // namespace

TEST(VersionRule, VerdictAtEveryBoundary)
{
    struct Case {
        int P, D;
        UpgradeVerdict verdict;
    };
    // Rows sit on both sides of boundaries such as 0/1, 99/100, 100/101 and 149/150/151, so an
    // off-by-one in any comparison flips at least one row.
    const Case cases[] = {
        {0, 50, Prohibited},    {-3, 50, Prohibited},  {50, 0, Prohibited},    {50, -1, Prohibited},
        {1, 1, Prepare},        {1, 500, Prepare},     {2, 1, Prepare},        {50, 80, Prepare},
        {99, 99, Prepare},      {99, 100, Prohibited}, {2, 100, Prohibited},   {100, 1, Allowed},
        {100, 90, Allowed},     {100, 100, Allowed},   {100, 101, Prohibited}, {101, 99, Prohibited},
        {101, 100, Allowed},    {101, 101, Allowed},   {101, 500, Allowed},    {102, 102, Allowed},
        {150, 150, Allowed},    {150, 149, Prohibited}, {150, 151, Prohibited}, {120, 150, Prohibited},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateAllowed(c.P, c.D), c.verdict) << "P=" << c.P << " D=" << c.D;
}

TEST(VersionRule, BuildTextIsCutAfterTheSecondDot)
{
    // The text after the second dot is kept, at most three characters: "1.0.1234" gives "123".
    // With fewer than two dots the first three characters are kept: "12345" gives "123" and "2.5"
    // stays whole.
    const std::pair<const char*, const char*> cases[] = {
        {"1.0.120", "120"}, {"1.0.12", "12"},  {"1.0.1234", "123"}, {"2.5", "2.5"},
        {"1.0.", ""},       {"webui_version", "web"}, {"1.0. 7x", " 7x"}, {"v1", "v1"},
        {"", ""},           {"a.b.c.d", "c.d"},     {"V1.2.345.6", "345"}, {"12345", "123"},
        {"1.2.", ""},       {"1.200000", "1.2"},
    };
    for (const auto& [version, text] : cases)
        EXPECT_EQ(buildTextOf(version), text) << version;
}

TEST(VersionRule, BuildNumberReadsLikeStoi)
{
    // Like std::stoi, a leading space and sign are accepted and reading stops at the first
    // non-digit, so "2.5" gives 2 and " 7x" gives 7.
    const std::pair<const char*, int> numbers[] = {
        {"120", 120}, {"12", 12}, {"123", 123}, {"2.5", 2}, {" 7x", 7}, {"+5", 5}, {"-12", -12}, {"007", 7},
    };
    for (const auto& [text, number] : numbers)
        EXPECT_EQ(buildNumberOf(text), number) << text;

    // Texts with no leading number must throw std::invalid_argument, and its message is compared
    // exactly.
    for (const char* text : {"", "web", "x12", "-", " "}) {
        try {
            buildNumberOf(text);
            ADD_FAILURE() << "no error for '" << text << "'";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "invalid stoi argument");
        }
    }
}

TEST(DowngradeCommands, PreparationWritesTheMinimalRecordWithEscapedQuotes)
{
    const auto commands = downgradePreparationCommands();
    ASSERT_EQ(commands.size(), 4u);
    // The backup is taken only when none exists yet, so preparing twice keeps the first backup.
    EXPECT_EQ(commands[0],
              "[ ! -e /customer/tamvel/config/setting/sys.config.backup ] && cp "
              "/customer/tamvel/config/setting/sys.config /customer/tamvel/config/setting/sys.config.backup");
    EXPECT_EQ(commands[1],
              "[ ! -e /config/kernel_version.backup ] && cp /config/kernel_version "
              "/config/kernel_version.backup");
    EXPECT_EQ(commands[2],
              "echo {\\\"deviceID\\\":\\\"10000\\\",\\\"machineType\\\":\\\"268\\\","
              "\\\"name\\\":\\\"PTZCamera\\\",\\\"version\\\":\\\"webui_version\\\"} > "
              "/customer/tamvel/config/setting/sys.config");
    // Every double quote in the JSON must be preceded by a backslash, so that the shell's echo
    // keeps it in the written record.
    for (std::size_t i = 0; i < commands[2].size(); ++i) {
        if (commands[2][i] == '"') {
            EXPECT_EQ(commands[2][i - 1], '\\') << "unescaped quote at " << i;
        }
    }
    EXPECT_EQ(commands[3], "echo v1.0 > /config/kernel_version");
}

TEST(DowngradeCommands, UndoCopiesTheBackupsBack)
{
    const std::vector<std::string> expected = {
        "cp /customer/tamvel/config/setting/sys.config.backup /customer/tamvel/config/setting/sys.config",
        "cp /config/kernel_version.backup /config/kernel_version",
    };
    // Undo restores both files from their backups, in the same order as the preparation backed
    // them up.
    EXPECT_EQ(downgradeUndoCommands(), expected);
}
