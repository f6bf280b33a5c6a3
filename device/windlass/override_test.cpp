/*
 * Tests for moving unpacked firmware files into place and for stopping registered processes, run
 * in a sandbox where "/var" and "/customer" start empty. SetUp puts recording `mv` and `sync`
 * scripts first on PATH, clears the recorded calls and empties the process registry, so each case
 * sees only its own calls and registrations. Most cases build a package with make_package, unpack
 * it with aes_decompress to get the file list, then compare the tree under "/customer/tamvel" and
 * the recorded calls with what they expect. The last case runs decrypt, signature check, chip
 * check, kill and move in the order an install uses.
 */
#include "override.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "camera_files.h"
#include "libcommon/t_common.h"
#include "log_watch.h"
#include "package_builder.h"
#include "rsa_verify.h"
#include "test_keys.h"
#include "upgrade.h"

using namespace camera_testing;
using windlass_testing::clear_standin_calls;
using windlass_testing::install_public_key;
using windlass_testing::LogWatch;
using windlass_testing::standin_calls;
using windlass_testing::standin_calls_of;
using windlass_testing::TestKey;

// These run in the camera sandbox: "/var" and "/customer" are private tmpfs
// and `killall` is the stand-in that only records its call. `mv` and `sync`
// are wrapped here so that their calls are recorded the same way; the wrapper
// of `mv` then moves for real.
namespace {

// SetUp puts this folder first on PATH; find_program skips it, so a wrapper never execs another
// wrapper left by an earlier case.
const char kRecorders[] = "/tmp/override-test-bin";

// Every path below `root`, folders with a trailing "/".
void walk(const std::string& root, std::set<std::string>& out)
{
    // A folder that cannot be opened adds nothing, so the tree of a missing root is empty.
    DIR* dir = ::opendir(root.c_str());
    if (!dir)
        return;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = root + "/" + name;
        // lstat records a link as itself instead of walking into what it leads to.
        struct stat st {};
        ::lstat(path.c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            out.insert(path + "/");
            walk(path, out);
        } else {
            out.insert(path);
        }
    }
    ::closedir(dir);
}

// A sorted set, so comparisons do not depend on the order readdir returns names in.
std::set<std::string> tree(const std::string& root)
{
    std::set<std::string> out;
    walk(root, out);
    return out;
}

void write_script(const std::string& path, const std::string& text)
{
    // 0755 so the scripts can run when found on PATH.
    write_file(path, text);
    ::chmod(path.c_str(), 0755);
}

class CameraSteps : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_FAIL returns from SetUp, so a case never touches the real "/var" or "/customer".
        if (!std::getenv("CAMERA_SANDBOX"))
            GTEST_FAIL() << "runs only inside the camera sandbox";
        const std::string real_mv = find_program("mv");
        ASSERT_FALSE(real_mv.empty());
        // The stand-ins' own recorder lies beside the `killall` stand-in.
        const std::string killall = find_program("killall");
        ASSERT_FALSE(killall.empty());
        T_comm_mkdir(std::string(kRecorders) + "/");
        // The snippet sources record-call.sh and calls record_call with the wrapper's own name and
        // its arguments, giving entries such as "mv\t/var/top\t/customer/tamvel//top".
        const std::string record = ". '" + killall.substr(0, killall.rfind('/')) +
                                   "/record-call.sh'\nrecord_call \"$(basename \"$0\")\" \"$@\"\n";
        // The `mv` wrapper execs the real `mv` after recording, so files really move; the `sync`
        // wrapper only records.
        write_script(std::string(kRecorders) + "/mv", "#!/bin/sh\n" + record + "exec " + real_mv + " \"$@\"\n");
        write_script(std::string(kRecorders) + "/sync", "#!/bin/sh\n" + record);
        ::setenv("PATH", (std::string(kRecorders) + ":" + std::getenv("PATH")).c_str(), 1);
        // Calls recorded by earlier cases would otherwise show up in this one's expectations.
        clear_standin_calls();

        // Emptied under the same mutex kill_process takes.
        std::lock_guard<std::mutex> lock(g_upgrade_mutex);
        g_process_info.clear();
    }

    // The program `name` on the search path, passing over the recorders
    // (an earlier case of this process put them first).
    static std::string find_program(const std::string& name)
    {
        std::stringstream path(std::getenv("PATH"));
        for (std::string dir; std::getline(path, dir, ':');) {
            if (dir == kRecorders)
                continue;
            const std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        return {};
    }
};

}  // namespace

