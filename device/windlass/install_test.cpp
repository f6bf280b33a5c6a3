// The install pipeline on real packages: signed with a test key, encrypted by
// the cipher stand-in, the controllers on bootloader stand-ins, `reboot`,
// `killall` and `lsof` recording their calls.

#include "install.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "camera_files.h"
#include "eventually.h"
#include "install_camera.h"
#include "libcommon/t_common.h"
#include "log_watch.h"
#include "package_builder.h"
#include "testing/bounded_thread.h"
#include "upgrade.h"

using namespace windlass_testing;
using camera_testing::exists;
using camera_testing::noise;
using camera_testing::read_file;
using camera_testing::write_file;
using Frame = camera_testing::BootloaderStandin::Frame;

namespace {

const char kReceived[] = "/var/upgrade.tar.gz";
const char kOnCamera[] = "/var/data/package.bin";

char* path_copy(const char* path)
{
    char* copy = static_cast<char*>(std::malloc(std::strlen(path) + 1));
    std::strcpy(copy, path);
    return copy;
}

const std::vector<std::string> kReboot = {"reboot\t-d\t2"};
const std::vector<std::string> kNoCalls = {};

class Install : public ::testing::Test {
protected:
    std::string soc_package(const std::string& check_chip = "#!/bin/sh\nexit 0\n") const
    {
        return camera.package(1, {{"app/bin/x", "new app"},
                                  {"config/setting/sys.config", "{\"version\":\"V1.0.300\"}"},
                                  {"check_chip.sh", check_chip, 0755}});
    }

    // An install begun as an "upgrade_start" request would begin it, run to
    // its end on this thread.
    static void run_requested(const char* path)
    {
        decompressing = true;
        g_file_type = FILE_TYPE_VERIFYING;
        g_sub_file_type = FILE_TYPE_VERIFYING;
        decompress_upgrade(path_copy(path));
    }

    static std::vector<std::string> file_list()
    {
        std::lock_guard<std::mutex> lock(g_upgrade_mutex);
        return g_file_list;
    }

    InstallCamera camera;
};

}  // namespace

TEST_F(Install, TransferredSystemFilesAreMovedAndTheCameraReboots)
{
    write_file(kReceived, soc_package());
    ASSERT_EQ(upgrade_register_process("10", "rtsp"), 0);
    LogWatch log;
    EXPECT_EQ(install_received_package(kReceived), 0);

    EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), "new app");
    EXPECT_EQ(read_file("/customer/tamvel/config/setting/sys.config"), "{\"version\":\"V1.0.300\"}");
    EXPECT_FALSE(exists("/customer/tamvel/check_chip.sh"));
    EXPECT_EQ(g_file_type.load(), FILE_TYPE_SOC);
    // The registered processes are stopped, Bellwether is not named; the
    // microcontroller is told to restart before the system does.
    EXPECT_EQ(standin_calls(), (std::vector<std::string>{"killall\trtsp", "reboot\t-d\t2"}));
    EXPECT_TRUE(camera.mcu.wait_for(Frame::Reboot, 1));
    EXPECT_TRUE(log.contains("start to override file."));
}

