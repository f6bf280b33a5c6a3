// The list-package install on real sub-packages (signed, gzip'd, encrypted by
// the cipher stand-in), with the controllers on bootloader stand-ins.

#include "upgrade_list.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "camera_files.h"
#include "libcommon/t_common.h"
#include "install_camera.h"
#include "log_watch.h"
#include "package_builder.h"
#include "upgrade.h"

using namespace windlass_testing;
using camera_testing::exists;
using camera_testing::noise;
using camera_testing::read_file;
using camera_testing::write_file;
using Frame = camera_testing::BootloaderStandin::Frame;

namespace {

class ListInstall : public ::testing::Test {
protected:
    // Stores each sub-package under "/var/" as the list package's unpacking
    // leaves it, and returns the list in archive order.
    std::vector<std::string> lay_out(const std::vector<std::pair<std::string, std::string>>& subs)
    {
        std::vector<std::string> list;
        for (const auto& sub : subs) {
            const std::string path = "/var/" + sub.first;
            T_comm_mkdir(path);
            write_file(path, sub.second);
            list.push_back(path);
        }
        return list;
    }

    // A type 1 (system-on-chip) package with one file. Its content, "content of " + file, is read
    // back under "/customer/tamvel/" to show the install happened.
    std::string soc(const std::string& file) const { return camera.package(1, {{file, "content of " + file}}); }

    // The sub-packages in the order they were taken up, from the log.
    static std::vector<std::string> order(const std::string& log)
    {
        std::vector<std::string> paths;
        const std::string mark = "filePath ";
        for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
            paths.push_back(log.substr(at + mark.size(), log.find('\n', at) - at - mark.size()));
        return paths;
    }

    InstallCamera camera;
};

}  // namespace

TEST_F(ListInstall, ControllerSubPackagesFirstThenArchiveOrder)
{
    // "b_mcu" and "d_mcu2" contain "mcu" and move forward in their own order. The lens package
    // "c_af" does not, so it keeps its place after "a_soc".
    auto list = lay_out({
        {"a_soc.bin", soc("a/file")},
        {"b_mcu.bin", camera.controller_package(0, noise(100, 1))},
        {"c_af.bin", camera.controller_package(2, noise(200, 2))},
        {"d_mcu2.bin", camera.controller_package(0, noise(300, 3))},
    });
    // Its stop is expected once per sub-package, counted below.
    ASSERT_EQ(upgrade_register_process("10", "rtsp"), 0);
    LogWatch log;
    EXPECT_EQ(upgrade_list(list), 0);

    const std::vector<std::string> expected = {"/var/b_mcu.bin", "/var/d_mcu2.bin", "/var/a_soc.bin", "/var/c_af.bin"};
    EXPECT_EQ(order(log.text()), expected);
    EXPECT_EQ(list, expected);  // reordered in place
    EXPECT_TRUE(log.contains("file count 4"));

    // Two downloads to the microcontroller, one to the lens controller, in
    // that order, none followed by a reboot of its own.
    EXPECT_TRUE(camera.mcu.wait_for(Frame::Finish, 2));
    EXPECT_TRUE(camera.lens.wait_for(Frame::Finish, 1));
    EXPECT_EQ(camera.mcu.count(Frame::Finish), 2);
    EXPECT_EQ(camera.lens.count(Frame::Finish), 1);
    EXPECT_EQ(camera.mcu.count(Frame::Reboot), 0);
    EXPECT_TRUE(standin_calls_of("reboot").empty());
    EXPECT_FALSE(log.contains("ready to reboot."));
    EXPECT_EQ(read_file("/customer/tamvel/a/file"), "content of a/file");

    // Bellwether and the registered processes before every sub-package.
    std::vector<std::string> stops;
    for (const auto& call : standin_calls_of("killall"))
        if (call == "killall\trtsp")
            stops.push_back(call);
    // Four matching calls: the registered process is stopped again before each of the four
    // sub-packages.
    EXPECT_EQ(stops.size(), 4u);
    // The first program run is the stop of Bellwether, before the first sub-package.
    EXPECT_EQ(standin_calls().front(), "killall\tBellwether");

    // Nothing of the sub-packages is left but what was installed.
    for (const auto& path : expected)
        EXPECT_FALSE(exists(path)) << path;
    // The image, the signatures and the files unpacked from the sub-packages are all cleaned up,
    // whether or not they were installed.
    for (const char* left : {"/var/mcu/VL.bin", "/var/mcu/VL.bin.sig", "/var/a/file", "/var/a/file.sig"})
        EXPECT_FALSE(exists(left)) << left;

    EXPECT_EQ(g_finish_upgrade.load(), 1);
    EXPECT_EQ(g_upgrade_status.load(), UPGRADE_STATUS_VERIFIED);
    // The lens package was taken up last, so its type is the one that stays.
    EXPECT_EQ(g_sub_file_type.load(), FILE_TYPE_AF);
}

