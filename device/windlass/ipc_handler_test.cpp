// The request handler called as the IPC server calls it: request text with a
// NUL behind it, a zeroed 1024-byte reply buffer.

#include "ipc_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camera_files.h"
#include "eventually.h"
#include "liblocalComm/localsocket.h"
#include "log_watch.h"
#include "logger/logger.h"
#include "upgrade.h"

using windlass_testing::eventually;
using windlass_testing::LogWatch;
using windlass_testing::standin_calls_of;

namespace {

// Feeds the handler as the IPC server does: the length given excludes the trailing NUL. It checks
// that the handler returns 0 and that the reported length ends exactly at the reply's NUL, then
// returns the reply text.
std::string ask(const std::string& request)
{
    std::vector<unsigned char> in(request.begin(), request.end());
    in.push_back('\0');
    unsigned char reply[IPC_REPLY_MAX] = {};
    // Starts at -1 so that a handler that never writes the length fails the check below.
    int reply_len = -1;
    EXPECT_EQ(ipc_msg_get_fp(in.data(), static_cast<int>(request.size()), reply, &reply_len), 0);
    EXPECT_EQ(reply_len, static_cast<int>(std::strlen(reinterpret_cast<char*>(reply))));
    return std::string(reinterpret_cast<char*>(reply), static_cast<std::size_t>(reply_len));
}

const char kStatus[] = "tamvel://upgrade?func=upgrade_status";

// The six values of the upgrade state that a status reply reads.
struct UpgradeState {
    // Each field mirrors one global, in the order g_file_type, g_sub_file_type, g_upgrade_status,
    // g_mcu_upgrade_status, g_finish_upgrade, g_mcu_upgrade_pos. The case tables below list their
    // rows in that order.
    int gt, st, us, ms, fin, pos;
};

// Overwrites all six globals, so no row inherits a value from the row before it.
void set_upgrade_state(const UpgradeState& state)
{
    g_file_type = state.gt;
    g_sub_file_type = state.st;
    g_upgrade_status = static_cast<std::uint8_t>(state.us);
    g_mcu_upgrade_status = state.ms;
    g_finish_upgrade = state.fin;
    g_mcu_upgrade_pos = state.pos;
}

}  // namespace

// Expects a daemon that has not yet been asked to install to report its state as verifying, with a
// type that matches none of the four names.
TEST(IpcHandler, TheFirstStatusOfAFreshDaemon)
{
    EXPECT_EQ(ask(kStatus), "tamvel://upgrade?func=unknow&step=verifying");
}

TEST(IpcHandler, StatusRepliesFollowTheUpgradeState)
{
    struct Case {
        UpgradeState state;
        std::string reply;
    };
    // In each expected reply, "func" depends on gt alone; step and upgrade_type come from
    // report_upgrade_state. The soc row with no step shows that a status other than verify-fail or
    // verified leaves the step out.
    const std::vector<Case> cases = {
        {{-1, 4, 2, 2, 1, 0}, "func=unknow&step=verify_fail"},
        {{3, -1, 2, 2, 1, 0}, "func=overall&step=verify_fail"},
        {{5, 5, 0, 0, 0, 0}, "func=unknow&step=verifying"},
        {{3, 5, 2, 0, 0, 0}, "func=overall&step=verifying"},
        {{0, 4, 1, 0, 0, 0}, "func=mcu&step=verify_fail"},
        {{2, 4, 0, 0, 0, 0}, "func=af&step=verifying"},
        {{0, 4, 2, 0, 0, 0}, "func=mcu&step=start&upgrade_type=mcu"},
        {{0, 4, 2, 1, 0, 37}, "func=mcu&step=37&upgrade_type=mcu"},
        {{3, 2, 2, 1, 0, 10}, "func=overall&step=10&upgrade_type=af"},
        {{3, 0, 2, 2, 0, 100}, "func=overall&step=processing&upgrade_type=mcu"},
        {{3, 0, 2, 2, 1, 100}, "func=overall&step=finish&upgrade_type=mcu"},
        {{2, 4, 2, 2, 0, 100}, "func=af&step=finish&upgrade_type=af"},
        {{0, 4, 2, 3, 1, 50}, "func=mcu&step=err&upgrade_type=mcu"},
        {{1, 4, 1, 0, 1, 0}, "func=soc&step=verify_fail&upgrade_type=soc"},
        {{1, 4, 2, 0, 0, 0}, "func=soc&step=processing&upgrade_type=soc"},
        {{1, 4, 2, 0, 1, 0}, "func=soc&step=finish&upgrade_type=soc"},
        {{1, 4, 0, 0, 1, 0}, "func=soc&upgrade_type=soc"},
        {{3, 1, 2, 0, 0, 0}, "func=overall&step=processing&upgrade_type=soc"},
        {{4, 4, 2, 0, 1, 0}, "func=unknow&step=finish&upgrade_type=soc"},
    };
    // decompressing is expected to be clear here; otherwise upgrade_status would hide every final
    // step.
    for (const auto& c : cases) {
        set_upgrade_state(c.state);
        EXPECT_EQ(ask(kStatus), "tamvel://upgrade?" + c.reply)
            << c.state.gt << " " << c.state.st << " " << c.state.us << " " << c.state.ms << " " << c.state.fin;
    }
}