TEST_F(Install, ATransferredPackageThatFailsIsNotInstalledAndNothingReboots)
{
    const TestKey stranger = TestKey::rsa(1024, 77);
    struct Case {
        const char* name;
        std::string package;
        std::vector<const char*> messages;
        int type;
    };
    const std::vector<Case> cases = {
        {"foreign signature", signed_package(stranger, 1, {{"app/bin/x", "evil"}}), {"verify: failed."}, 1},
        {"chip check refuses", soc_package("#!/bin/sh\nexit 1\n"), {"check soc invalid.", "verify: failed."}, 1},
        {"type byte 4", camera_testing::encrypt(camera_testing::make_decrypted(4, "")),
         {"invalid file type 4", "no file.", "verify: failed."}, -1},
        {"not a package", "garbage", {"file no found", "no file.", "verify: failed."}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(kReceived, c.package);
        LogWatch log;
        EXPECT_EQ(install_received_package(kReceived), -1);
        for (const char* message : c.messages)
            EXPECT_TRUE(log.contains(message)) << message;
        EXPECT_EQ(g_file_type.load(), c.type);
        EXPECT_FALSE(exists("/customer/tamvel/app/bin/x"));
        // What failed verification does not stay in the camera's RAM, nor
        // do the folders it was unpacked into.
        for (const char* left : {"/var/app/bin/x", "/var/app/bin/x.sig", "/var/app", "/var/config", "/var/check_chip.sh",
                                 "/var/check_chip.sh.sig"})
            EXPECT_FALSE(exists(left)) << left;
    }
    EXPECT_EQ(standin_calls_of("reboot"), kNoCalls);
    EXPECT_EQ(camera.mcu.count(Frame::Reboot), 0);
}

TEST_F(Install, ATransferredControllerImageIsDownloadedAndTheDownloadReboots)
{
    const std::string image = noise(2048 + 100, 5);
    write_file(kReceived, camera.controller_package(0, image));
    LogWatch log;
    EXPECT_EQ(install_received_package(kReceived), 0);
    EXPECT_TRUE(log.contains("start upgrade mcu 0."));
    ASSERT_TRUE(camera.mcu.wait_for(Frame::Finish, 1));
    EXPECT_EQ(camera.mcu.count(Frame::Data), 2);
    EXPECT_EQ(camera.mcu.received()[2].data, image.substr(0, 2048));
    EXPECT_EQ(standin_calls_of("reboot"), std::vector<std::string>{"reboot\t-d\t4"});
    EXPECT_EQ(camera.mcu.count(Frame::Reboot), 0);
    EXPECT_TRUE(exists("/var/mcu/VL.bin"));
}

TEST_F(Install, ALensControllerPackageIsDownloadedToTheLensAloneThroughEitherEntry)
{
    struct Case {
        const char* entry;
        std::function<void(const std::string& package)> install;
    };
    const std::vector<Case> cases = {
        {"TCP",
         [](const std::string& package) {
             write_file(kReceived, package);
             EXPECT_EQ(install_received_package(kReceived), 0);
         }},
        {"IPC",
         [](const std::string& package) {
             g_query_restart = 1;
             T_comm_mkdir(kOnCamera);
             write_file(kOnCamera, package);
             run_requested(kOnCamera);
             EXPECT_FALSE(decompressing.load());
             EXPECT_EQ(g_upgrade_status.load(), UPGRADE_STATUS_VERIFIED);
             EXPECT_EQ(g_finish_upgrade.load(), 1);
         }},
    };
    const std::string image = noise(2048 + 100, 6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        // Each entry on a camera that has just started: the download of the
        // case before commanded a reboot, after which nothing is installed.
        g_reboot_commanded = false;
        InstallCamera lens_camera(camera_testing::BootloaderStandin::serial_line());
        clear_standin_calls();
        ASSERT_EQ(upgrade_register_process("10", "rtsp"), 0);
        LogWatch log;
        c.install(lens_camera.controller_package(FILE_TYPE_AF, image));

        EXPECT_EQ(g_file_type.load(), FILE_TYPE_AF);
        EXPECT_EQ(g_mcu_upgrade_status.load(), MCU_UPGRADE_FINISH);
        ASSERT_TRUE(lens_camera.lens.wait_for_frames(6));
        EXPECT_EQ(lens_camera.lens.kinds(), (std::vector<Frame>{Frame::LensRequest, Frame::Handshake, Frame::Start,
                                                                Frame::Data, Frame::Data, Frame::Finish}));
        const auto frames = lens_camera.lens.received();
        EXPECT_EQ(frames[3].data + frames[4].data.substr(0, 100), image);
        // Nothing of a system-on-chip install: no registered process is
        // stopped, nothing is moved, the microcontroller is not restarted,
        // and only the download reboots.
        EXPECT_FALSE(log.contains("start upgrade soc.")) << log.text();
        EXPECT_FALSE(log.contains("start to override file."));
        EXPECT_EQ(standin_calls(), (std::vector<std::string>{"killall\tBellwether", "lsof", "reboot\t-d\t4"}));
        EXPECT_FALSE(exists("/customer/tamvel/mcu/VL.bin"));
        EXPECT_TRUE(lens_camera.mcu.kinds().empty());
    }
}

TEST_F(Install, ATransferredListAlwaysEndsWithTheReboot)
{
    // The second sub-package is not signed by the camera's key: the first
    // stays installed, and the camera restarts all the same.
    const TestKey stranger = TestKey::rsa(1024, 78);
    write_file(kReceived, list_package({{"a.bin", camera.package(1, {{"a", "A"}})},
                                        {"b.bin", signed_package(stranger, 1, {{"b", "B"}})}}));
    EXPECT_EQ(install_received_package(kReceived), 0);
    EXPECT_EQ(g_file_type.load(), FILE_TYPE_OVERALL);
    EXPECT_EQ(read_file("/customer/tamvel/a"), "A");
    EXPECT_FALSE(exists("/customer/tamvel/b"));
    EXPECT_EQ(standin_calls_of("reboot"), kReboot);
    EXPECT_TRUE(camera.mcu.wait_for(Frame::Reboot, 1));
}

TEST_F(Install, ARequestedSystemPackageStopsBellwetherAndWaitsForFinish)
{
    T_comm_mkdir(kOnCamera);
    write_file(kOnCamera, soc_package());
    run_requested(kOnCamera);

    EXPECT_FALSE(decompressing.load());
    EXPECT_EQ(g_file_type.load(), FILE_TYPE_SOC);
    EXPECT_EQ(g_upgrade_status.load(), UPGRADE_STATUS_VERIFIED);
    EXPECT_EQ(g_finish_upgrade.load(), 1);
    EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), "new app");
    EXPECT_FALSE(exists(kOnCamera));
    EXPECT_EQ(standin_calls(), std::vector<std::string>{"killall\tBellwether"});
    EXPECT_EQ(file_list().size(), 6u);

    // "upgrade_finish": the files were moved already and are not moved
    // again, not even what a local program has put at their paths since; the
    // camera restarts.
    write_file("/var/app/bin/x", "put there since");
    ASSERT_EQ(upgrade_register_process("10", "rtsp"), 0);
    const auto begin = std::chrono::steady_clock::now();
    thread_reboot(nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    EXPECT_EQ(standin_calls(), (std::vector<std::string>{"killall\tBellwether", "killall\trtsp", "reboot\t-d\t2"}));
    EXPECT_TRUE(camera.mcu.wait_for(Frame::Reboot, 1));
    EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), "new app");
    EXPECT_EQ(read_file("/var/app/bin/x"), "put there since");
}

