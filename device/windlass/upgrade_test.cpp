/*
 * Tests the upgrade daemon's shared state: its starting values, the file type numbers, and the
 * process list in g_process_info, read only under g_upgrade_mutex. upgrade_register_process is
 * expected to return 0 or -1 and to keep one entry per process name, moving a repeated name to the
 * end, even when many threads call it at once.
 */
#include "upgrade.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Snapshots the list as "pid:pname" strings while holding g_upgrade_mutex, so a test can compare
// the whole list, in order, with one EXPECT_EQ.
std::vector<std::string> registered()
{
    std::lock_guard<std::mutex> lock(g_upgrade_mutex);
    std::vector<std::string> out;
    for (const auto& p : g_process_info)
        out.push_back(std::string(p.pid) + ":" + p.pname);
    return out;
}

}  // namespace

// Each test case runs in a process of its own, so these are the values of a
// freshly started daemon.
TEST(UpgradeState, InitialValues)
{
    EXPECT_EQ(g_file_type.load(), FILE_TYPE_VERIFYING);
    EXPECT_EQ(g_sub_file_type.load(), FILE_TYPE_NONE);
    EXPECT_EQ(g_upgrade_status.load(), UPGRADE_STATUS_VERIFYING);
    EXPECT_EQ(g_mcu_upgrade_status.load(), MCU_UPGRADE_START);
    EXPECT_EQ(g_mcu_upgrade_pos.load(), 0);
    EXPECT_EQ(g_finish_upgrade.load(), 0);
    EXPECT_EQ(g_query_restart.load(), 1);
    EXPECT_FALSE(decompressing.load());
    std::lock_guard<std::mutex> lock(g_upgrade_mutex);
    EXPECT_TRUE(g_process_info.empty());
}

TEST(UpgradeState, FileTypeNumbers)
{
    EXPECT_EQ(FILE_TYPE_INVALID, -1);
    EXPECT_EQ(FILE_TYPE_MCU, 0);
    EXPECT_EQ(FILE_TYPE_SOC, 1);
    EXPECT_EQ(FILE_TYPE_AF, 2);
    EXPECT_EQ(FILE_TYPE_OVERALL, 3);
    EXPECT_EQ(FILE_TYPE_NONE, 4);
    EXPECT_EQ(FILE_TYPE_VERIFYING, 5);
}

TEST(UpgradeState, RegisteringANameAgainMovesItToTheEnd)
{
    EXPECT_EQ(upgrade_register_process("100", "Bellwether"), 0);
    EXPECT_EQ(upgrade_register_process("200", "rtsp"), 0);
    EXPECT_EQ(upgrade_register_process("300", "Bellwether"), 0);
    // The first "Bellwether" entry is gone and the new pid sits after "rtsp": the name, not the
    // pid, decides which entry is replaced.
    EXPECT_EQ(registered(), (std::vector<std::string>{"200:rtsp", "300:Bellwether"}));
}

TEST(UpgradeState, TextBeyondTheFieldsIsRefused)
{
    struct Case {
        std::string pid, pname;
        int result;
    };
    // 15 and 63 characters are the longest the test expects to fit; one more in either field gives
    // -1 and adds nothing, so only the first and the empty case remain.
    const std::vector<Case> cases = {
        {std::string(15, '9'), std::string(63, 'n'), 0},
        {std::string(16, '9'), "p", -1},
        {"1", std::string(64, 'n'), -1},
        {"", "", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(upgrade_register_process(c.pid, c.pname), c.result) << c.pid << " " << c.pname;
    std::lock_guard<std::mutex> lock(g_upgrade_mutex);
    ASSERT_EQ(g_process_info.size(), 2u);
    EXPECT_EQ(std::strlen(g_process_info[0].pid), 15u);
    EXPECT_EQ(std::strlen(g_process_info[0].pname), 63u);
}

TEST(UpgradeState, RegistrationFromManyThreadsKeepsOneEntryPerName)
{
    std::vector<std::thread> threads;
    // Eight threads each register 200 times over ten names, proc0 to proc9, with one pid per
    // thread; whatever the interleaving, exactly ten entries must remain.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                upgrade_register_process(std::to_string(t), "proc" + std::to_string(i % 10));
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(registered().size(), 10u);
}
