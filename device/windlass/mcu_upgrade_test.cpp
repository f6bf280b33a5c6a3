// The controller download against bootloader stand-ins on pseudo-terminals,
// inside the camera sandbox: the device configuration names the ptys, the
// stand-in `killall`, `lsof` and `reboot` record their calls.

#include "mcu_upgrade.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bootloader_standin.h"
#include "camera_files.h"
#include "libcommon/t_common.h"
#include "log_watch.h"
#include "package_builder.h"
#include "upgrade.h"

using camera_testing::BootloaderStandin;
using camera_testing::noise;
using camera_testing::write_file;
using windlass_testing::clear_standin_calls;
using windlass_testing::LogWatch;
using windlass_testing::set_lsof_listing;
using windlass_testing::standin_calls;
using windlass_testing::standin_calls_of;
using windlass_testing::write_device_config;
using Frame = BootloaderStandin::Frame;

namespace {

const std::string kAckBytes("\xCC\xDD", 2);

class ControllerDownload : public ::testing::Test {
protected:
    void SetUp() override { write_device_config(mcu_.device(), lens_.device()); }

    static void write_image(const std::string& bytes)
    {
        T_comm_mkdir(kControllerImage);
        write_file(kControllerImage, bytes);
    }

    static std::string data_of(const std::vector<BootloaderStandin::Received>& frames)
    {
        std::string all;
        for (const auto& f : frames)
            if (f.kind == Frame::Data)
                all += f.data;
        return all;
    }

    BootloaderStandin mcu_;
    BootloaderStandin lens_;
};

}  // namespace

TEST_F(ControllerDownload, ImagesAreSentInFlashPacketsFilledWithFF)
{
    struct Case {
        std::size_t size;
        std::vector<std::uint32_t> addresses;
        int pos;  // g_mcu_upgrade_pos afterwards; it starts at 7 here
        bool short_last;
    };
    const std::vector<Case> cases = {
        {0, {}, 7, false},
        {100, {0x08000800}, 7, true},
        {4096, {0x08000800, 0x08001000}, 100, false},
        {2048 + 10, {0x08000800, 0x08001000}, 99, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        BootloaderStandin line;
        write_device_config(line.device(), lens_.device());
        const std::string image = noise(c.size, static_cast<std::uint32_t>(c.size + 1));
        write_image(image);
        g_mcu_upgrade_pos = 7;
        LogWatch log;

        EXPECT_EQ(mcu_upgrade_sub(false, FILE_TYPE_MCU), 0);
        EXPECT_EQ(g_mcu_upgrade_status.load(), MCU_UPGRADE_FINISH);
        EXPECT_EQ(g_mcu_upgrade_pos.load(), c.pos);
        ASSERT_TRUE(line.wait_for(Frame::Finish, 1));

        const auto frames = line.received();
        std::vector<Frame> expected_kinds = {Frame::Handshake, Frame::Start};
        for (std::size_t i = 0; i < c.addresses.size(); ++i)
            expected_kinds.push_back(Frame::Data);
        expected_kinds.push_back(Frame::Finish);
        EXPECT_EQ(line.kinds(), expected_kinds);

        std::vector<std::uint32_t> addresses;
        for (const auto& f : frames)
            if (f.kind == Frame::Data) {
                addresses.push_back(f.address);
                EXPECT_TRUE(f.sum_ok);
            }
        EXPECT_EQ(addresses, c.addresses);
        const std::string sent = data_of(frames);
        ASSERT_EQ(sent.size(), c.addresses.size() * 2048);
        EXPECT_EQ(sent.substr(0, image.size()), image);
        EXPECT_EQ(sent.substr(image.size()), std::string(sent.size() - image.size(), '\xFF'));

        EXPECT_EQ(log.contains("send data finish."), c.short_last);
        EXPECT_TRUE(log.contains("uart:devname " + line.device() + ",uart:baudrate 115200"));
        EXPECT_FALSE(log.contains("ready to reboot."));
    }
    EXPECT_TRUE(standin_calls_of("reboot").empty());
}

TEST_F(ControllerDownload, AnswersThatComeAfterTheirWaitCountForTheNextFrame)
{
    // The answer to every packet arrives during the pause after it; the last
    // packet is short, so its answer even arrives after the finish frame's
    // wait.
    mcu_.answer(Frame::Data, {kAckBytes, 40});
    write_image(noise(2 * 2048 + 100, 3));
    LogWatch log;
    EXPECT_EQ(mcu_upgrade_sub(false, FILE_TYPE_MCU), 0);
    EXPECT_EQ(g_mcu_upgrade_status.load(), MCU_UPGRADE_FINISH);
    EXPECT_EQ(mcu_.count(Frame::Data), 3);
    EXPECT_EQ(mcu_.count(Frame::Finish), 1);
    EXPECT_FALSE(log.contains("fail"));
}

TEST_F(ControllerDownload, AFailedFrameEndsTheTry)
{
    struct Case {
        const char* name;
        std::function<void(BootloaderStandin&)> misbehave;
        const char* message;
        std::vector<Frame> frames;
    };
    const std::vector<Case> cases = {
        {"packet answered 00 00", [](BootloaderStandin& b) { b.answer(Frame::Data, {std::string(2, '\0'), 0}); },
         "downloading fail! send_len 2054 0 0", {Frame::Handshake, Frame::Start, Frame::Data}},
        {"silent handshake", [](BootloaderStandin& b) { b.silent(Frame::Handshake); }, "start fail! 0 2",
         {Frame::Handshake}},
        {"start answered wrongly", [](BootloaderStandin& b) { b.answer(Frame::Start, {"\x90\x60", 0}); },
         "start fail!", {Frame::Handshake, Frame::Start}},
        {"finish answered wrongly", [](BootloaderStandin& b) { b.answer(Frame::Finish, {"\x90\x60", 0}); },
         "downloaded fail!", {Frame::Handshake, Frame::Start, Frame::Data, Frame::Finish}},
        // One quiet wait may lean on the answer before it; a controller that
        // has stopped answering altogether must not pass for a good download.
        {"silent after the handshake",
         [](BootloaderStandin& b) {
             b.silent(Frame::Start);
             b.silent(Frame::Data);
             b.silent(Frame::Finish);
         },
         "downloading fail! send_len 2054 cc dd", {Frame::Handshake, Frame::Start, Frame::Data}},
    };
    write_image(noise(100, 4));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BootloaderStandin line;
        c.misbehave(line);
        write_device_config(line.device(), lens_.device());
        LogWatch log;
        EXPECT_EQ(mcu_upgrade_sub(true, FILE_TYPE_MCU), -1);
        EXPECT_EQ(g_mcu_upgrade_status.load(), MCU_UPGRADE_FAIL);
        EXPECT_TRUE(log.contains(c.message)) << log.text();
        EXPECT_EQ(line.kinds(), c.frames);
        EXPECT_FALSE(log.contains("ready to reboot."));
    }
    EXPECT_TRUE(standin_calls_of("reboot").empty());
}