TEST_F(Install, RequestedInstallsRebootByThemselvesOnlyWhenAskedAndUnpacked)
{
    struct Case {
        const char* name;
        std::string package;
        int query_restart;
        int type;
        std::vector<std::string> reboots;
    };
    const TestKey stranger = TestKey::rsa(1024, 79);
    const std::vector<Case> cases = {
        {"verified, restart later", soc_package(), 1, FILE_TYPE_SOC, kNoCalls},
        {"foreign signature, restart now", signed_package(stranger, 1, {{"x", "x"}}), 0, FILE_TYPE_SOC, kReboot},
        {"not a package, restart now", "garbage", 0, FILE_TYPE_INVALID, kNoCalls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_standin_calls();
        g_upgrade_status = UPGRADE_STATUS_VERIFYING;
        g_finish_upgrade = 0;
        g_query_restart = c.query_restart;
        T_comm_mkdir(kOnCamera);
        write_file(kOnCamera, c.package);
        run_requested(kOnCamera);
        EXPECT_FALSE(decompressing.load());
        EXPECT_EQ(g_file_type.load(), c.type);
        EXPECT_EQ(standin_calls_of("reboot"), c.reboots);
        if (c.type == FILE_TYPE_INVALID) {
            // Unpacking failed: the rest of the state is left alone.
            EXPECT_EQ(g_upgrade_status.load(), UPGRADE_STATUS_VERIFYING);
            EXPECT_EQ(g_finish_upgrade.load(), 0);
            EXPECT_TRUE(file_list().empty());
        } else {
            EXPECT_EQ(g_finish_upgrade.load(), 1);
        }
    }
}

TEST_F(Install, FinishAfterAFailedVerificationMovesNothingAndReboots)
{
    const TestKey stranger = TestKey::rsa(1024, 80);
    T_comm_mkdir(kOnCamera);
    write_file(kOnCamera, signed_package(stranger, 1, {{"app/bin/x", "evil"}}));
    run_requested(kOnCamera);
    EXPECT_EQ(g_upgrade_status.load(), UPGRADE_STATUS_VERIFY_FAIL);
    EXPECT_FALSE(exists("/var/app/bin/x"));
    thread_reboot(nullptr);
    EXPECT_FALSE(exists("/customer/tamvel/app/bin/x"));
    EXPECT_EQ(standin_calls_of("reboot"), kReboot);
}

TEST_F(Install, ARequestedListKeepsItsSubPackagesListedAndReorders)
{
    T_comm_mkdir(kOnCamera);
    write_file(kOnCamera, list_package({{"s.bin", camera.package(1, {{"s", "S"}})},
                                        {"m_mcu.bin", camera.controller_package(0, noise(10, 1))}}));
    run_requested(kOnCamera);
    EXPECT_EQ(g_file_type.load(), FILE_TYPE_OVERALL);
    EXPECT_EQ(g_finish_upgrade.load(), 1);
    EXPECT_EQ(file_list(), (std::vector<std::string>{"/var/m_mcu.bin", "/var/s.bin"}));
    EXPECT_EQ(read_file("/customer/tamvel/s"), "S");
    EXPECT_TRUE(camera.mcu.wait_for(Frame::Finish, 1));
    EXPECT_EQ(camera.mcu.count(Frame::Finish), 1);
    EXPECT_EQ(standin_calls_of("reboot"), kNoCalls);
}

TEST_F(Install, ATransferredPackageWaitsForTheRequestedInstall)
{
    // The requested install is held in its chip check when the transfer's
    // package arrives.
    T_comm_mkdir(kOnCamera);
    write_file(kOnCamera, camera.package(1, {{"app/bin/y", "requested"},
                                             {"check_chip.sh", "#!/bin/sh\ntouch /tmp/checking\nsleep 2\n", 0755}}));
    write_file(kReceived, soc_package());
    LogWatch log;
    tessera_test::BoundedThread requested("the requested install", [] { run_requested(kOnCamera); });
    ASSERT_TRUE(eventually([] { return exists("/tmp/checking"); }));
    EXPECT_EQ(install_received_package(kReceived), 0);
    requested.join();

    const std::string text = log.text();
    const auto waited = text.find("another install is running, waiting for it.");
    const auto moved = text.find("start to override file.");
    const auto unpacked = text.rfind("uncompress success. 1");
    ASSERT_NE(waited, std::string::npos);
    ASSERT_NE(moved, std::string::npos);
    EXPECT_LT(waited, moved);
    EXPECT_LT(moved, unpacked);
    EXPECT_EQ(read_file("/customer/tamvel/app/bin/y"), "requested");
    EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), "new app");
}