// decompressing is left set on return; the next test sets it again before it relies on it.
TEST(IpcHandler, StartIsRefusedWhileARequestedInstallRuns)
{
    decompressing = true;
    LogWatch log;
    // The refusal comes before upgrade_start swaps the file type, so func still names the type
    // that was there.
    EXPECT_EQ(ask("tamvel://upgrade?func=upgrade_start&value=/var/p.bin"), "tamvel://upgrade?func=unknow");
    EXPECT_TRUE(log.contains("It's already being upgraded !"));
    EXPECT_TRUE(decompressing.load());
}

TEST(IpcHandler, StartIsRefusedWhileARebootIsCommanded)
{
    // The install that commanded it may still run the reboot's commands, or
    // have ended: either way the camera is about to restart.
    for (const bool install_runs : {true, false}) {
        SCOPED_TRACE(install_runs);
        decompressing = install_runs;
        g_reboot_commanded = true;
        // A type other than the verifying one means the reply's func=soc proves that the refused
        // start did not exchange it.
        g_file_type = FILE_TYPE_SOC;
        LogWatch log;
        EXPECT_EQ(ask("tamvel://upgrade?func=upgrade_start&value=/var/p.bin"), "tamvel://upgrade?func=soc");
        EXPECT_TRUE(log.contains("It's already being upgraded !"));
        // A refusal neither sets nor clears the flag.
        EXPECT_EQ(decompressing.load(), install_runs);
    }
    // Restores both flags so that later status replies and starts are not masked or refused.
    decompressing = false;
    g_reboot_commanded = false;
}

