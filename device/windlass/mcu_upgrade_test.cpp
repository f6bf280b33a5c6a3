// The controller download against bootloader stand-ins on pseudo-terminals,
// inside the camera sandbox: the device configuration names the ptys, the
// stand-in `killall`, `lsof` and `reboot` record their calls.

#include "mcu_upgrade.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <tuple>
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
    explicit ControllerDownload(BootloaderStandin::Line line = {}) : mcu_(line), lens_(line) {}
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
    ASSERT_TRUE(mcu_.wait_for(Frame::Finish, 1));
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
        EXPECT_TRUE(line.wait_for_frames(c.frames.size()));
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
    ASSERT_TRUE(lens_.wait_for(Frame::Finish, 1));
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

TEST_F(ControllerDownload, TheLensHandshakeNeedsAnAnswerOfItsOwn)
{
    // The CC DD that answered the request does not answer the handshake.
    lens_.answer(Frame::LensRequest, {"\x90\x41\xCC\xDD", 0});
    lens_.silent(Frame::Handshake);
    write_image(noise(100, 6));
    LogWatch log;
    EXPECT_EQ(mcu_upgrade_sub(false, FILE_TYPE_AF), -1);
    EXPECT_TRUE(log.contains("start fail! 0 2")) << log.text();
    EXPECT_TRUE(lens_.wait_for_frames(2));
    EXPECT_EQ(lens_.kinds(), (std::vector<Frame>{Frame::LensRequest, Frame::Handshake}));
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
    ASSERT_TRUE(mcu_.wait_for(Frame::Finish, 1));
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
    ASSERT_TRUE(lens_.wait_for(Frame::Finish, 1));
    ASSERT_TRUE(mcu_.wait_for(Frame::Reboot, 1));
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

// ---- over a line that takes its time ----
//
// At 115200 bit/s a data packet needs about 178 ms to cross the line, far
// longer than the short wait after it: its answer comes during the pause
// after it, or after the finish frame when it is the last.

namespace {

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class LineSpeed : public ControllerDownload {
protected:
    LineSpeed() : ControllerDownload(BootloaderStandin::serial_line()) {}

    BootloaderStandin& line_of(int type) { return type == FILE_TYPE_AF ? lens_ : mcu_; }

    // The frames of one download of `image`, in flash packets from
    // 0x08000800 filled with FF, none of them too soon after the one before.
    static void expect_download(const BootloaderStandin& line, const std::string& image, int type)
    {
        const std::size_t packets = (image.size() + 2047) / 2048;
        std::vector<Frame> kinds;
        if (type == FILE_TYPE_AF)
            kinds.push_back(Frame::LensRequest);
        kinds.insert(kinds.end(), {Frame::Handshake, Frame::Start});
        kinds.insert(kinds.end(), packets, Frame::Data);
        kinds.push_back(Frame::Finish);
        ASSERT_TRUE(line.wait_for_frames(kinds.size()));
        EXPECT_EQ(line.kinds(), kinds);

        std::uint32_t address = 0x08000800;
        for (const auto& f : line.received()) {
            if (f.kind != Frame::Data)
                continue;
            EXPECT_EQ(f.address, address);
            EXPECT_TRUE(f.sum_ok);
            EXPECT_FALSE(f.too_soon);
            address += 2048;
        }
        const std::string sent = data_of(line.received());
        ASSERT_EQ(sent.size(), packets * 2048);
        EXPECT_TRUE(sent.compare(0, image.size(), image) == 0);
        EXPECT_EQ(sent.substr(image.size()), std::string(sent.size() - image.size(), '\xFF'));
    }
};

class LineSpeedImages : public LineSpeed, public ::testing::WithParamInterface<std::tuple<int, std::size_t>> {};

}  // namespace

TEST_P(LineSpeedImages, AreDownloadedAtTheFirstTry)
{
    const auto [type, size] = GetParam();
    const std::string image = noise(size, static_cast<std::uint32_t>(size + 11));
    write_image(image);
    LogWatch log;
    EXPECT_EQ(mcu_upgrade(false, type), 0);
    EXPECT_EQ(g_mcu_upgrade_status.load(), MCU_UPGRADE_FINISH);
    EXPECT_FALSE(log.contains("mcu upgrade failed")) << log.text();
    EXPECT_TRUE(log.contains("mcu upgrade success!!"));
    expect_download(line_of(type), image, type);
    EXPECT_EQ(mcu_.count(Frame::Reboot), 0);
}

INSTANTIATE_TEST_SUITE_P(At115200, LineSpeedImages,
                         ::testing::Combine(::testing::Values(FILE_TYPE_MCU, FILE_TYPE_AF),
                                            ::testing::Values(0, 1, 2047, 2048, 2049, 4096, 65536)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == FILE_TYPE_AF ? "lens" : "mcu") + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

namespace {

struct Silence {
    const char* name;
    int type;
    std::function<void(BootloaderStandin&)> stop;
    const char* message;
    // What one try leaves on the controller's line.
    std::vector<Frame> frames;
};

void PrintTo(const Silence& silence, std::ostream* out) { *out << silence.name; }

class ControllerThatFallsSilent : public LineSpeed, public ::testing::WithParamInterface<Silence> {};

const std::vector<Frame> kThreePackets = {Frame::Handshake, Frame::Start, Frame::Data, Frame::Data, Frame::Data};

}  // namespace

TEST_P(ControllerThatFallsSilent, FailsEveryTry)
{
    const Silence& c = GetParam();
    BootloaderStandin& line = line_of(c.type);
    c.stop(line);
    write_image(noise(2 * 2048 + 100, 12));  // two full packets and a short one
    LogWatch log;
    EXPECT_EQ(mcu_upgrade(true, c.type), 0);
    EXPECT_EQ(g_mcu_upgrade_status.load(), MCU_UPGRADE_FAIL);
    const std::string text = log.text();
    EXPECT_EQ(occurrences(text, c.message), 5u) << text;
    EXPECT_EQ(occurrences(text, "mcu upgrade failed retry!!  ret=-1"), 5u);
    EXPECT_FALSE(log.contains("mcu upgrade success!!"));

    // Every try sends its frames, and the microcontroller is restarted
    // after each.
    std::vector<Frame> expected;
    std::vector<Frame> on_mcu;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (c.type == FILE_TYPE_AF)
            expected.push_back(Frame::LensRequest);
        expected.insert(expected.end(), c.frames.begin(), c.frames.end());
        if (c.type == FILE_TYPE_MCU)
            expected.push_back(Frame::Reboot);
        on_mcu.push_back(Frame::Reboot);
    }
    ASSERT_TRUE(line.wait_for_frames(expected.size()));
    ASSERT_TRUE(mcu_.wait_for(Frame::Reboot, 5));
    EXPECT_EQ(line.kinds(), expected);
    EXPECT_EQ(mcu_.kinds(), c.type == FILE_TYPE_MCU ? expected : on_mcu);
    EXPECT_TRUE(standin_calls_of("reboot").empty());
}

INSTANTIATE_TEST_SUITE_P(
    At115200, ControllerThatFallsSilent,
    ::testing::Values(
        Silence{"after_the_handshake", FILE_TYPE_MCU, [](BootloaderStandin& b) { b.stop_after(Frame::Handshake, 0); },
                "downloading fail! send_len 2054 cc dd", {Frame::Handshake, Frame::Start, Frame::Data}},
        Silence{"after_the_first_packet", FILE_TYPE_MCU, [](BootloaderStandin& b) { b.stop_after(Frame::Data, 0); },
                "downloading fail! send_len 2054 cc dd", kThreePackets},
        Silence{"after_the_second_packet", FILE_TYPE_MCU,
                [](BootloaderStandin& b) { b.stop_after(Frame::Data, 1); }, "downloaded fail!",
                {Frame::Handshake, Frame::Start, Frame::Data, Frame::Data, Frame::Data, Frame::Finish}},
        Silence{"before_the_finish", FILE_TYPE_MCU, [](BootloaderStandin& b) { b.silent(Frame::Finish); },
                "downloaded fail!",
                {Frame::Handshake, Frame::Start, Frame::Data, Frame::Data, Frame::Data, Frame::Finish}},
        Silence{"lens_after_the_first_packet", FILE_TYPE_AF,
                [](BootloaderStandin& b) { b.stop_after(Frame::Data, 0); }, "downloading fail! send_len 2054 cc dd",
                kThreePackets}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineSpeed, AnswersLeftOnTheLineDoNotCountForTheNextTry)
{
    // The first try's handshake goes unanswered; the restarted controller
    // then sends a stray CC DD while no try has the line open. The second
    // try's handshake goes unanswered too, and the stray must not stand in
    // for its answer; the third try gets answers to everything.
    mcu_.silent(Frame::Handshake);
    mcu_.answer(Frame::Handshake, 2, {kAckBytes, 0});
    mcu_.answer(Frame::Reboot, 0, {kAckBytes, 0});
    const std::string image = noise(100, 13);
    write_image(image);
    LogWatch log;
    EXPECT_EQ(mcu_upgrade(false, FILE_TYPE_MCU), 0);
    EXPECT_EQ(g_mcu_upgrade_status.load(), MCU_UPGRADE_FINISH);
    EXPECT_EQ(occurrences(log.text(), "start fail! 0 2"), 2u) << log.text();
    ASSERT_TRUE(mcu_.wait_for(Frame::Finish, 1));
    EXPECT_EQ(mcu_.kinds(), (std::vector<Frame>{Frame::Handshake, Frame::Reboot, Frame::Handshake, Frame::Reboot,
                                                Frame::Handshake, Frame::Start, Frame::Data, Frame::Finish}));
}