TEST_F(Install, NoInstallStartsOnceARebootWasCommanded)
{
    // The requested install downloads a controller image, which ends with
    // "reboot -d 4", while the transfer's package waits for it.
    T_comm_mkdir(kOnCamera);
    write_file(kOnCamera, camera.controller_package(0, noise(3 * 2048, 2)));
    write_file(kReceived, soc_package());
    LogWatch log;
    tessera_test::BoundedThread requested("the requested install", [] { run_requested(kOnCamera); });
    // Before its handshake the install decrypts, unpacks and checks the
    // package: many seconds under the emulator on a busy machine.
    ASSERT_TRUE(camera.mcu.wait_for(Frame::Handshake, 1, std::chrono::seconds(60)));
    EXPECT_EQ(install_received_package(kReceived), -1);
    requested.join();
    EXPECT_EQ(standin_calls_of("reboot"), std::vector<std::string>{"reboot\t-d\t4"});
    EXPECT_TRUE(log.contains("reboot commanded, /var/upgrade.tar.gz is not installed."));
    EXPECT_EQ(log.text().find("uncompress success. 1"), std::string::npos);

    // Neither a later transfer nor a later request installs anything: the
    // reboot could cut their moves short.
    write_file(kReceived, soc_package());
    EXPECT_EQ(install_received_package(kReceived), -1);
    write_file(kOnCamera, soc_package());
    run_requested(kOnCamera);
    EXPECT_EQ(g_file_type.load(), FILE_TYPE_INVALID);
    EXPECT_FALSE(decompressing.load());
    EXPECT_FALSE(exists("/customer/tamvel/app/bin/x"));
    EXPECT_FALSE(exists("/var/app/bin/x"));
    EXPECT_EQ(standin_calls_of("reboot"), std::vector<std::string>{"reboot\t-d\t4"});
}