TEST(IpcHandler, NoOutcomeIsToldUntilTheRequestedInstallHasEnded)
{
    // The install thread has published these but not yet cleared its flag:
    // a client told the outcome now would ask for the next install and be
    // refused.
    struct Case {
        UpgradeState state;
        std::string while_running, once_ended;
    };
    const std::vector<Case> cases = {
        {{-1, 5, 2, 2, 1, 0}, "func=unknow&step=verifying", "func=unknow&step=verify_fail"},
        {{1, 4, 1, 0, 1, 0}, "func=soc&step=verifying", "func=soc&step=verify_fail&upgrade_type=soc"},
        {{0, 4, 1, 0, 1, 0}, "func=mcu&step=verifying", "func=mcu&step=verify_fail"},
        {{1, 4, 2, 0, 1, 0}, "func=soc&step=processing&upgrade_type=soc", "func=soc&step=finish&upgrade_type=soc"},
        {{2, 4, 2, 2, 1, 100}, "func=af&step=processing&upgrade_type=af", "func=af&step=finish&upgrade_type=af"},
        {{0, 4, 2, 3, 1, 50}, "func=mcu&step=processing&upgrade_type=mcu", "func=mcu&step=err&upgrade_type=mcu"},
        {{3, 0, 2, 2, 1, 100}, "func=overall&step=processing&upgrade_type=mcu",
         "func=overall&step=finish&upgrade_type=mcu"},
        // What is not an outcome is told as it stands.
        {{0, 4, 2, 1, 0, 37}, "func=mcu&step=37&upgrade_type=mcu", "func=mcu&step=37&upgrade_type=mcu"},
        {{1, 4, 0, 0, 0, 0}, "func=soc&upgrade_type=soc", "func=soc&upgrade_type=soc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.once_ended);
        set_upgrade_state(c.state);
        // With the flag set, verify_fail reads as verifying and upgrade_type is dropped; finish
        // and err read as processing.
        decompressing = true;
        EXPECT_EQ(ask(kStatus), "tamvel://upgrade?" + c.while_running);
        // A transfer's install that the requested one waits for commanded
        // it: the state is that install's.
        g_reboot_commanded = true;
        // A commanded reboot alone does not unmask the outcome; g_requested_install_in_steps must
        // also be set.
        EXPECT_EQ(ask(kStatus), "tamvel://upgrade?" + c.while_running);
        // An install that ends with its own reboot has reached it: told
        // while its thread still runs the reboot's commands.
        g_requested_install_in_steps = true;
        // With both flags set, requested_install_runs is false even though decompressing is still
        // true.
        EXPECT_EQ(ask(kStatus), "tamvel://upgrade?" + c.once_ended);
        g_requested_install_in_steps = false;
        g_reboot_commanded = false;
        decompressing = false;
        EXPECT_EQ(ask(kStatus), "tamvel://upgrade?" + c.once_ended);
    }
    // Told the outcome, the client's next request is taken.
    EXPECT_EQ(ask("tamvel://upgrade?func=upgrade_start&value=/var/missing.bin"),
              "tamvel://upgrade?func=unknow&step=verifying");
    // Waits for the install thread to clear the flag, so that later tests start with no install
    // running.
    ASSERT_TRUE(eventually([] { return !decompressing.load(); }));
}

TEST(IpcHandler, AStartedInstallOfNoPackageEndsInVerifyFail)
{
    g_file_type = FILE_TYPE_SOC;
    EXPECT_EQ(ask("tamvel://upgrade?QueryRestart=0&func=upgrade_start&value=/var/missing.bin"),
              "tamvel://upgrade?func=unknow&step=verifying");
    // The exact value "0" clears the flag before the install thread starts.
    EXPECT_EQ(g_query_restart.load(), 0);
    ASSERT_TRUE(eventually([] { return !decompressing.load(); }));
    // verify_fail with no upgrade_type and func=unknow means the install left the file type or its
    // sub type marked invalid.
    EXPECT_EQ(ask(kStatus), "tamvel://upgrade?func=unknow&step=verify_fail");
    // Nothing could be unpacked, so nothing reboots.
    EXPECT_TRUE(standin_calls_of("reboot").empty());
}

TEST(IpcHandler, OnlyQueryRestartZeroChangesTheRestartFlag)
{
    // Nothing in the daemon sets it back to 1; an earlier request in this
    // process may have cleared it.
    g_query_restart = 1;
    // Only the exact text "0" compares equal; "00", "no" and an empty value do not.
    for (const char* value : {"00", "no", ""}) {
        decompressing = true;  // refused, but the flag would be set before
        ask(std::string("tamvel://upgrade?QueryRestart=") + value + "&func=upgrade_start&value=/x");
        EXPECT_EQ(g_query_restart.load(), 1) << value;
    }
    decompressing = false;
    // The same check for a start that is accepted and runs an install.
    ask("tamvel://upgrade?QueryRestart=00&func=upgrade_start&value=/x");
    ASSERT_TRUE(eventually([] { return !decompressing.load(); }));
    EXPECT_EQ(g_query_restart.load(), 1);
}

TEST(IpcHandler, ProcessesAreRegisteredByName)
{
    LogWatch log;
    // With an empty pid, the request is logged and nothing is registered; the reply carries only
    // the type.
    EXPECT_EQ(ask("tamvel://upgrade?func=process&pid=&pname=ghost"), "tamvel://upgrade?func=unknow");
    EXPECT_TRUE(log.contains("pid: , pname: ghost"));
    ask("tamvel://upgrade?func=process&pid=100&pname=rtsp");
    ask("tamvel://upgrade?func=process&pid=200&pname=Bellwether");
    // The test expects a name registered again to drop its earlier entry and take the last place
    // with the new pid.
    ask("tamvel://upgrade?func=process&pid=300&pname=rtsp");
    // Too long for the record: refused whole, never cut to another name.
    ask("tamvel://upgrade?func=process&pid=400&pname=" + std::string(100, 'n'));
    // The list is read under g_upgrade_mutex while it is checked.
    std::lock_guard<std::mutex> lock(g_upgrade_mutex);
    ASSERT_EQ(g_process_info.size(), 2u);
    EXPECT_STREQ(g_process_info[0].pname, "Bellwether");
    EXPECT_STREQ(g_process_info[1].pid, "300");
    EXPECT_STREQ(g_process_info[1].pname, "rtsp");
}

TEST(IpcHandler, LogLevelIsTakenAsANumber)
{
    struct Case {
        const char* value;
        int level;
    };
    // strtol reads as far as the digits go: "4x" gives 4, while "abc" and "" give 0.
    for (const auto& c : std::vector<Case>{{"3", 3}, {"abc", 0}, {"4x", 4}, {"", 0}}) {
        // Resets to 2 before each case, so that a result of 0 is a visible change.
        Logger::set_level(2);
        EXPECT_EQ(ask(std::string("tamvel://upgrade?func=set_log_level&value=") + c.value),
                  "tamvel://upgrade?func=unknow");
        EXPECT_EQ(Logger::get_level(), c.level) << c.value;
    }
}

TEST(IpcHandler, UnknownRequestsAreAnsweredWithTheTypeOnly)
{
    g_file_type = FILE_TYPE_AF;
    // None of these reaches a dispatch branch: the name differs in case, func is missing and keeps
    // its "" default, the service differs, or there is no URL at all.
    for (const char* request :
         {"tamvel://upgrade?func=Upgrade_Start&value=/x", "tamvel://upgrade?value=/x", "tamvel://other?func=upgrade_status",
          "upgrade_status", ""}) {
        EXPECT_EQ(ask(request), "tamvel://upgrade?func=af") << request;
    }
    // No request in the list started an install.
    EXPECT_FALSE(decompressing.load());
}

TEST(IpcHandler, FinishRebootsOnlyAfterSystemOrListPackages)
{
    g_file_type = FILE_TYPE_MCU;
    // For an mcu package, finish returns without starting the reboot thread.
    EXPECT_EQ(ask("tamvel://upgrade?func=upgrade_finish"), "tamvel://upgrade?func=mcu");
    g_file_type = FILE_TYPE_SOC;
    // A failed verify does not stop the reboot: upgrade_finish looks only at the file type.
    g_upgrade_status = UPGRADE_STATUS_VERIFY_FAIL;
    LogWatch log;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("tamvel://upgrade?func=upgrade_finish"), "tamvel://upgrade?func=soc");
    EXPECT_TRUE(log.contains("start to kill process."));
    ASSERT_TRUE(eventually([] { return !standin_calls_of("reboot").empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    // Exactly one reboot call is expected, with its arguments joined by tabs.
    EXPECT_EQ(standin_calls_of("reboot"), std::vector<std::string>{"reboot\t-d\t2"});
}