TEST_F(CameraSteps, SystemOnChipFilesMoveIntoTheFirmwareFolder)
{
    std::vector<TarEntry> entries;
    // Each payload file gets a ".sig" beside it, as over_ride_file must pass those by.
    for (const auto& f : {std::string("app/bin/x"), std::string("config/setting/sys.config"), std::string("top")}) {
        entries.push_back(file_entry(f, "data of " + f));
        entries.push_back(file_entry(f + ".sig", "signature"));
    }
    entries.push_back(file_entry("check_chip.sh", "#!/bin/sh\nexit 0\n", 0755));
    entries.push_back(file_entry("check_chip.sh.sig", "signature"));
    write_file("/var/upgrade.tar.gz", make_package(1, entries));
    std::vector<std::string> list;
    // Type byte 1, the same value the end-to-end case expects as FILE_TYPE_SOC.
    ASSERT_EQ(aes_decompress("/var/upgrade.tar.gz", list), 1);
    // An older file of the same name is replaced.
    T_comm_mkdir("/customer/tamvel/app/bin/");
    write_file("/customer/tamvel/app/bin/x", "old");

    EXPECT_EQ(over_ride_file(list), 0);
    // Traced: "/var/app/bin/x" gives R "app/bin/x" and the destination kFirmwareFolder + "/" + R;
    // the folders come from T_comm_mkdir, and no ".sig" file or chip script appears.
    EXPECT_EQ(tree("/customer/tamvel"),
              (std::set<std::string>{"/customer/tamvel/app/", "/customer/tamvel/app/bin/", "/customer/tamvel/app/bin/x",
                                     "/customer/tamvel/config/", "/customer/tamvel/config/setting/",
                                     "/customer/tamvel/config/setting/sys.config", "/customer/tamvel/top"}));
    EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), "data of app/bin/x");
    EXPECT_EQ(read_file("/customer/tamvel/config/setting/sys.config"), "data of config/setting/sys.config");
    // What serves the install stays in "/var/".
    for (const auto& left : {"/var/app/bin/x.sig", "/var/config/setting/sys.config.sig", "/var/top.sig",
                             "/var/check_chip.sh", "/var/check_chip.sh.sig"})
        EXPECT_TRUE(exists(left)) << left;
    EXPECT_FALSE(exists("/var/app/bin/x"));
    // The doubled slash comes from kFirmwareFolder already ending in "/"; calls follow list order.
    EXPECT_EQ(standin_calls_of("mv"), (std::vector<std::string>{
                                  "mv\t/var/app/bin/x\t/customer/tamvel//app/bin/x",
                                  "mv\t/var/config/setting/sys.config\t/customer/tamvel//config/setting/sys.config",
                                  "mv\t/var/top\t/customer/tamvel//top",
                              }));
    EXPECT_EQ(standin_calls_of("sync").size(), 1u);
    // `sync` is the last call, after every move.
    EXPECT_EQ(standin_calls().back(), "sync");

    // A second time the sources are gone: nothing moves, no folder appears,
    // and the disks are still synced.
    const auto before = tree("/customer");
    // The sources are gone: lstat fails so the byte count is 0, T_comm_mkdir finds the folders
    // already there, and a failed `mv` leaves the earlier copies unchanged.
    EXPECT_EQ(over_ride_file(list), 0);
    EXPECT_EQ(tree("/customer"), before);
    EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), "data of app/bin/x");
    EXPECT_EQ(standin_calls_of("sync").size(), 2u);
}

TEST_F(CameraSteps, OddNamesMoveAsOneArgumentAndNothingLeavesTheFirmwareFolder)
{
    // None of these has a ".." component: "a..b" and "c.." only contain dots, so they move; "-rf"
    // becomes "/customer/tamvel//-rf", which begins with "/".
    const std::vector<std::string> odd = {"/var/dir with space/a b", "/var/x;touch evil", "/var/$(touch evil)",
                                          "/var/'q\"uote`", "/var/a..b/c..", "/var/-rf"};
    for (const auto& path : odd) {
        T_comm_mkdir(path.substr(0, path.rfind('/') + 1));
        write_file(path, path);
    }
    // Entries that would climb out of the firmware folder, and one that is
    // the unpack folder itself; none exist, so a move would show as a call.
    std::vector<std::string> list = odd;
    // Traced through installable_path: the first four give a ".." component, "/var/" leaves an
    // empty R, and the last has no "/var/" at all, so each is passed over.
    for (const auto& escape : {"/var/../customer/escape", "/var/a/../../../etc/escape", "/var/..", "/var/a/..",
                               "/var/", "/customer/tamvel/not-unpacked"})
        list.push_back(escape);

    // A name run through a shell would create "/var/evil" here; its absence shows each name went
    // to `mv` as one argument.
    ASSERT_EQ(::chdir("/var"), 0);
    EXPECT_EQ(over_ride_file(list), 0);
    std::vector<std::string> expected;
    for (const auto& path : odd) {
        // substr(5) drops the "/var/" prefix, leaving R.
        const std::string rel = path.substr(5);
        expected.push_back("mv\t" + path + "\t/customer/tamvel//" + rel);
        EXPECT_EQ(read_file("/customer/tamvel/" + rel), path) << path;
    }
    EXPECT_EQ(standin_calls_of("mv"), expected);
    EXPECT_FALSE(exists("/var/evil"));
    EXPECT_FALSE(exists("/customer/escape"));
    EXPECT_EQ(standin_calls_of("sync").size(), 1u);
}

