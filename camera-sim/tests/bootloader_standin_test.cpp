// The bootloader stand-in at a line's speed, seen from the writer's end of
// the line: the pty's slave, written and read directly.

#include "bootloader_standin.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using camera_testing::BootloaderStandin;
using Frame = BootloaderStandin::Frame;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

const std::string kAck("\xCC\xDD", 2);
const std::string kRefused(2, '\0');

std::string packet(std::uint32_t address)
{
    std::string bytes(2054, '\xFF');
    bytes[0] = 0x31;
    for (int i = 0; i < 4; ++i)
        bytes[1 + i] = static_cast<char>(address >> (24 - 8 * i));
    unsigned sum = 0;
    for (std::size_t i = 1; i < 2053; ++i)
        sum += static_cast<unsigned char>(bytes[i]);
    bytes[2053] = static_cast<char>(sum);
    return bytes;
}

// The daemon's end of the line.
class Writer {
public:
    explicit Writer(const std::string& device) : fd_(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~Writer() { ::close(fd_); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void send(const std::string& bytes) const
    {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // The next `n` bytes, or what came before `limit` ran out.
    std::string answer(std::size_t n = 2, milliseconds limit = milliseconds(5000)) const
    {
        std::string got;
        const auto deadline = clock_type::now() + limit;
        while (got.size() < n && clock_type::now() < deadline) {
            pollfd watch{fd_, POLLIN, 0};
            if (::poll(&watch, 1, 10) <= 0)
                continue;
            char chunk[64];
            const ssize_t r = ::read(fd_, chunk, std::min(sizeof chunk, n - got.size()));
            if (r > 0)
                got.append(chunk, static_cast<std::size_t>(r));
        }
        return got;
    }

private:
    int fd_;
};

long long ms_between(clock_type::time_point from, clock_type::time_point to)
{
    return std::chrono::duration_cast<milliseconds>(to - from).count();
}

}  // namespace

TEST(BootloaderLine, AnswersAPacketOnlyOnceItHasCrossedAndBeenWritten)
{
    BootloaderStandin line(BootloaderStandin::serial_line(115200));
    Writer writer(line.device());
    writer.send("\x5A\xA5");
    EXPECT_EQ(writer.answer(), kAck);

    // 2054 bytes of 10 bits take 178 ms at 115200 bit/s, the flash write
    // 30 ms more.
    const auto sent = clock_type::now();
    writer.send(packet(0x08000800));
    EXPECT_EQ(writer.answer(), kAck);
    EXPECT_GE(ms_between(sent, clock_type::now()), 178 + 30);
    ASSERT_TRUE(line.wait_for(Frame::Data, 1));
    const auto frames = line.received();
    EXPECT_GE(ms_between(sent, frames[1].at), 178);
    EXPECT_GE(ms_between(frames[0].at, frames[1].at), 178);
}

TEST(BootloaderLine, APacketWithinTheFlashPauseIsRefused)
{
    BootloaderStandin line(BootloaderStandin::serial_line(115200));
    Writer writer(line.device());
    writer.send("\x5A\xA5");
    writer.send("\x5A\x01");
    EXPECT_EQ(writer.answer(4), kAck + kAck);

    // The second packet goes out as soon as the first is answered, without
    // the pause the controller needs after a packet.
    writer.send(packet(0x08000800));
    EXPECT_EQ(writer.answer(), kAck);
    writer.send(packet(0x08001000));
    EXPECT_EQ(writer.answer(), kRefused);
    // After the pause, the next one is taken again.
    std::this_thread::sleep_for(milliseconds(320));
    writer.send(packet(0x08001800));
    EXPECT_EQ(writer.answer(), kAck);

    ASSERT_TRUE(line.wait_for(Frame::Data, 3));
    const auto frames = line.received();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_FALSE(frames[2].too_soon);
    EXPECT_TRUE(frames[3].too_soon);
    EXPECT_FALSE(frames[4].too_soon);
    EXPECT_LT(ms_between(frames[2].at, frames[3].at), 250);
    EXPECT_GE(ms_between(frames[3].at, frames[4].at), 250);
}

TEST(BootloaderLine, AControllerThatStopsIsBackForTheNextDownload)
{
    BootloaderStandin line(BootloaderStandin::serial_line(115200));
    line.stop_after(Frame::Start, 0);
    Writer writer(line.device());
    for (int download = 0; download < 2; ++download) {
        SCOPED_TRACE(download);
        writer.send("\x5A\xA5");
        writer.send("\x5A\x01");
        EXPECT_EQ(writer.answer(4), kAck + kAck);
        writer.send("\x5A\x02");
        EXPECT_EQ(writer.answer(2, milliseconds(200)), "");
    }
    ASSERT_TRUE(line.wait_for_frames(6));
    EXPECT_EQ(line.kinds(), (std::vector<Frame>{Frame::Handshake, Frame::Start, Frame::Finish, Frame::Handshake,
                                                Frame::Start, Frame::Finish}));
}

TEST(BootloaderLine, WhatArrivesWhileFlashIsWrittenIsRefusedOrLost)
{
    // As a real controller: while it writes a packet into
    // flash it takes nothing, the finish frame right behind a packet
    // included. One controller refuses such a frame, a deaf one loses it.
    struct Case {
        const char* name;
        BootloaderStandin::Line::Busy busy;
        std::string answers;  // to the packet and then the finish frame
        int lost;
        std::vector<Frame> frames;
    };
    const std::vector<Case> cases = {
        {"refuses", BootloaderStandin::Line::Busy::Refuses, kAck + kRefused, 0,
         {Frame::Handshake, Frame::Data, Frame::Finish, Frame::Finish}},
        {"deaf", BootloaderStandin::Line::Busy::Deaf, kAck, 2, {Frame::Handshake, Frame::Data, Frame::Finish}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = BootloaderStandin::serial_line(115200);
        settings.flash_write = milliseconds(200);
        settings.busy = c.busy;
        BootloaderStandin line(settings);
        Writer writer(line.device());
        writer.send("\x5A\xA5");
        EXPECT_EQ(writer.answer(), kAck);
        writer.send(packet(0x08000800));
        writer.send("\x5A\x02");
        EXPECT_EQ(writer.answer(c.answers.size()), c.answers);
        EXPECT_EQ(writer.answer(2, milliseconds(300)), "");
        // Once the packet is written, the controller listens again.
        writer.send("\x5A\x02");
        EXPECT_EQ(writer.answer(), kAck);

        ASSERT_TRUE(line.wait_for_frames(c.frames.size()));
        EXPECT_EQ(line.kinds(), c.frames);
        EXPECT_EQ(line.lost(), c.lost);
        const auto frames = line.received();
        EXPECT_FALSE(frames[1].while_busy);
        EXPECT_EQ(frames[2].while_busy, c.busy == BootloaderStandin::Line::Busy::Refuses);
        EXPECT_FALSE(frames.back().while_busy);
    }
}

TEST(BootloaderLine, StartFinishAndHandshakeAnswersCanLagOrBeLeftOut)
{
    BootloaderStandin line(BootloaderStandin::serial_line(115200));
    line.answer(Frame::Handshake, {kAck, 400});
    line.answer(Frame::Start, {kAck, 700});
    line.silent(Frame::Finish);
    Writer writer(line.device());
    struct Step {
        const char* frame;
        std::string answer;
        long long at_least_ms;
    };
    for (const Step& step : {Step{"\x5A\xA5", kAck, 400}, Step{"\x5A\x01", kAck, 700}, Step{"\x5A\x02", "", 0}}) {
        SCOPED_TRACE(to_string(line.kinds().empty() ? Frame::Handshake : line.kinds().back()));
        const auto sent = clock_type::now();
        writer.send(step.frame);
        EXPECT_EQ(writer.answer(2, milliseconds(step.answer.empty() ? 1000 : 5000)), step.answer);
        EXPECT_GE(ms_between(sent, clock_type::now()), step.at_least_ms);
    }
    EXPECT_EQ(line.kinds(), (std::vector<Frame>{Frame::Handshake, Frame::Start, Frame::Finish}));
}

TEST(BootloaderLine, AnEraseOnTheStartFrameDeafensTheControllerUntilItAnswers)
{
    auto settings = BootloaderStandin::serial_line(115200);
    settings.erase = milliseconds(600);
    BootloaderStandin line(settings);
    Writer writer(line.device());
    writer.send("\x5A\xA5");
    EXPECT_EQ(writer.answer(), kAck);
    const auto sent = clock_type::now();
    writer.send("\x5A\x01");
    // A frame during the erase is lost; the start frame's answer comes once
    // the erase is done.
    std::this_thread::sleep_for(milliseconds(100));
    writer.send("\x5A\x02");
    EXPECT_EQ(writer.answer(), kAck);
    EXPECT_GE(ms_between(sent, clock_type::now()), 600);
    EXPECT_EQ(writer.answer(2, milliseconds(300)), "");
    writer.send("\x5A\x02");
    EXPECT_EQ(writer.answer(), kAck);
    ASSERT_TRUE(line.wait_for_frames(3));
    EXPECT_EQ(line.kinds(), (std::vector<Frame>{Frame::Handshake, Frame::Start, Frame::Finish}));
    EXPECT_EQ(line.lost(), 2);
}

TEST(BootloaderLine, FramesBelongToTheirDownloadAndAnAnswerByIndexComesOnce)
{
    // The first download's start frame is answered with a stray pair
    // behind it; the second download's is not. A reboot command between
    // the two belongs to the first.
    BootloaderStandin line(BootloaderStandin::serial_line(115200));
    line.answer(Frame::Start, 0, {kAck, 0, "\x90\x60", 50});
    Writer writer(line.device());
    const std::vector<std::string> heard = {kAck + kAck + "\x90\x60", kAck + kAck};
    for (int download = 0; download < 2; ++download) {
        SCOPED_TRACE(download);
        writer.send("\x5A\xA5");
        writer.send("\x5A\x01");
        EXPECT_EQ(writer.answer(6, milliseconds(500)), heard[download]);
        writer.send(std::string("\x81\x0C\x03\x00\xFF", 5));
        ASSERT_TRUE(line.wait_for(Frame::Reboot, download + 1));
    }
    for (int download = 0; download < 2; ++download) {
        std::vector<Frame> kinds;
        for (const auto& f : line.received_in(download))
            kinds.push_back(f.kind);
        EXPECT_EQ(kinds, (std::vector<Frame>{Frame::Handshake, Frame::Start, Frame::Reboot})) << download;
    }
    EXPECT_TRUE(line.received_in(2).empty());
}

TEST(BootloaderLine, AnswersTwiceOrSendsAStrayPairWhenTold)
{
    struct Case {
        const char* name;
        bool twice;
        BootloaderStandin::Answer answer;
        std::string heard;      // after the handshake, within the first 100 ms
        std::string later;      // what follows, up to 600 ms on
        long long later_at_ms;  // not before
    };
    const std::vector<Case> cases = {
        {"twice", true, {}, kAck + kAck, "", 0},
        {"stray", false, {kAck, 0, "\x90\x60", 300}, kAck, "\x90\x60", 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = BootloaderStandin::serial_line(115200);
        settings.answers_twice = c.twice;
        BootloaderStandin line(settings);
        line.answer(Frame::Handshake, c.answer);
        Writer writer(line.device());
        const auto sent = clock_type::now();
        writer.send("\x5A\xA5");
        EXPECT_EQ(writer.answer(4, milliseconds(100)), c.heard);
        EXPECT_EQ(writer.answer(2, milliseconds(600)), c.later);
        if (!c.later.empty()) {
            EXPECT_GE(ms_between(sent, clock_type::now()), c.later_at_ms);
        }
    }
}

TEST(BootloaderLine, TheLineKeepsItsOwnRateWhateverThePortIsSetTo)
{
    // The writer sets its port to 115200 bit/s; the line runs at its own
    // rate, off that one as a UART's divisor leaves a real line, or far off.
    // A packet's 2054 bytes take their 10 bits each at the line's rate from
    // the moment the writer hands them over.
    for (const int rate : {115200 * 103 / 100, 115200 * 97 / 100, 57600}) {
        SCOPED_TRACE(rate);
        auto settings = BootloaderStandin::serial_line(rate);
        settings.flash_pause = milliseconds(0);
        BootloaderStandin line(settings);
        Writer writer(line.device());
        const int port = ::open(line.device().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(port, 0);
        termios configured{};
        ASSERT_EQ(::tcgetattr(port, &configured), 0);
        ::cfsetispeed(&configured, B115200);
        ::cfsetospeed(&configured, B115200);
        ASSERT_EQ(::tcsetattr(port, TCSANOW, &configured), 0);
        ::close(port);

        writer.send(packet(0x08000800));
        EXPECT_EQ(writer.answer(), kAck);
        ASSERT_TRUE(line.wait_for(Frame::Data, 1));
        const auto frame = line.received().front();
        const auto crossing = std::chrono::duration_cast<std::chrono::microseconds>(frame.at - frame.handed);
        const long long expected_us = 2054LL * 10 * 1000 * 1000 / rate;
        EXPECT_NEAR(static_cast<double>(crossing.count()), static_cast<double>(expected_us), 1000.0);
        // The answer's two bytes follow the flash write at the same rate.
        const auto answers = line.sent();
        ASSERT_EQ(answers.size(), 1u);
        const auto answer_us =
            std::chrono::duration_cast<std::chrono::microseconds>(answers[0].at - frame.at).count();
        EXPECT_NEAR(static_cast<double>(answer_us), 30 * 1000 + 2.0 * 10 * 1000 * 1000 / rate, 1000.0);
        EXPECT_FALSE(answers[0].stray);
    }
}

TEST(BootloaderLine, AControllerThatAnswersAtOnceWritesFlashAfterItsAnswer)
{
    // The packet is answered as soon as its last byte is in; the flash write
    // follows, and a finish frame right behind the packet arrives during it.
    // A controller that holds what comes meanwhile answers it once the
    // write is done; a deaf one loses it; one that refuses answers 00 00.
    struct Case {
        const char* name;
        BootloaderStandin::Line::Busy busy;
        std::string finish_answer;
        int lost;
        std::vector<Frame> frames;
    };
    const std::vector<Case> cases = {
        {"holds", BootloaderStandin::Line::Busy::Holds, kAck, 0, {Frame::Handshake, Frame::Data, Frame::Finish}},
        {"refuses", BootloaderStandin::Line::Busy::Refuses, kRefused, 0,
         {Frame::Handshake, Frame::Data, Frame::Finish}},
        {"deaf", BootloaderStandin::Line::Busy::Deaf, "", 2, {Frame::Handshake, Frame::Data}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = BootloaderStandin::serial_line(115200);
        settings.flash_write = milliseconds(200);
        settings.busy = c.busy;
        settings.answers_at_once = true;
        BootloaderStandin line(settings);
        Writer writer(line.device());
        writer.send("\x5A\xA5");
        EXPECT_EQ(writer.answer(), kAck);
        writer.send(packet(0x08000800));
        EXPECT_EQ(writer.answer(), kAck);
        writer.send("\x5A\x02");
        EXPECT_EQ(writer.answer(2, milliseconds(c.finish_answer.empty() ? 400 : 5000)), c.finish_answer);

        ASSERT_TRUE(line.wait_for_frames(c.frames.size()));
        EXPECT_EQ(line.kinds(), c.frames);
        EXPECT_EQ(line.lost(), c.lost);
        const auto frames = line.received();
        const auto answers = line.sent();
        ASSERT_GE(answers.size(), 2u);
        // Two bytes' time after the packet's last byte, not a write's.
        EXPECT_LT(answers[1].at - frames[1].at, milliseconds(5));
        if (c.frames.size() > 2) {
            EXPECT_TRUE(frames[2].while_busy);
            ASSERT_EQ(answers.size(), 3u);
            EXPECT_GE(answers[2].at - frames[1].at, milliseconds(200));
        }
    }
}