TEST_F(ListInstall, OnlyLowerCaseMcuAnywhereInThePathMovesAnEntryForward)
{
    // "x_MCU.bin" holds upper-case letters only and keeps its place. "mcu_images/y.bin" moves
    // first because of its folder name.
    auto list = lay_out({
        {"x_MCU.bin", soc("x")},
        {"plain.bin", soc("p")},
        {"mcu_images/y.bin", soc("y")},
    });
    LogWatch log;
    EXPECT_EQ(upgrade_list(list), 0);
    EXPECT_EQ(order(log.text()),
              (std::vector<std::string>{"/var/mcu_images/y.bin", "/var/x_MCU.bin", "/var/plain.bin"}));
}

TEST_F(ListInstall, AFailingSubPackageEndsTheListAndKeepsWhatCameBefore)
{
    // A key other than the camera's signs "two.bin", so that package fails signature checking.
    const TestKey stranger = TestKey::rsa(1024, 99);
    const std::string foreign = signed_package(stranger, 1, {{"two/file", "two"}});
    auto list = lay_out({
        {"one.bin", soc("one/file")},
        {"two.bin", foreign},
        {"three.bin", soc("three/file")},
    });
    // Saved to show that the sub-package after the failing one is left untouched.
    const std::string third = read_file("/var/three.bin");
    LogWatch log;
    EXPECT_EQ(upgrade_list(list), -1);
    EXPECT_TRUE(log.contains("verify: failed."));
    EXPECT_EQ(read_file("/customer/tamvel/one/file"), "content of one/file");
    EXPECT_FALSE(exists("/customer/tamvel/two/file"));
    // What failed is removed at once; the sub-packages after it stay.
    EXPECT_FALSE(exists("/var/two/file"));
    EXPECT_FALSE(exists("/var/two/file.sig"));
    EXPECT_EQ(read_file("/var/three.bin"), third);
    EXPECT_EQ(g_upgrade_status.load(), UPGRADE_STATUS_VERIFY_FAIL);
    // The -1 is returned before the end of the list, so the finish flag set at the start stays 0.
    EXPECT_EQ(g_finish_upgrade.load(), 0);
}

TEST_F(ListInstall, AnEntryThatIsNoPackageEndsTheList)
{
    // Not a package at all: unpacking fails before any signature check.
    auto list = lay_out({{"readme.txt", "not a package"}});
    EXPECT_EQ(upgrade_list(list), -1);
    EXPECT_EQ(g_sub_file_type.load(), FILE_TYPE_INVALID);
    EXPECT_EQ(g_upgrade_status.load(), UPGRADE_STATUS_VERIFY_FAIL);
}

TEST_F(ListInstall, AFailedDownloadDoesNotStopTheList)
{
    // The microcontroller answers every data frame this way, so the download fails after all its
    // tries. The list still goes on to "s.bin".
    camera.mcu.answer(Frame::Data, {std::string(2, '\0'), 0});
    auto list = lay_out({{"m_mcu.bin", camera.controller_package(0, noise(100, 5))}, {"s.bin", soc("s")}});
    EXPECT_EQ(upgrade_list(list), 0);
    EXPECT_EQ(g_mcu_upgrade_status.load(), MCU_UPGRADE_FAIL);
    EXPECT_EQ(read_file("/customer/tamvel/s"), "content of s");
    EXPECT_EQ(g_finish_upgrade.load(), 1);
}

TEST_F(ListInstall, AnEmptyListStopsNothing)
{
    std::vector<std::string> list;
    // Reset, so the 1 checked below can only have been set by this call.
    g_finish_upgrade = 0;
    LogWatch log;
    EXPECT_EQ(upgrade_list(list), 0);
    EXPECT_TRUE(log.contains("file count 0"));
    EXPECT_EQ(g_finish_upgrade.load(), 1);
    // An empty list returns before the first killall, so no program runs.
    EXPECT_TRUE(standin_calls().empty());
}

TEST_F(ListInstall, AListInsideAListIsNotInstalled)
{
    // Signed, so that it passes verification and reaches the install.
    const std::string inner = camera.package(3, {{"s.bin", soc("s")}});
    auto list = lay_out({{"inner.bin", inner}, {"after.bin", soc("after")}});
    LogWatch log;
    EXPECT_EQ(upgrade_list(list), 0);
    EXPECT_TRUE(log.contains("unknow the file type 3."));
    EXPECT_FALSE(exists("/customer/tamvel/s"));
    EXPECT_EQ(read_file("/customer/tamvel/after"), "content of after");
}