TEST_F(ControllerDownload, LensControllerIsAskedFirstAndMayChatterBeforeItsAnswer)
{
    // The first cycle fills all 64 bytes and ends in a lone CC; its DD opens
    // the next cycle and does not make a pair with it. The pair that counts
    // stands at offset 2 of the second cycle.
    lens_.answer(Frame::LensRequest, {std::string(63, '\x41') + "\xCC" + "\xDD\x41\xCC\xDD", 0});
    write_image(noise(100, 5));
    LogWatch log;
    EXPECT_EQ(mcu_upgrade_sub(false, FILE_TYPE_AF), 0);
    EXPECT_EQ(g_mcu_upgrade_status.load(), MCU_UPGRADE_FINISH);
    EXPECT_EQ(lens_.kinds(), (std::vector<Frame>{Frame::LensRequest, Frame::Handshake, Frame::Start, Frame::Data,
                                                 Frame::Finish}));
    EXPECT_TRUE(mcu_.kinds().empty());
    const std::string text = log.text();
    EXPECT_NE(text.find("rx_len 7 hex \n0000: 81 00 00 00 07 1e a6"), std::string::npos) << text;
    const auto first = text.find("rx_len 64 hex");
    const auto second = text.find("rx_len 4 hex \n0000: dd 41 cc dd");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
}

TEST_F(ControllerDownload, LensHandshakeMayLeanOnTheAnswerToTheRequest)
{
    lens_.answer(Frame::LensRequest, {"\x90\x41\xCC\xDD", 0});
    lens_.silent(Frame::Handshake);
    write_image(noise(100, 6));
    EXPECT_EQ(mcu_upgrade_sub(false, FILE_TYPE_AF), 0);
    EXPECT_EQ(lens_.count(Frame::Finish), 1);
}