TEST_F(Install, AControllerImageIsSentOnlyWhenThePackageBroughtIt)
{
    const TestKey stranger = TestKey::rsa(1024, 81);
    const std::string no_image = camera.package(0, {{"readme", "no image here"}});
    struct Case {
        const char* name;
        std::function<void()> before;  // what could leave an image in "/var/mcu/VL.bin"
        std::string package;
    };
    const std::vector<Case> cases = {
        {"image of an earlier package that failed",
         [&] {
             write_file(kReceived, signed_package(stranger, 0, {{"mcu/VL.bin", noise(4096, 3)}}));
             EXPECT_EQ(install_received_package(kReceived), -1);
         },
         no_image},
        {"image left by someone else", [] { write_file("/var/mcu/VL.bin", noise(4096, 4)); }, no_image},
        {"image left by someone else, package inside a list",
         [] { write_file("/var/mcu/VL.bin", noise(4096, 5)); },
         list_package({{"m_mcu.bin", no_image}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        T_comm_mkdir("/var/mcu/");
        c.before();
        write_file(kReceived, c.package);
        LogWatch log;
        install_received_package(kReceived);
        EXPECT_TRUE(log.contains("open /var/mcu/VL.bin fail!")) << log.text();
        EXPECT_EQ(g_mcu_upgrade_status.load(), MCU_UPGRADE_FAIL);
    }
    // No download began on either line.
    for (const auto* line : {&camera.mcu, &camera.lens})
        for (const Frame kind : {Frame::LensRequest, Frame::Handshake, Frame::Data})
            EXPECT_EQ(line->count(kind), 0) << camera_testing::to_string(kind);
    EXPECT_EQ(standin_calls_of("reboot"), std::vector<std::string>{"reboot\t-d\t2"});  // the list's own
}

TEST_F(Install, TheChipCheckScriptRunsBeforeAnyMoveWhateverTheNameSpelling)
{
    // The script and the files are named with "." components and doubled
    // slashes; the script must still be found, run first, and never installed.
    const std::string checked =
        "#!/bin/sh\n[ -e /customer/tamvel/app/bin/x ] && exit 3\necho ran >> /tmp/chip-ran\nexit ";
    struct Case {
        const char* name;
        std::string script;
        int result;
        bool installed;
    };
    const std::vector<Case> cases = {
        {"refusing script", checked + "1\n", -1, false},
        {"accepting script", checked + "0\n", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(kReceived, camera.package(1, {{"./check_chip.sh", c.script, 0755}, {".//app//bin/./x", "new app"}}));
        LogWatch log;
        EXPECT_EQ(install_received_package(kReceived), c.result);
        EXPECT_EQ(log.contains("check soc invalid."), !c.installed);
        EXPECT_EQ(exists("/customer/tamvel/app/bin/x"), c.installed);
        EXPECT_FALSE(exists("/customer/tamvel/check_chip.sh"));
    }
    EXPECT_EQ(read_file("/tmp/chip-ran"), "ran\nran\n");
    EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), "new app");
    EXPECT_TRUE(exists("/var/check_chip.sh"));  // stays until the next install starts
}

TEST_F(Install, EveryInstallStartsWithoutWhatEarlierOnesLeft)
{
    // A verified system package installed on request (restart later) leaves
    // its signatures and chip-check script in "/var/" ...
    T_comm_mkdir(kOnCamera);
    write_file(kOnCamera, soc_package());
    run_requested(kOnCamera);
    EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), "new app");
    const std::vector<std::string> left = {"/var/check_chip.sh", "/var/check_chip.sh.sig", "/var/app/bin/x.sig",
                                           "/var/config/setting/sys.config.sig"};
    for (const auto& path : left)
        EXPECT_TRUE(exists(path)) << path;

    // ... until the next install starts, even one that unpacks nothing. The
    // package that install names is not taken for a leftover.
    write_file("/var/app/bin/x.sig", "garbage that is the next package");
    run_requested("/var/app//bin/./x.sig");
    EXPECT_EQ(g_file_type.load(), FILE_TYPE_INVALID);
    // Undecryptable, the named package stays; everything else left is gone.
    for (const auto& path : left)
        EXPECT_EQ(exists(path), path == "/var/app/bin/x.sig") << path;
    // The withdrawn verification moves nothing on "upgrade_finish".
    EXPECT_TRUE(file_list().empty());
}