TEST_F(CameraSteps, AnEmptyListStillSyncs)
{
    std::vector<std::string> list;
    EXPECT_EQ(over_ride_file(list), 0);
    // An empty list makes no folder, since T_comm_mkdir runs only for a moved file.
    EXPECT_EQ(standin_calls(), std::vector<std::string>{"sync"});
    EXPECT_FALSE(exists("/customer/tamvel"));
}

TEST_F(CameraSteps, RegisteredProcessesAreStoppedInRegistrationOrder)
{
    // Six registrations under five names: the second "Bellwether" leaves the registry with five
    // entries, "Bellwether" last.
    ASSERT_EQ(upgrade_register_process("100", "Bellwether"), 0);
    ASSERT_EQ(upgrade_register_process("101", "name with space"), 0);
    ASSERT_EQ(upgrade_register_process("102", "a;b$(touch evil)`x`|&>"), 0);
    ASSERT_EQ(upgrade_register_process("103", "-9"), 0);
    ASSERT_EQ(upgrade_register_process("104", "--help"), 0);
    ASSERT_EQ(upgrade_register_process("105", "Bellwether"), 0);  // moves to the end

    // If `killall` got its name through a shell, the name with "$(touch evil)" would leave
    // "/var/evil" here.
    ASSERT_EQ(::chdir("/var"), 0);
    // LogWatch captures what kill_process logs while it lives.
    LogWatch log;
    EXPECT_EQ(kill_process(), 0);
    // A name that begins with "-" would be one of killall's options.
    EXPECT_EQ(standin_calls(), (std::vector<std::string>{"killall\tname with space", "killall\ta;b$(touch evil)`x`|&>",
                                                 "killall\tBellwether"}));
    EXPECT_FALSE(exists("/var/evil"));
    const std::string text = log.text();
    for (const auto& line : {"killall name with space success.", "killall a;b$(touch evil)`x`|&> success.",
                             "killall Bellwether success."})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // "-9" and "--help" are logged as not stopped and are never handed to `killall`.
    EXPECT_EQ(text.find("killall -9"), std::string::npos);
    EXPECT_NE(text.find("process name -9 not stopped"), std::string::npos) << text;
    EXPECT_NE(text.find("process name --help not stopped"), std::string::npos) << text;
    // The registry stays as it was: a later install stops them again.
    std::lock_guard<std::mutex> lock(g_upgrade_mutex);
    // kill_process only reads the registry under the lock; all five entries stay.
    EXPECT_EQ(g_process_info.size(), 5u);
}

TEST_F(CameraSteps, NoRegisteredProcessNothingStopped)
{
    LogWatch log;
    EXPECT_EQ(kill_process(), 0);
    EXPECT_TRUE(standin_calls().empty());
    // No `killall` ran, so no "success." line was logged.
    EXPECT_EQ(log.text().find("success."), std::string::npos);
}

TEST_F(CameraSteps, AVerifiedPackageInstallsEndToEnd)
{
    // Verification, chip check and the install steps on one real, signed
    // package, in the order an install runs them.
    const TestKey key = TestKey::rsa(2048, 11);
    install_public_key(key.public_pem());
    std::vector<TarEntry> entries;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"config/setting/sys.config", "{\"version\":\"V1.0.123\"}"},
        {"app/bin/x", noise(30000, 9)},
        {"check_chip.sh", "#!/bin/sh\nexit 0\n"},
    };
    for (const auto& f : files) {
        // Every file, the chip script included, is signed, so rsa_verify finds a ".sig" for each
        // payload file.
        entries.push_back(file_entry(f.first, f.second, 0755));
        entries.push_back(file_entry(f.first + ".sig", key.sign(f.second)));
    }
    write_file("/var/upgrade.tar.gz", make_package(1, entries));
    ASSERT_EQ(upgrade_register_process("200", "Bellwether"), 0);

    std::vector<std::string> list;
    // The steps run in install order; check_soc_valid runs the packaged check_chip.sh, which exits
    // 0.
    ASSERT_EQ(aes_decompress("/var/upgrade.tar.gz", list), FILE_TYPE_SOC);
    ASSERT_EQ(rsa_verify(list), 0);
    ASSERT_EQ(check_soc_valid(FILE_TYPE_SOC, list), 0);
    EXPECT_EQ(kill_process(), 0);
    EXPECT_EQ(over_ride_file(list), 0);

    EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), noise(30000, 9));
    EXPECT_EQ(read_file("/customer/tamvel/config/setting/sys.config"), files[0].second);
    // over_ride_file passes the chip script by, so it stays in "/var/".
    EXPECT_FALSE(exists("/customer/tamvel/check_chip.sh"));
    const auto recorded = standin_calls();
    ASSERT_FALSE(recorded.empty());
    // The chip script is not a recorder, so the first recorded call is `killall` and the last is
    // the single `sync`.
    EXPECT_EQ(recorded.front(), "killall\tBellwether");
    EXPECT_EQ(recorded.back(), "sync");
}