TEST_F(ControllerDownload, TheProgramHoldingTheLineIsStoppedFirst)
{
    struct Case {
        std::string listing;
        std::vector<std::string> killed;
    };
    const std::string dev = mcu_.device();
    const std::vector<Case> cases = {
        {"1 /sbin/init /dev/console\n812 /usr/bin/ctrl " + dev + "\n813 /usr/bin/later " + dev + "\n",
         {"killall\tBellwether", "killall\tctrl"}},
        {"", {"killall\tBellwether"}},
        // Another line whose name begins with this one's belongs to someone else.
        {"900 /usr/bin/other " + dev + "0\n", {"killall\tBellwether"}},
        {"5\t/usr/sbin/viscad\t" + dev + "\n", {"killall\tBellwether", "killall\tviscad"}},
    };
    write_image(noise(100, 7));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listing);
        clear_standin_calls();
        set_lsof_listing(c.listing);
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_EQ(mcu_upgrade_sub(false, FILE_TYPE_MCU), 0);
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(standin_calls_of("killall"), c.killed);
        EXPECT_EQ(standin_calls_of("lsof"), std::vector<std::string>{"lsof"});
        // The holder gets a second to let go of the line.
        EXPECT_EQ(took >= std::chrono::seconds(1), c.killed.size() == 2);
    }
}

TEST_F(ControllerDownload, MissingImageIsTriedFiveTimesWithoutReboot)
{
    LogWatch log;
    EXPECT_EQ(mcu_upgrade(true, FILE_TYPE_MCU), 0);
    EXPECT_EQ(g_mcu_upgrade_status.load(), MCU_UPGRADE_FAIL);
    const std::string text = log.text();
    std::size_t fails = 0;
    for (auto at = text.find("open /var/mcu/VL.bin fail!"); at != std::string::npos;
         at = text.find("open /var/mcu/VL.bin fail!", at + 1))
        ++fails;
    EXPECT_EQ(fails, 5u);
    EXPECT_TRUE(log.contains("mcu upgrade failed retry!!  ret=-1"));
    // Each failed try restarts the microcontroller.
    EXPECT_TRUE(mcu_.wait_for(Frame::Reboot, 5));
    EXPECT_EQ(mcu_.kinds(), std::vector<Frame>(5, Frame::Reboot));
    EXPECT_TRUE(standin_calls_of("reboot").empty());
    EXPECT_EQ(standin_calls_of("killall").size(), 5u);
}

TEST_F(ControllerDownload, SuccessRebootsWhenAsked)
{
    write_image(noise(100, 8));
    LogWatch log;
    EXPECT_EQ(mcu_upgrade(true, FILE_TYPE_MCU), 0);
    EXPECT_TRUE(log.contains("ready to reboot."));
    EXPECT_TRUE(log.contains("mcu upgrade success!!"));
    EXPECT_EQ(standin_calls_of("reboot"), std::vector<std::string>{"reboot\t-d\t4"});
    EXPECT_EQ(mcu_.count(Frame::Reboot), 0);
}

TEST_F(ControllerDownload, AFailedLensTryRestartsTheMicrocontrollerAndTriesAgain)
{
    lens_.answer(Frame::LensRequest, {kAckBytes, 0});
    lens_.answer(Frame::Data, 0, {std::string(2, '\0'), 0});
    write_image(noise(3000, 9));
    LogWatch log;
    EXPECT_EQ(mcu_upgrade(false, FILE_TYPE_AF), 0);
    EXPECT_EQ(g_mcu_upgrade_status.load(), MCU_UPGRADE_FINISH);
    EXPECT_TRUE(log.contains("mcu upgrade failed retry!!  ret=-1"));
    EXPECT_TRUE(log.contains("mcu upgrade success!!"));
    EXPECT_EQ(mcu_.kinds(), std::vector<Frame>{Frame::Reboot});
    EXPECT_EQ(lens_.count(Frame::LensRequest), 2);
    EXPECT_EQ(lens_.count(Frame::Finish), 1);
    EXPECT_TRUE(standin_calls_of("reboot").empty());
}

TEST_F(ControllerDownload, AnUnreadableConfigurationSendsNothing)
{
    write_file(kDeviceConfigFile, "{ not json");
    write_image(noise(100, 10));
    EXPECT_EQ(mcu_upgrade_sub(false, FILE_TYPE_MCU), -1);
    EXPECT_EQ(g_mcu_upgrade_status.load(), MCU_UPGRADE_FAIL);
    send_to_mcu_reboot();
    EXPECT_TRUE(mcu_.kinds().empty());
    EXPECT_TRUE(standin_calls().empty());
}

TEST_F(ControllerDownload, RebootCommandGoesToTheMicrocontrollerLine)
{
    send_to_mcu_reboot();
    EXPECT_TRUE(mcu_.wait_for(Frame::Reboot, 1));
    EXPECT_TRUE(lens_.kinds().empty());
}