TEST_F(Install, TheRebootThreadWaitsForTheRunningInstall)
{
    // The chip check keeps the requested install busy past the reboot
    // thread's own 3 s pause.
    T_comm_mkdir(kOnCamera);
    write_file(kOnCamera, soc_package("#!/bin/sh\nsleep 4\nexit 0\n"));
    ASSERT_EQ(upgrade_register_process("10", "rtsp"), 0);
    LogWatch log;
    tessera_test::BoundedThread requested("the requested install", [] { run_requested(kOnCamera); });
    thread_reboot(nullptr);
    requested.join();
    // The install stops its processes and moves its files; only then does
    // the reboot thread stop them again, decide on the verified files and
    // restart.
    EXPECT_EQ(standin_calls(),
              (std::vector<std::string>{"killall\tBellwether", "killall\trtsp", "killall\trtsp", "reboot\t-d\t2"}));
    const std::string text = log.text();
    EXPECT_LT(text.find("start upgrade soc."), text.rfind("start to override file."));
    EXPECT_NE(text.find("start to override file."), text.rfind("start to override file."));
    EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), "new app");
}

TEST_F(Install, FinishAfterAListThatFailedAtItsFirstEntryMovesNoneOfItsEntries)
{
    // The first entry is no package; the second, a signed one, is never
    // reached and stays in "/var/" as the list unpacked it.
    T_comm_mkdir(kOnCamera);
    write_file(kOnCamera, list_package({{"a.bin", "not a package"}, {"b.bin", camera.package(1, {{"b", "B"}})}}));
    run_requested(kOnCamera);
    EXPECT_EQ(g_file_type.load(), FILE_TYPE_OVERALL);
    EXPECT_EQ(g_upgrade_status.load(), UPGRADE_STATUS_VERIFY_FAIL);
    EXPECT_EQ(file_list(), (std::vector<std::string>{"/var/a.bin", "/var/b.bin"}));

    thread_reboot(nullptr);
    for (const char* path : {"/customer/tamvel/a.bin", "/customer/tamvel/b.bin", "/customer/tamvel/b"})
        EXPECT_FALSE(exists(path)) << path;
    EXPECT_TRUE(exists("/var/a.bin"));
    EXPECT_TRUE(exists("/var/b.bin"));
    EXPECT_EQ(standin_calls_of("reboot"), kReboot);
}

TEST_F(Install, FiveFailedControllerTriesLeaveTheCameraOpenForTheNextInstall)
{
    camera.mcu.answer(Frame::Data, {std::string(2, '\0'), 0});
    write_file(kReceived, camera.controller_package(0, noise(100, 7)));
    LogWatch log;
    install_received_package(kReceived);
    EXPECT_EQ(g_mcu_upgrade_status.load(), MCU_UPGRADE_FAIL);
    EXPECT_EQ(camera.mcu.count(Frame::Handshake), 5);
    EXPECT_EQ(standin_calls_of("reboot"), kNoCalls);

    write_file(kReceived, soc_package());
    EXPECT_EQ(install_received_package(kReceived), 0);
    EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), "new app");
    EXPECT_EQ(standin_calls_of("reboot"), kReboot);
    EXPECT_FALSE(log.contains("reboot commanded"));
}

