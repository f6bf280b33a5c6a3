// The controller download against bootloader stand-ins on pseudo-terminals,
// inside the camera sandbox: the device configuration names the ptys, the
// stand-in `killall`, `lsof` and `reboot` record their calls.

#include "mcu_upgrade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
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
using windlass_testing::last_standin_call;
using windlass_testing::LogWatch;
using windlass_testing::set_lsof_listing;
using windlass_testing::standin_calls;
using windlass_testing::standin_calls_of;
using windlass_testing::write_device_config;
using Frame = BootloaderStandin::Frame;

namespace {

const std::string kAckBytes("\xCC\xDD", 2);

void write_image(const std::string& bytes)
{
    T_comm_mkdir(kControllerImage);
    write_file(kControllerImage, bytes);
}

// The line of the log that holds `what`; "" when none does.
std::string line_of_log(const std::string& text, const std::string& what)
{
    const auto at = text.find(what);
    if (at == std::string::npos)
        return {};
    const auto newline = text.rfind('\n', at);
    const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
    const auto end = text.find('\n', at);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The data bytes of every packet received, in order.
std::string data_of(const std::vector<BootloaderStandin::Received>& frames)
{
    std::string all;
    for (const auto& f : frames)
        if (f.kind == Frame::Data)
            all += f.data;
    return all;
}

// A line at 115200 bit/s: an answer can come no sooner than its frame and
// itself cross the line, and the download takes no answer that does.
BootloaderStandin::Line serial_line() { return BootloaderStandin::serial_line(115200); }

class ControllerDownload : public ::testing::Test {
protected:
    explicit ControllerDownload(BootloaderStandin::Line line = serial_line()) : mcu_(line), lens_(line) {}
    void SetUp() override { write_device_config(mcu_.device(), lens_.device()); }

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
        BootloaderStandin line(serial_line());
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

TEST_F(ControllerDownload, AnswersThatComeAfterTheShortWaitStillCount)
{
    // The answer to every packet arrives after the short wait that follows
    // it, during the pause; the last packet is short, so the finish frame
    // waits for its answer.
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

TEST_F(ControllerDownload, ProgressAndTheLogFollowEachPacketsOwnAnswer)
{
    // Two full packets and a short one, each answered well after the short
    // wait that follows it, or the second not at all: the progress counts
    // only answered packets, and each packet's line shows its own answer.
    struct Case {
        const char* name;
        std::function<void(BootloaderStandin&)> behave;
        int result;
        int pos;  // it starts at 7 here
        std::size_t answered;
        std::size_t unanswered;
    };
    const std::vector<Case> cases = {
        {"answered late", [](BootloaderStandin& b) { b.answer(Frame::Data, {kAckBytes, 150}); }, 0,
         4096 * 100 / (4096 + 100), 3, 0},
        {"second packet unanswered", [](BootloaderStandin& b) { b.stop_after(Frame::Data, 0); }, -1,
         2048 * 100 / (4096 + 100), 1, 1},
    };
    write_image(noise(4096 + 100, 15));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BootloaderStandin line(serial_line());
        c.behave(line);
        write_device_config(line.device(), lens_.device());
        g_mcu_upgrade_pos = 7;
        LogWatch log;
        EXPECT_EQ(mcu_upgrade_sub(false, FILE_TYPE_MCU), c.result);
        EXPECT_EQ(g_mcu_upgrade_pos.load(), c.pos);
        EXPECT_EQ(occurrences(log.text(), "downloading send_len 2054 cc dd"), c.answered) << log.text();
        EXPECT_EQ(occurrences(log.text(), "downloading send_len 2054 0 0"), c.unanswered) << log.text();
    }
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
        // A controller that has stopped answering must not pass for a good
        // download: no data goes out before the start frame is answered,
        // and the message shows that no answer came to a packet.
        {"silent after the handshake",
         [](BootloaderStandin& b) {
             b.silent(Frame::Start);
             b.silent(Frame::Data);
             b.silent(Frame::Finish);
         },
         "start fail!", {Frame::Handshake, Frame::Start}},
        {"silent from the first packet",
         [](BootloaderStandin& b) {
             b.silent(Frame::Data);
             b.silent(Frame::Finish);
         },
         "downloading fail! send_len 2054 0 0", {Frame::Handshake, Frame::Start, Frame::Data}},
    };
    write_image(noise(100, 4));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BootloaderStandin line(serial_line());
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

TEST_F(ControllerDownload, AWrongAnswerToTheLensHandshakeEndsTheTry)
{
    // The request's CC DD may stand for a handshake answer that never
    // comes, not for one that refuses.
    lens_.answer(Frame::LensRequest, {"\x90\x41\xCC\xDD", 0});
    lens_.answer(Frame::Handshake, {std::string(2, '\0'), 0});
    write_image(noise(100, 6));
    LogWatch log;
    EXPECT_EQ(mcu_upgrade_sub(false, FILE_TYPE_AF), -1);
    EXPECT_TRUE(log.contains("start fail! 2 2")) << log.text();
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
    int downloads = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listing);
        clear_standin_calls();
        set_lsof_listing(c.listing);
        EXPECT_EQ(mcu_upgrade_sub(false, FILE_TYPE_MCU), 0);
        EXPECT_EQ(standin_calls_of("killall"), c.killed);
        EXPECT_EQ(standin_calls_of("lsof"), std::vector<std::string>{"lsof"});

        // The holder gets a second to let go of the line: that long from
        // the last program the try ran to its handshake, and no pause when
        // nothing was stopped. Measured there, not over the whole try,
        // since starting programs may take long on a busy machine.
        ASSERT_TRUE(mcu_.wait_for(Frame::Handshake, ++downloads));
        std::chrono::steady_clock::time_point handshake;
        for (const auto& f : mcu_.received())
            if (f.kind == Frame::Handshake)
                handshake = f.at;
        const auto handshake_wall =
            std::chrono::system_clock::now() -
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::steady_clock::now() -
                                                                            handshake);
        const auto pause = handshake_wall - last_standin_call();
        EXPECT_EQ(pause >= std::chrono::seconds(1), c.killed.size() == 2)
            << std::chrono::duration_cast<std::chrono::milliseconds>(pause).count() << " ms";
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

// ---- over lines that take their time ----
//
// At 115200 bit/s a data packet needs about 178 ms to cross the line, at
// 9600 about 2.1 s: far longer than the short wait after it. Its answer comes
// during the pause after it, or long after, and the controller cannot take
// the next frame until it has written the packet into flash.

namespace {

using Busy = BootloaderStandin::Line::Busy;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr milliseconds kFlashPause{320};
// How long the writer waits for an answer that never comes: the lens
// controller's handshake answer, and the finish frame's.
constexpr milliseconds kLensHandshakeWait{5000};
constexpr milliseconds kFinishWait{1320};
// How long after its last look at the line the writer may still hand a frame
// to the port on a busy machine.
constexpr milliseconds kLookToHand{20};

const std::vector<int> kBitRates = {9600, 19200, 57600, 115200};

Seconds line_time(double bytes, int bit_rate) { return Seconds(bytes * 10 / bit_rate); }

// How a controller on a line at some bit rate behaves.
struct Bootloader {
    const char* name;
    int type;
    // Changes to the line's usual controller, or none.
    std::function<void(BootloaderStandin::Line&)> line;
    std::function<void(BootloaderStandin&)> behave;
    // What the controller adds to each download beyond the line, its flash
    // writes and its erase: late answers, or the writer's wait for an answer
    // it never gives.
    milliseconds adds{0};
    // Its first data packet is answered this much later than the others
    // (the download of an empty image has none).
    milliseconds first_packet_late{0};
    // The only configured rate it is tried at; 0: every rate.
    int only_at = 0;
};

void deaf_while_writing(BootloaderStandin::Line& l)
{
    l.flash_write = milliseconds(400);
    l.busy = Busy::Deaf;
}

// A controller that answers each packet as soon as its last byte is in and
// writes it into flash after, taking in what comes meanwhile, on a line
// `permille` per thousand faster than the configured rate (slower when
// negative), as the divisor of a real UART leaves it.
std::function<void(BootloaderStandin::Line&)> answering_at_once(int permille)
{
    return [permille](BootloaderStandin::Line& l) {
        l.bit_rate = static_cast<int>(static_cast<long long>(l.bit_rate) * (1000 + permille) / 1000);
        l.answers_at_once = true;
        l.busy = Busy::Holds;
    };
}

// A controller that writes each packet for `write`, deaf, before it
// answers, on a line 5 % slower than the configured rate.
std::function<void(BootloaderStandin::Line&)> deaf_on_a_line_5pct_slow(milliseconds write)
{
    return [write](BootloaderStandin::Line& l) {
        l.bit_rate = l.bit_rate * 95 / 100;
        l.flash_write = write;
        l.busy = Busy::Deaf;
    };
}

// The line of `bootloader` configured at `bit_rate`; its own rate may be
// off that one.
BootloaderStandin::Line line_of(int bit_rate, const Bootloader& bootloader)
{
    BootloaderStandin::Line line = BootloaderStandin::serial_line(bit_rate);
    if (bootloader.line)
        bootloader.line(line);
    return line;
}

// The least a download of `size` bytes can take from its handshake's
// arrival to its end, on the line's own rate: the line time of every frame
// and answer, every flash write before an answer and the erase, the pause
// after each full packet (a packet's line time and flash write run during
// it), and what the controller adds. A controller that answers at once
// writes a full packet during the pause, and the short last one while the
// finish frame waits.
Seconds floor_of(std::size_t size, int bit_rate, const Bootloader& bootloader)
{
    const BootloaderStandin::Line line = line_of(bit_rate, bootloader);
    const Seconds packet = line_time(2054 + 2, line.bit_rate) +
                           (line.answers_at_once ? milliseconds(0) : line.flash_write);
    const std::size_t full = size / 2048;
    const bool short_last = size % 2048 != 0;
    Seconds floor = line_time(3 * (2 + 2), line.bit_rate) + line.erase + bootloader.adds;
    for (std::size_t i = 0; i < full + (short_last ? 1 : 0); ++i) {
        const Seconds late = i == 0 ? Seconds(bootloader.first_packet_late) : Seconds(0);
        if (i < full)
            floor += std::max<Seconds>(kFlashPause, packet + late);
        else
            floor += packet + late + (line.answers_at_once ? line.flash_write : milliseconds(0));
    }
    return floor;
}

// The camera's two controller lines at `bit_rate`, named in the device
// configuration; the one the download of `bootloader.type` uses behaves as
// `bootloader` says.
class Lines {
public:
    Lines(int bit_rate, const Bootloader& bootloader)
        : bootloader_(bootloader), line_(line_of(bit_rate, bootloader)), mcu_(line_), lens_(line_)
    {
        write_device_config(mcu_.device(), lens_.device(), bit_rate);
        if (bootloader_.first_packet_late.count() > 0)
            controller().answer(Frame::Data, 0, {kAckBytes, static_cast<int>(bootloader_.first_packet_late.count())});
        if (bootloader_.behave)
            bootloader_.behave(controller());
    }

    BootloaderStandin& controller() { return bootloader_.type == FILE_TYPE_AF ? lens_ : mcu_; }
    BootloaderStandin& mcu() { return mcu_; }
    BootloaderStandin& lens() { return lens_; }

    // The frames of the `download`th download (a try) of `image`, in flash
    // packets from 0x08000800 filled with FF, none of them too soon after
    // the one before nor, unless the controller takes in what comes
    // meanwhile, while it was writing, and nothing lost.
    void expect_download(const std::string& image, int download = 0)
    {
        BootloaderStandin& line = controller();
        const std::size_t packets = (image.size() + 2047) / 2048;
        std::vector<Frame> kinds;
        if (bootloader_.type == FILE_TYPE_AF)
            kinds.push_back(Frame::LensRequest);
        kinds.insert(kinds.end(), {Frame::Handshake, Frame::Start});
        kinds.insert(kinds.end(), packets, Frame::Data);
        kinds.push_back(Frame::Finish);
        std::vector<BootloaderStandin::Received> frames;
        for (int k = 0; k < 1000 && frames.size() < kinds.size(); ++k) {
            frames = line.received_in(download);
            if (frames.size() < kinds.size())
                std::this_thread::sleep_for(milliseconds(10));
        }
        std::vector<Frame> got;
        for (const auto& f : frames)
            got.push_back(f.kind);
        ASSERT_EQ(got, kinds);
        EXPECT_EQ(line.lost(), 0);

        std::uint32_t address = 0x08000800;
        for (const auto& f : frames) {
            if (line_.busy != Busy::Holds) {
                EXPECT_FALSE(f.while_busy) << to_string(f.kind);
            }
            if (f.kind != Frame::Data)
                continue;
            EXPECT_EQ(f.address, address);
            EXPECT_TRUE(f.sum_ok);
            EXPECT_FALSE(f.too_soon);
            address += 2048;
        }
        const std::string sent = data_of(frames);
        ASSERT_EQ(sent.size(), packets * 2048);
        EXPECT_TRUE(sent.compare(0, image.size(), image) == 0);
        EXPECT_EQ(sent.substr(image.size()), std::string(sent.size() - image.size(), '\xFF'));
    }

    // From the arrival of the `download`th download's handshake until now.
    // The lens controller's request is left out: the wait for its answer
    // goes on for a fixed number of reading attempts, however soon the
    // answer comes, and takes as long as the machine needs for them.
    Seconds since_handshake(int download = 0)
    {
        for (const auto& f : controller().received_in(download))
            if (f.kind == Frame::Handshake)
                return Clock::now() - f.at;
        return Seconds(0);
    }

private:
    const Bootloader& bootloader_;
    const BootloaderStandin::Line line_;
    BootloaderStandin mcu_;
    BootloaderStandin lens_;
};

// A success takes no more than this times its floor: a writer that waits out
// a whole bound where an answer has come does not.
constexpr double kSlowestSuccess = 1.25;

// Controllers that the download must upgrade at the first try, at every
// rate and image size.
//
// Some outcomes only the time an answer takes decides, since nothing else
// tells a slow controller from a silent one: the start frame answered 1.5 s
// late, or after an erase of 2 s, comes within the 5 s left for an erase;
// the lens controller's handshake answered 1.5 s late comes within the room
// its handshake gets, so it is never taken for a packet's answer.
const std::vector<Bootloader>& sound_bootloaders()
{
    static const std::vector<Bootloader> all = {
        {"prompt", FILE_TYPE_MCU, {}, {}},
        // An erase on the start frame.
        {"late_start_answer", FILE_TYPE_MCU, {},
         [](BootloaderStandin& b) { b.answer(Frame::Start, {kAckBytes, 700}); }, milliseconds(700)},
        {"slow_flash_write", FILE_TYPE_MCU, [](BootloaderStandin::Line& l) { l.flash_write = milliseconds(600); },
         {}},
        // Loses what arrives while it writes: at 115200 the next packet
        // would come during the write if the writer kept only its pause.
        {"deaf_while_writing", FILE_TYPE_MCU, deaf_while_writing, {}},
        // Past the bound the start frame once had: its late answer must not
        // be taken for the first packet's.
        {"start_answered_late_deaf_while_writing", FILE_TYPE_MCU, deaf_while_writing,
         [](BootloaderStandin& b) { b.answer(Frame::Start, {kAckBytes, 1500}); }, milliseconds(1500)},
        {"slow_erase", FILE_TYPE_MCU, [](BootloaderStandin::Line& l) { l.erase = milliseconds(2000); }, {}},
        // A slow flash write near the bound of a packet's answer: a shorter
        // bound fails the download.
        {"first_packet_answered_1200ms_after_it_crossed", FILE_TYPE_MCU, {}, {}, milliseconds(0),
         milliseconds(1200) - BootloaderStandin::serial_line().flash_write},
        // Lines off their nominal rate, to controllers that answer as soon
        // as a frame is in: up to 5 % fast, the answer may come sooner than
        // the line time at the configured rate.
        {"answers_at_once_line_3pct_fast", FILE_TYPE_MCU, answering_at_once(30), {}},
        {"answers_at_once_line_4_5pct_fast", FILE_TYPE_MCU, answering_at_once(45), {}},
        {"answers_at_once_line_3pct_slow", FILE_TYPE_MCU, answering_at_once(-30), {}},
        // A packet takes 5 % longer to cross a line 5 % slow: the answer's
        // bound must count that, or the room left for the write shrinks.
        // At 9600 a write of 1.25 s leaves its answer 70 ms within the
        // bound, and past the bound of the line time at the configured rate.
        {"writes_1200ms_deaf_line_5pct_slow", FILE_TYPE_MCU, deaf_on_a_line_5pct_slow(milliseconds(1200)), {}},
        {"writes_1250ms_deaf_line_5pct_slow", FILE_TYPE_MCU, deaf_on_a_line_5pct_slow(milliseconds(1250)), {},
         milliseconds(0), milliseconds(0), 9600},
        {"silent_finish", FILE_TYPE_MCU, {}, [](BootloaderStandin& b) { b.silent(Frame::Finish); }, kFinishWait},
        {"lens_prompt", FILE_TYPE_AF, {}, {}},
        {"lens_handshake_unanswered", FILE_TYPE_AF, {}, [](BootloaderStandin& b) { b.silent(Frame::Handshake); },
         kLensHandshakeWait},
        {"lens_handshake_answered_late_deaf_while_writing", FILE_TYPE_AF, deaf_while_writing,
         [](BootloaderStandin& b) { b.answer(Frame::Handshake, {kAckBytes, 1500}); }, milliseconds(1500)},
        {"lens_answers_at_once_line_3pct_fast", FILE_TYPE_AF, answering_at_once(30), {}, milliseconds(0),
         milliseconds(0), 115200},
    };
    return all;
}

// The image sizes of the table; 32 packets take over a minute at the slow
// rates.
std::vector<std::size_t> image_sizes(int bit_rate)
{
    std::vector<std::size_t> sizes = {0, 1, 2048, 2049};
    if (bit_rate >= 57600)
        sizes.push_back(65536);
    return sizes;
}

// A row of a table: one case at one bit rate, a ctest entry of its own.
// The entries wait on the line, not on the processor, and run side by side.
template <typename Case>
struct AtRate {
    int bit_rate;
    const Case* what;
};

const char* name_of(const Bootloader& b) { return b.name; }
int only_at(const Bootloader& b) { return b.only_at; }

template <typename Case>
void PrintTo(const AtRate<Case>& row, std::ostream* out)
{
    *out << row.bit_rate << " " << name_of(*row.what);
}

template <typename Case>
std::vector<AtRate<Case>> at_every_rate(const std::vector<Case>& cases)
{
    std::vector<AtRate<Case>> rows;
    for (int rate : kBitRates)
        for (const Case& c : cases)
            if (only_at(c) == 0 || only_at(c) == rate)
                rows.push_back({rate, &c});
    return rows;
}

template <typename Case>
std::string row_name(const ::testing::TestParamInfo<AtRate<Case>>& info)
{
    return "at" + std::to_string(info.param.bit_rate) + "_" + name_of(*info.param.what);
}

// For each controller, the image sizes in turn.
class ImageDownload : public ::testing::TestWithParam<AtRate<Bootloader>> {};

}  // namespace

TEST_P(ImageDownload, SucceedsAtTheFirstTryForEveryImageSize)
{
    const int bit_rate = GetParam().bit_rate;
    const Bootloader& bootloader = *GetParam().what;
    Seconds took{0};
    Seconds floor{0};
    for (std::size_t size : image_sizes(bit_rate)) {
        SCOPED_TRACE("image of " + std::to_string(size) + " bytes");
        Lines lines(bit_rate, bootloader);
        const std::string image = noise(size, static_cast<std::uint32_t>(size + 11));
        write_image(image);
        LogWatch log;
        EXPECT_EQ(mcu_upgrade_sub(false, bootloader.type), 0) << log.text();
        took += lines.since_handshake();
        floor += floor_of(size, bit_rate, bootloader);
        EXPECT_EQ(g_mcu_upgrade_status.load(), MCU_UPGRADE_FINISH);
        EXPECT_FALSE(log.contains("fail")) << log.text();
        lines.expect_download(image);
        EXPECT_EQ(log.contains("no answer to the finish frame"), std::string(bootloader.name) == "silent_finish");
        EXPECT_FALSE(log.contains("to no frame")) << log.text();
        EXPECT_EQ(lines.mcu().count(Frame::Reboot), 0);
    }
    // Summed over the sizes, so that the scheduling of a few short frames
    // does not weigh on its own.
    EXPECT_LE(took.count(), kSlowestSuccess * floor.count()) << "floor " << floor.count() << " s";
}

// The test scripts run every "LineTable/..." entry many at a time, apart
// from the rest: they mostly wait on the line.
INSTANTIATE_TEST_SUITE_P(LineTable, ImageDownload, ::testing::ValuesIn(at_every_rate(sound_bootloaders())),
                         row_name<Bootloader>);

namespace {

// Controllers whose download must fail, and how one try ends on them: the
// message and the frames on the line. The image is two full packets and a
// short one.
struct Failure {
    Bootloader bootloader;
    const char* message;
    std::vector<Frame> frames;
    // On a line where a packet and its flash write outlast the pause, the
    // frames that may be on the line instead, when they differ: which of the
    // two the line carries there only the scheduling of the writer decides,
    // not the outcome.
    std::vector<Frame> slow_line_frames = {};
    // On any line, the frames that may be on the line instead, when they
    // differ: whether the writer reads the pair that fails the try before
    // its next frame goes out or after only its scheduling decides.
    std::vector<Frame> or_frames = {};
    // A stray pair ends the try: no frame goes out once it has been read.
    bool ends_on_stray = false;
    // The controller loses a frame while it writes: on a slow line the bytes
    // of it that come after the write are recorded as frames of no kind (or
    // as whatever kind they happen to spell); only the first frames count.
    bool loses_a_frame = false;
};

const std::vector<Frame> kUpToSecondPacket = {Frame::Handshake, Frame::Start, Frame::Data, Frame::Data};
const std::vector<Frame> kAllPackets = {Frame::Handshake, Frame::Start, Frame::Data, Frame::Data, Frame::Data};
const std::vector<Frame> kUpToStart = {Frame::Handshake, Frame::Start};

const std::vector<Failure>& failures()
{
    static const std::vector<Failure> all = {
        {{"silent_handshake", FILE_TYPE_MCU, {}, [](BootloaderStandin& b) { b.silent(Frame::Handshake); }},
         "start fail! 0 2", {Frame::Handshake}},
        // No data goes out before the start frame is answered.
        {{"start_never_answered", FILE_TYPE_MCU, {}, [](BootloaderStandin& b) { b.silent(Frame::Start); }},
         "start fail!", kUpToStart},
        // Only the time decides: an erase of 6 s outlasts the 5 s the start
        // frame's answer is given.
        {{"slow_erase_past_the_start_bound", FILE_TYPE_MCU,
          [](BootloaderStandin::Line& l) { l.erase = milliseconds(6000); }, {}},
         "start fail!", kUpToStart},
        {{"silent_from_the_first_packet", FILE_TYPE_MCU, {}, [](BootloaderStandin& b) { b.silent(Frame::Data); }},
         "downloading fail! send_len 2054 0 0", {Frame::Handshake, Frame::Start, Frame::Data}},
        {{"silent_after_the_first_packet", FILE_TYPE_MCU, {},
          [](BootloaderStandin& b) { b.stop_after(Frame::Data, 0); }},
         "downloading fail! send_len 2054 0 0", kUpToSecondPacket},
        // The last, short packet is still owed its answer at the finish.
        {{"silent_before_the_last_packet", FILE_TYPE_MCU, {},
          [](BootloaderStandin& b) { b.stop_after(Frame::Data, 1); }},
         "downloading fail! send_len 2054 0 0", kAllPackets},
        {{"lens_silent_after_the_first_packet", FILE_TYPE_AF, {},
          [](BootloaderStandin& b) { b.stop_after(Frame::Data, 0); }},
         "downloading fail! send_len 2054 0 0",
         {Frame::LensRequest, Frame::Handshake, Frame::Start, Frame::Data, Frame::Data}},
        {{"packet_answered_wrongly", FILE_TYPE_MCU, {},
          [](BootloaderStandin& b) { b.answer(Frame::Data, 1, {"\x90\x60", 0}); }},
         "downloading fail! send_len 2054 90 60", kUpToSecondPacket},
        // A wrong answer still fails the try when it comes late.
        {{"packet_answered_wrongly_and_late", FILE_TYPE_MCU, {},
          [](BootloaderStandin& b) { b.answer(Frame::Data, 0, {"\x90\x60", 900}); }},
         "downloading fail! send_len 2054 90 60", {Frame::Handshake, Frame::Start, Frame::Data}},
        // A wrong pair fails the try also when no frame is owed an answer:
        // 50 ms after the first packet's answer it comes during the pause.
        // Where the line outlasts the pause, the writer sends the second
        // packet as soon as the first is answered, so the stray comes after
        // it has gone out, unless the writer was kept from running for
        // those 50 ms (a loaded machine): then the second packet never
        // goes.
        {{"stray_wrong_pair_between_packets", FILE_TYPE_MCU, {},
          [](BootloaderStandin& b) { b.answer(Frame::Data, 0, {kAckBytes, 0, "\x90\x60", 50}); }},
         "downloading fail! send_len 2054 90 60", {Frame::Handshake, Frame::Start, Frame::Data}, kUpToSecondPacket,
         {}, true},
        // So does a CC DD that no frame can own: one that comes while no
        // frame is owed an answer, or sooner than the owed frame could be
        // answered. Which frame the controller answered, and whether it
        // took the frames since, the writer cannot tell.
        {{"stray_ack_between_packets", FILE_TYPE_MCU, {},
          [](BootloaderStandin& b) { b.answer(Frame::Data, 0, {kAckBytes, 0, kAckBytes, 50}); }},
         "downloading fail! send_len 2054 cc dd", {Frame::Handshake, Frame::Start, Frame::Data}, kUpToSecondPacket,
         {}, true},
        // The second answer to the handshake comes before the start frame
        // goes out, or sooner than it could be answered.
        {{"answers_twice", FILE_TYPE_MCU, [](BootloaderStandin::Line& l) { l.answers_twice = true; }, {}},
         "start fail!", {Frame::Handshake}, {}, kUpToStart},
        {{"answers_twice_deaf_while_writing", FILE_TYPE_MCU,
          [](BootloaderStandin::Line& l) {
              deaf_while_writing(l);
              l.answers_twice = true;
          },
          {}},
         "start fail!", {Frame::Handshake}, {}, kUpToStart},
        // It answers each packet at once, is deaf for 400 ms while it writes
        // and repeats its answer 300 ms after the first: the second packet
        // is lost while it writes, and the repeat comes sooner than that
        // packet could be answered (or during the pause, before it goes
        // out). Never a success over a damaged image.
        {{"repeats_its_answer_300ms_later_deaf_while_writing", FILE_TYPE_MCU,
          [](BootloaderStandin::Line& l) {
              answering_at_once(0)(l);
              deaf_while_writing(l);
          },
          [](BootloaderStandin& b) { b.answer(Frame::Data, {kAckBytes, 0, kAckBytes, 300}); }},
         "downloading fail! send_len 2054 cc dd", {Frame::Handshake, Frame::Start, Frame::Data}, {}, {}, true, true},
        {{"start_answered_wrongly", FILE_TYPE_MCU, {},
          [](BootloaderStandin& b) { b.answer(Frame::Start, {"\x90\x60", 300}); }},
         "start fail!", kUpToStart},
        {{"finish_answered_wrongly", FILE_TYPE_MCU, {},
          [](BootloaderStandin& b) { b.answer(Frame::Finish, {"\x90\x60", 0}); }},
         "downloaded fail!", {Frame::Handshake, Frame::Start, Frame::Data, Frame::Data, Frame::Data, Frame::Finish}},
    };
    return all;
}

const char* name_of(const Failure& f) { return f.bootloader.name; }
int only_at(const Failure& f) { return f.bootloader.only_at; }

class FailedDownload : public ::testing::TestWithParam<AtRate<Failure>> {};

}  // namespace

TEST_P(FailedDownload, FailsTheTry)
{
    const int bit_rate = GetParam().bit_rate;
    const Failure& c = *GetParam().what;
    Lines lines(bit_rate, c.bootloader);
    write_image(noise(2 * 2048 + 100, 12));
    LogWatch log;
    EXPECT_EQ(mcu_upgrade_sub(true, c.bootloader.type), -1);
    EXPECT_EQ(g_mcu_upgrade_status.load(), MCU_UPGRADE_FAIL);
    EXPECT_EQ(occurrences(log.text(), c.message), 1u) << log.text();
    // A CC DD that no frame can own is named at error level.
    const bool unowned = std::string(c.message).find("cc dd") != std::string::npos ||
                         (c.bootloader.line && line_of(bit_rate, c.bootloader).answers_twice);
    EXPECT_EQ(log.contains("answer cc dd to no frame"), unowned) << log.text();
    if (unowned) {
        EXPECT_NE(line_of_log(log.text(), "answer cc dd to no frame").find("[error]"), std::string::npos)
            << log.text();
    }
    const BootloaderStandin::Line line = line_of(bit_rate, c.bootloader);
    const bool slow_line = line_time(2054 + 2, bit_rate) + line.flash_write > kFlashPause;
    BootloaderStandin& controller = lines.controller();
    ASSERT_TRUE(controller.wait_for_frames(c.frames.size()));
    const std::vector<Frame>& other =
        slow_line && !c.slow_line_frames.empty() ? c.slow_line_frames : c.or_frames;
    if (c.loses_a_frame) {
        // The stand-in counts a lost byte once it has crossed the line.
        for (int k = 0; k < 500 && controller.lost() == 0; ++k)
            std::this_thread::sleep_for(milliseconds(10));
        const std::vector<Frame> kinds = controller.kinds();
        ASSERT_GE(kinds.size(), c.frames.size());
        EXPECT_EQ(std::vector<Frame>(kinds.begin(), kinds.begin() + static_cast<std::ptrdiff_t>(c.frames.size())),
                  c.frames);
        EXPECT_EQ(controller.count(Frame::Data), std::count(c.frames.begin(), c.frames.end(), Frame::Data));
        EXPECT_GT(controller.lost(), 0);
    } else if (!other.empty()) {
        // Either list may be on the line: give the longer one the time to
        // cross it (the try is over, so its frames have all been handed to
        // the line), then take whichever came.
        controller.wait_for_frames(std::max(other.size(), c.frames.size()),
                                   std::chrono::duration_cast<milliseconds>(line_time(2054, bit_rate)) +
                                       milliseconds(3000));
        const std::vector<Frame> kinds = controller.kinds();
        EXPECT_TRUE(kinds == c.frames || kinds == other) << ::testing::PrintToString(kinds);
    } else {
        EXPECT_EQ(controller.kinds(), c.frames);
    }
    if (c.ends_on_stray) {
        // A frame may still reach the line a little after the stray has
        // crossed it: the writer may have looked at the line just before
        // the stray came and handed its frame just after. None may come
        // later than that.
        const auto sent = controller.sent();
        const auto stray = std::find_if(sent.begin(), sent.end(), [](const auto& p) { return p.stray; });
        ASSERT_NE(stray, sent.end());
        for (const auto& f : controller.received()) {
            EXPECT_LT(f.handed, stray->at + kLookToHand)
                << to_string(f.kind) << " handed "
                << std::chrono::duration_cast<milliseconds>(f.handed - stray->at).count()
                << " ms after the stray crossed";
        }
    }
    EXPECT_FALSE(log.contains("ready to reboot."));
    EXPECT_TRUE(standin_calls_of("reboot").empty());
}

INSTANTIATE_TEST_SUITE_P(LineTable, FailedDownload, ::testing::ValuesIn(at_every_rate(failures())),
                         row_name<Failure>);

namespace {

// Controllers that spoil one try of a download, once: the try fails, and
// nothing it set off on the line (the answer to a packet still crossing
// when it failed, a late answer) reaches the next try, which downloads the
// image whole. The image is two full packets and a short one, sixteen full
// ones at the fast rates (see SucceedsAtTheSecondTry).
const std::vector<Bootloader>& spoiling_one_try()
{
    static const std::vector<Bootloader> all = {
        // Where the line outlasts the pause, the stray comes while the
        // second packet crosses the line; elsewhere during the pause.
        {"stray_ack_50ms_after_packet_1_answer", FILE_TYPE_MCU, {},
         [](BootloaderStandin& b) { b.answer(Frame::Data, 0, {kAckBytes, 0, kAckBytes, 50}); }},
        {"stray_ack_300ms_after_packet_1_answer", FILE_TYPE_MCU, {},
         [](BootloaderStandin& b) { b.answer(Frame::Data, 0, {kAckBytes, 0, kAckBytes, 300}); }},
        // Past its bound: the try fails, and the answer comes during the
        // line's settling.
        {"packet_1_answered_2500ms_late", FILE_TYPE_MCU, {}, {}, milliseconds(0), milliseconds(2500)},
        // The stray fails the try while the second packet crosses, and that
        // packet's answer comes within its bound, but more than an answer
        // room after the failure: the line settles until the owed answer's
        // room past its bound, not only until it has been quiet that long.
        {"stray_while_packet_2_crosses_which_is_answered_1200ms_late", FILE_TYPE_MCU, {},
         [](BootloaderStandin& b) {
             b.answer(Frame::Data, 0, {kAckBytes, 0, kAckBytes, 50});
             b.answer(Frame::Data, 1, {kAckBytes, 1200});
         },
         milliseconds(0), milliseconds(0), 9600},
    };
    return all;
}

class DownloadSpoiltOnce : public ::testing::TestWithParam<AtRate<Bootloader>> {};

}  // namespace

TEST_P(DownloadSpoiltOnce, SucceedsAtTheSecondTry)
{
    const int bit_rate = GetParam().bit_rate;
    const Bootloader& bootloader = *GetParam().what;
    Lines lines(bit_rate, bootloader);
    // At the fast rates three packets cross in about a second, and a few
    // frames handed late on a busy machine would weigh on the time check
    // on their own; more packets there make it weigh the download.
    const std::size_t full_packets = bit_rate >= 57600 ? 16 : 2;
    const std::string image = noise(full_packets * 2048 + 100, 18);
    write_image(image);
    LogWatch log;
    EXPECT_EQ(mcu_upgrade(false, bootloader.type), 0);
    const Seconds second_try = lines.since_handshake(1);
    EXPECT_EQ(g_mcu_upgrade_status.load(), MCU_UPGRADE_FINISH);
    const std::string text = log.text();
    EXPECT_EQ(occurrences(text, "mcu upgrade failed retry!!"), 1u) << text;
    EXPECT_EQ(occurrences(text, "mcu upgrade success!!"), 1u) << text;
    EXPECT_EQ(occurrences(text, "line quiet before the next try"), 1u) << text;
    // The second try goes as on a controller that never spoilt one.
    const auto retry = text.find("mcu upgrade failed retry!!");
    const std::string after_retry = retry == std::string::npos ? std::string() : text.substr(retry);
    EXPECT_EQ(after_retry.find("fail!"), std::string::npos) << text;
    EXPECT_EQ(after_retry.find("to no frame"), std::string::npos) << text;

    BootloaderStandin& controller = lines.controller();
    const auto first = controller.received_in(0);
    ASSERT_GE(first.size(), 4u);
    EXPECT_EQ(first[0].kind, Frame::Handshake);
    EXPECT_EQ(first[1].kind, Frame::Start);
    EXPECT_EQ(first[2].kind, Frame::Data);
    EXPECT_EQ(first.back().kind, Frame::Reboot);
    lines.expect_download(image, 1);
    EXPECT_TRUE(controller.received_in(2).empty());
    EXPECT_EQ(controller.count(Frame::Reboot), 1);

    const Bootloader plain = {bootloader.name, bootloader.type, bootloader.line, {}};
    const Seconds floor = floor_of(image.size(), bit_rate, plain);
    EXPECT_LE(second_try.count(), kSlowestSuccess * floor.count()) << "floor " << floor.count() << " s";
}

INSTANTIATE_TEST_SUITE_P(LineTable, DownloadSpoiltOnce, ::testing::ValuesIn(at_every_rate(spoiling_one_try())),
                         row_name<Bootloader>);

namespace {

const Bootloader kPrompt = {"prompt", FILE_TYPE_MCU, {}, {}};

// A configured bit rate the port cannot set leaves the line at the speed it
// ran at before, here 9600 bit/s: the download times its answers as at 9600.
struct UnsettableRate {
    const char* name;
    int configured;
    // The controller stops answering after the first packet: the try fails
    // within the bounds of a 9600 line, not within hours.
    bool falls_silent;
};

const std::vector<UnsettableRate> kUnsettableRates = {
    {"rate_1_controller_falls_silent", 1, true},
    {"rate_250000_on_a_9600_line", 250000, false},
};

void PrintTo(const UnsettableRate& row, std::ostream* out) { *out << row.name; }

class UnsettableRateDownload : public ::testing::TestWithParam<UnsettableRate> {};

}  // namespace

TEST_P(UnsettableRateDownload, IsTimedAsOnTheSlowestLine)
{
    const UnsettableRate& c = GetParam();
    Lines lines(9600, kPrompt);
    write_device_config(lines.mcu().device(), lines.lens().device(), c.configured);
    if (c.falls_silent)
        lines.mcu().stop_after(Frame::Data, 0);
    const std::string image = noise(2 * 2048 + 100, 16);
    write_image(image);
    LogWatch log;
    const auto begin = Clock::now();
    EXPECT_EQ(mcu_upgrade_sub(false, FILE_TYPE_MCU), c.falls_silent ? -1 : 0) << log.text();
    const Seconds took = Clock::now() - begin;
    const Seconds downloading = lines.since_handshake();
    EXPECT_TRUE(log.contains("bit rate " + std::to_string(c.configured) + " cannot be set")) << log.text();
    if (c.falls_silent) {
        EXPECT_EQ(occurrences(log.text(), "downloading fail! send_len 2054 0 0"), 1u) << log.text();
        // Two packets and the second one's bound at 9600 bit/s.
        EXPECT_LT(took.count(), 20.0);
        return;
    }
    EXPECT_FALSE(log.contains("fail")) << log.text();
    lines.expect_download(image);
    EXPECT_LE(downloading.count(), kSlowestSuccess * floor_of(image.size(), 9600, kPrompt).count());
}

INSTANTIATE_TEST_SUITE_P(LineTable, UnsettableRateDownload, ::testing::ValuesIn(kUnsettableRates),
                         [](const ::testing::TestParamInfo<UnsettableRate>& info) { return info.param.name; });

TEST(At115200, AControllerThatFallsSilentIsRestartedAndTriedFiveTimes)
{
    Lines lines(115200, kPrompt);
    BootloaderStandin& mcu = lines.mcu();
    mcu.stop_after(Frame::Data, 0);
    write_image(noise(2 * 2048 + 100, 12));
    LogWatch log;
    EXPECT_EQ(mcu_upgrade(true, FILE_TYPE_MCU), 0);
    EXPECT_EQ(g_mcu_upgrade_status.load(), MCU_UPGRADE_FAIL);
    const std::string text = log.text();
    EXPECT_EQ(occurrences(text, "downloading fail! send_len 2054 0 0"), 5u) << text;
    EXPECT_EQ(occurrences(text, "mcu upgrade failed retry!!  ret=-1"), 5u);
    EXPECT_FALSE(log.contains("mcu upgrade success!!"));

    // Every try sends its frames, and the microcontroller is restarted
    // after each.
    std::vector<Frame> expected;
    for (int attempt = 0; attempt < 5; ++attempt) {
        expected.insert(expected.end(), kUpToSecondPacket.begin(), kUpToSecondPacket.end());
        expected.push_back(Frame::Reboot);
    }
    ASSERT_TRUE(mcu.wait_for(Frame::Reboot, 5));
    EXPECT_EQ(mcu.kinds(), expected);
    EXPECT_TRUE(standin_calls_of("reboot").empty());
}

TEST(At115200, AnswersLeftOnTheLineDoNotCountForTheNextTry)
{
    // The first try's handshake goes unanswered; the restarted controller
    // then sends a stray CC DD while no try has the line open. The second
    // try's handshake goes unanswered too, and the stray must not stand in
    // for its answer; the third try gets answers to everything.
    Lines lines(115200, kPrompt);
    BootloaderStandin& mcu = lines.mcu();
    mcu.silent(Frame::Handshake);
    mcu.answer(Frame::Handshake, 2, {kAckBytes, 0});
    mcu.answer(Frame::Reboot, 0, {kAckBytes, 0});
    write_image(noise(100, 13));
    LogWatch log;
    EXPECT_EQ(mcu_upgrade(false, FILE_TYPE_MCU), 0);
    EXPECT_EQ(g_mcu_upgrade_status.load(), MCU_UPGRADE_FINISH);
    EXPECT_EQ(occurrences(log.text(), "start fail! 0 2"), 2u) << log.text();
    ASSERT_TRUE(mcu.wait_for(Frame::Finish, 1));
    EXPECT_EQ(mcu.kinds(), (std::vector<Frame>{Frame::Handshake, Frame::Reboot, Frame::Handshake, Frame::Reboot,
                                               Frame::Handshake, Frame::Start, Frame::Data, Frame::Finish}));
}

TEST(At115200, PacketsKeepTheirPauseWhenAnswersComeAtOnce)
{
    // The controller answers long before the pause is over: the pace is
    // still one packet per 320 ms (the stand-in refuses a packet that comes
    // much sooner after the one before).
    Lines lines(115200, kPrompt);
    write_image(noise(4 * 2048, 14));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(mcu_upgrade_sub(false, FILE_TYPE_MCU), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 4 * kFlashPause);
    ASSERT_TRUE(lines.mcu().wait_for(Frame::Finish, 1));
    for (const auto& f : lines.mcu().received())
        EXPECT_FALSE(f.too_soon);
}

TEST(At9600, AControllerThatNeverFallsQuietHoldsAFailedTryOnlySoLong)
{
    // It answers the handshake with 30 s of chatter: the first pair fails
    // the try, and the line never falls quiet while the try lets it settle.
    // The try ends 10 s after the line would have settled, not with the
    // chatter.
    Lines lines(9600, kPrompt);
    lines.mcu().answer(Frame::Handshake, {std::string(30 * 960, '\x41'), 0});
    write_image(noise(100, 19));
    LogWatch log;
    const auto begin = Clock::now();
    EXPECT_EQ(mcu_upgrade_sub(false, FILE_TYPE_MCU), -1);
    const Seconds took = Clock::now() - begin;
    EXPECT_TRUE(log.contains("start fail! 2 2")) << log.text();
    EXPECT_TRUE(log.contains("line not quiet before the next try")) << log.text();
    EXPECT_GE(took.count(), 11.0);
    EXPECT_LT(took.count(), 20.0);
}

TEST(At9600, ALensHandshakeAnswerAfterTheStartFrameFailsTheTry)
{
    // The handshake's answer comes half a second after the download has
    // given up waiting for it and moved on: the start frame is out, and the
    // first packet still crosses the line, too soon for the pair to be that
    // packet's answer. The handshake no longer takes it once the start frame
    // has gone out, so no frame can own it: the try fails, and no second
    // packet goes out.
    const Bootloader lens = {"lens", FILE_TYPE_AF, deaf_while_writing, {}};
    Lines lines(9600, lens);
    lines.lens().answer(Frame::Handshake, {kAckBytes, static_cast<int>(kLensHandshakeWait.count()) + 500});
    write_image(noise(2 * 2048 + 100, 17));
    LogWatch log;
    EXPECT_EQ(mcu_upgrade_sub(false, FILE_TYPE_AF), -1) << log.text();
    EXPECT_EQ(g_mcu_upgrade_status.load(), MCU_UPGRADE_FAIL);
    const std::string text = log.text();
    EXPECT_TRUE(log.contains("lens controller handshake unanswered")) << text;
    EXPECT_FALSE(log.contains("lens controller handshake answered late")) << text;
    EXPECT_NE(line_of_log(text, "answer cc dd to no frame").find("[error]"), std::string::npos) << text;
    EXPECT_EQ(occurrences(text, "downloading fail! send_len 2054 cc dd"), 1u) << text;
    const std::vector<Frame> frames = {Frame::LensRequest, Frame::Handshake, Frame::Start, Frame::Data};
    ASSERT_TRUE(lines.lens().wait_for_frames(frames.size()));
    EXPECT_EQ(lines.lens().kinds(), frames);
}