TEST_F(Install, ARebootThatFailsLeavesTheCameraOpenForTheNextInstall)
{
    // Both reboots an install can command: after moving system files, and
    // after a controller download.
    struct Case {
        const char* name;
        std::string first;
        int delay;  // the reboot's "-d"
    };
    const std::vector<Case> cases = {
        {"system files", camera.package(1, {{"app/bin/x", "first"}}), 2},
        {"controller image", camera.controller_package(0, noise(2048 + 10, 8)), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_standin_calls();
        const FailingReboot failing;
        LogWatch log;
        write_file(kReceived, c.first);
        EXPECT_EQ(install_received_package(kReceived), 0);
        const std::string delay = std::to_string(c.delay);
        EXPECT_TRUE(log.contains("reboot -d " + delay + " failed: 1")) << log.text();
        write_file(kReceived, camera.package(1, {{"app/bin/x", c.name}}));
        EXPECT_EQ(install_received_package(kReceived), 0);

        EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), c.name);
        EXPECT_EQ(standin_calls_of("reboot"), (std::vector<std::string>{"reboot\t-d\t" + delay, "reboot\t-d\t2"}));
        EXPECT_FALSE(log.contains("reboot commanded"));
        EXPECT_FALSE(g_reboot_commanded.load());
    }
}

TEST_F(Install, ASecondFinishAfterAFailedRebootMovesNothingAgain)
{
    const FailingReboot failing;
    T_comm_mkdir(kOnCamera);
    write_file(kOnCamera, soc_package());
    run_requested(kOnCamera);
    ASSERT_EQ(read_file("/customer/tamvel/app/bin/x"), "new app");

    // Before each "upgrade_finish", a local program puts files at the paths
    // the install listed.
    for (const std::string since : {"put there before the first finish", "put there before the second finish"}) {
        SCOPED_TRACE(since);
        write_file("/var/app/bin/x", since);
        write_file("/var/config/setting/sys.config", since);
        thread_reboot(nullptr);
        EXPECT_EQ(read_file("/customer/tamvel/app/bin/x"), "new app");
        EXPECT_EQ(read_file("/customer/tamvel/config/setting/sys.config"), "{\"version\":\"V1.0.300\"}");
        EXPECT_EQ(read_file("/var/app/bin/x"), since);
    }
    EXPECT_EQ(standin_calls_of("reboot"), (std::vector<std::string>{"reboot\t-d\t2", "reboot\t-d\t2"}));
    EXPECT_FALSE(g_reboot_commanded.load());
}

TEST_F(Install, AFileThatCannotBeWrittenFailsTheWholePackage)
{
    // A folder that holds a file no unpack made stands where the package's
    // file belongs: the clean-up leaves it, the file cannot be written, and
    // so nothing of the package is installed, rather than the rest of it.
    T_comm_mkdir("/var/app/bin/x/");
    write_file("/var/app/bin/x/kept", "another program's file");
    write_file(kReceived, camera.package(1, {{"app/bin/x", "X"}, {"app/lib/y", "Y"}}));
    LogWatch log;
    EXPECT_EQ(install_received_package(kReceived), -1);
    EXPECT_TRUE(log.contains("entry app/bin/x meets a link or a non-regular file, not written")) << log.text();
    EXPECT_TRUE(log.contains("file /var/app/bin/x signature fail"));
    EXPECT_FALSE(exists("/customer/tamvel/app/bin/x"));
    EXPECT_FALSE(exists("/customer/tamvel/app/lib/y"));
    EXPECT_FALSE(exists("/var/app/lib"));
    EXPECT_EQ(read_file("/var/app/bin/x/kept"), "another program's file");
    EXPECT_EQ(standin_calls_of("reboot"), kNoCalls);
}
