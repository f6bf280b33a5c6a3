/*
 * Tests sendFirmware against a FakeReceiver on port 2688, and readWholeFile on its own. Each test
 * writes a generated package into one scratch folder, starts a receiver whose policy chooses the
 * answers, runs the sender and checks its result, the frames the receiver recorded, the payload it
 * rebuilt, the time taken and the percentages posted through the callback. expectWholeTransfer
 * holds the frame order every complete transfer must keep: handshake, start, length, the data
 * packets and finish. lastSentPercent is global and outlives a transfer, so each case resets it
 * before sending.
 */
#include "firmware_sender.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "fake_receiver.h"
#include "test_network.h"

using testsupport::FakeReceiver;
using testsupport::Frame;
using testsupport::kCameraAddress;
using testsupport::Reply;
using Clock = std::chrono::steady_clock;

namespace {

// Uses the steady clock, so changes to the wall clock cannot bend the timing checks.
long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The folder for this program's packages, removed when it ends.
std::string scratch(const std::string& name)
{
    // A static local, so every scratch path shares the one folder, made on the first call.
    static const testsupport::TempFolder folder;
    return folder / name;
}

// The default argument is evaluated on each call. Since 251 is prime and 131 is not a multiple of
// it, every byte value below 251 occurs, zero included (i = 0 gives 7, i = 1 gives 138), and the
// period of 251 does not line up with 2048, so neighbouring packets differ.
std::string writePackage(std::size_t size, const std::string& name = scratch("package.bin"))
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    // An output stream truncates by default, so a shorter package rewritten under the same name
    // leaves no old tail.
    std::ofstream(name, std::ios::binary) << bytes;
    return name;
}

std::string fileText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Collects what the sender posts.
struct Progress {
    std::vector<int> posted;
    std::function<void(int)> callback()
    {
        // Captures this, so the Progress must outlive the transfer it is given to.
        return [this](int percent) { posted.push_back(percent); };
    }
};

// Every frame of a transfer, in order, checked against the protocol.
void expectWholeTransfer(const std::vector<Frame>& frames, const std::string& file)
{
    // Always one packet more than the whole packets, so an exact multiple ends with an empty one:
    // 4096 bytes make 3 packets, 5000 make 3, 1 makes 1; with the three opening frames and finish,
    // 5000 bytes give 7 frames.
    const std::size_t packets = file.size() / 2048 + 1;
    ASSERT_EQ(frames.size(), 3 + packets + 1);
    EXPECT_TRUE(FakeReceiver::isHandshake(frames[0]));
    EXPECT_TRUE(FakeReceiver::isStart(frames[1]));
    ASSERT_TRUE(FakeReceiver::isLength(frames[2]));
    EXPECT_EQ(FakeReceiver::bigEndian32(frames[2].data() + 2), file.size());
    for (std::size_t i = 0; i < packets; ++i) {
        const Frame& packet = frames[3 + i];
        SCOPED_TRACE("packet " + std::to_string(i));
        ASSERT_TRUE(FakeReceiver::isData(packet));
        const std::size_t offset = i * 2048;
        // Bytes 1 to 4 carry the packet's offset in the file, big-endian.
        EXPECT_EQ(FakeReceiver::bigEndian32(packet.data() + 1), offset);
        const std::size_t length = std::min<std::size_t>(2048, file.size() - offset);
        EXPECT_EQ(std::string(packet.begin() + 5, packet.begin() + 5 + length), file.substr(offset, length));
        // Everything after the data up to the checksum byte is zero fill.
        EXPECT_EQ(std::string(packet.begin() + 5 + length, packet.begin() + 2053), std::string(2048 - length, '\0'));
        unsigned sum = 0;
        // The sum runs over offset, data and fill (bytes 1 to 2052), and only its low byte is
        // sent.
        for (std::size_t b = 1; b < 2053; ++b)
            sum += packet[b];
        EXPECT_EQ(packet[2053], sum & 0xFF);
    }
    EXPECT_TRUE(FakeReceiver::isFinish(frames.back()));
}

class SendFirmware : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX();
        lastSentPercent = -1;
    }
};

}  // namespace

TEST_F(SendFirmware, DeliversPackagesByteForByteInWholeFrames)
{
    struct Case {
        std::size_t size;
        std::vector<int> posted;
    };
    // Percentages are bytes sent over the size, rounded down: for 5000 bytes, 2048 gives 40 and
    // 4096 gives 81; 2048 of 2049 gives 99. An empty list leaves the exact sequence unchecked.
    const Case cases[] = {
        {5000, {40, 81, 100, 100}},  // 2048, 2048 and 904 bytes
        {4096, {50, 100, 100}},      // two full packets and one with no data
        {2048, {100, 100}},
        {2049, {99, 100, 100}},
        {1, {100, 100}},
        {300000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        lastSentPercent = -1;
        FakeReceiver receiver(kCameraAddress, 2688);
        std::string path = writePackage(c.size);
        Progress progress;
        EXPECT_TRUE(sendFirmware(path, kCameraAddress, progress.callback()));
        // Waiting for the end first makes frames and payload final before they are read.
        ASSERT_TRUE(receiver.waitForEnd(2000));
        EXPECT_TRUE(receiver.payload() == fileText(path));
        expectWholeTransfer(receiver.frames(), fileText(path));
        if (!c.posted.empty()) {
            EXPECT_EQ(progress.posted, c.posted);
        }
        ASSERT_GE(progress.posted.size(), 2u);
        EXPECT_EQ(progress.posted.back(), 100);
        EXPECT_TRUE(std::is_sorted(progress.posted.begin(), progress.posted.end()));
        // 300000 bytes take 147 packets, so this bound shows that not every packet posts a
        // percentage.
        EXPECT_LE(progress.posted.size(), 102u);
    }
}

TEST_F(SendFirmware, RepeatsTheOpeningFramesUntilAcknowledged)
{
    // Wrong answers to the handshake, start and length frames make the
    // sender repeat them; answers in two pieces count as whole.
    FakeReceiver receiver(kCameraAddress, 2688, [](const Frame& frame, int index) {
        // Frames 0 to 2 are handshakes (the third acknowledged), 3 and 4 starts, and 5 a rejected
        // length, so frame 6 is the length answered in pieces.
        if (index == 0 || index == 1 || index == 3 || index == 5)
            return Reply::Wrong;
        if (FakeReceiver::isLength(frame) || FakeReceiver::isFinish(frame))
            return Reply::Split;
        return Reply::Ack;
    });
    std::string path = writePackage(5000);
    Progress progress;
    EXPECT_TRUE(sendFirmware(path, kCameraAddress, progress.callback()));
    ASSERT_TRUE(receiver.waitForEnd(2000));
    std::vector<Frame> frames = receiver.frames();
    ASSERT_GE(frames.size(), 7u);
    EXPECT_TRUE(FakeReceiver::isHandshake(frames[0]));
    EXPECT_TRUE(FakeReceiver::isHandshake(frames[1]));
    EXPECT_TRUE(FakeReceiver::isHandshake(frames[2]));
    EXPECT_TRUE(FakeReceiver::isStart(frames[3]));
    EXPECT_TRUE(FakeReceiver::isStart(frames[4]));
    EXPECT_TRUE(FakeReceiver::isLength(frames[5]));
    // The erasures remove one start, two handshakes and one of the two equal length frames,
    // leaving each opening frame once.
    frames.erase(frames.begin() + 3);
    frames.erase(frames.begin(), frames.begin() + 2);
    frames.erase(frames.begin() + 3);
    expectWholeTransfer(frames, fileText(path));
    EXPECT_TRUE(receiver.payload() == fileText(path));
}

TEST_F(SendFirmware, AnAnswerThatOnlyBeginsLikeTheAckIsNotOne)
{
    // CC 00 to the first try of each opening frame: that frame goes again.
    struct Case {
        const char* frame;
        bool (*is)(const Frame&);
    };
    const Case cases[] = {
        {"handshake", FakeReceiver::isHandshake},
        {"start", FakeReceiver::isStart},
        {"length", FakeReceiver::isLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        lastSentPercent = -1;
        bool answeredOnce = false;
        // answeredOnce is declared before the receiver, so the receiver's destructor joins its
        // thread while the flag still exists.
        FakeReceiver receiver(kCameraAddress, 2688, [&](const Frame& frame, int) {
            if (c.is(frame) && !answeredOnce) {
                answeredOnce = true;
                return Reply::HalfAck;
            }
            return Reply::Ack;
        });
        std::string path = writePackage(3000);
        Progress progress;
        EXPECT_TRUE(sendFirmware(path, kCameraAddress, progress.callback()));
        ASSERT_TRUE(receiver.waitForEnd(2000));
        std::vector<Frame> frames = receiver.frames();
        // The first frame of the kind got CC 00, so the next frame must be the same kind sent
        // again.
        const auto first = std::find_if(frames.begin(), frames.end(), c.is);
        ASSERT_NE(first, frames.end());
        ASSERT_NE(first + 1, frames.end());
        EXPECT_TRUE(c.is(*(first + 1))) << "the frame was not sent again";
        // With the rejected try gone, the rest must match a complete transfer.
        frames.erase(first);
        expectWholeTransfer(frames, fileText(path));
        EXPECT_TRUE(receiver.payload() == fileText(path));
    }
}

TEST_F(SendFirmware, AnswersToDataPacketsAreNotJudged)
{
    // Wrong answers to every data packet still give a complete transfer with each frame sent once.
    FakeReceiver receiver(kCameraAddress, 2688,
                          [](const Frame& frame, int) { return FakeReceiver::isData(frame) ? Reply::Wrong : Reply::Ack; });
    std::string path = writePackage(5000);
    Progress progress;
    EXPECT_TRUE(sendFirmware(path, kCameraAddress, progress.callback()));
    ASSERT_TRUE(receiver.waitForEnd(2000));
    expectWholeTransfer(receiver.frames(), fileText(path));
}

TEST_F(SendFirmware, ACameraThatStopsAnsweringEndsTheTransferUnfinished)
{
    struct Case {
        const char* what;
        FakeReceiver::Policy policy;
        std::size_t framesSeen;
        long minMs;
    };
    // framesSeen is the index of the unanswered frame plus one: the handshake is frame 1, the
    // start frame 2, the second data packet frame 5 and finish frame 7 for 5000 bytes. Every case
    // takes at least 950 ms before giving up, and 100 is posted last even when nothing was
    // acknowledged.
    const Case cases[] = {
        {"silent from the start", [](const Frame&, int) { return Reply::Silence; }, 1, 950},
        {"one byte of the answer to the start frame",
         [](const Frame&, int index) { return index == 1 ? Reply::OneByte : Reply::Ack; }, 2, 950},
        {"silent at the second data packet",
         [](const Frame&, int index) { return index == 4 ? Reply::Silence : Reply::Ack; }, 5, 950},
        {"silent at the finish frame", [](const Frame& f, int) { return FakeReceiver::isFinish(f) ? Reply::Silence : Reply::Ack; },
         7, 950},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lastSentPercent = -1;
        FakeReceiver receiver(kCameraAddress, 2688, c.policy);
        std::string path = writePackage(5000);
        Progress progress;
        auto start = Clock::now();
        EXPECT_FALSE(sendFirmware(path, kCameraAddress, progress.callback()));
        long elapsed = msSince(start);
        EXPECT_GE(elapsed, c.minMs);
        EXPECT_LT(elapsed, 2500);
        ASSERT_TRUE(receiver.waitForEnd(2000));
        EXPECT_EQ(receiver.frames().size(), c.framesSeen) << "an unanswered frame is not sent again";
        ASSERT_FALSE(progress.posted.empty());
        EXPECT_EQ(progress.posted.back(), 100);
    }
}

TEST_F(SendFirmware, ACameraThatHangsUpEndsTheTransferUnfinished)
{
    FakeReceiver receiver(kCameraAddress, 2688,
                          [](const Frame&, int index) { return index == 4 ? Reply::HangUp : Reply::Ack; });
    std::string path = writePackage(5000);
    Progress progress;
    // The message the sender prints when the peer closes is read from captured standard output.
    testing::internal::CaptureStdout();
    bool completed = sendFirmware(path, kCameraAddress, progress.callback());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(completed);
    EXPECT_NE(out.find("Connection closed by server\n"), std::string::npos);
    // The hang-up comes after the second data packet, so 40 and 81 were posted before the final
    // 100.
    EXPECT_EQ(progress.posted, (std::vector<int>{40, 81, 100}));
}

TEST_F(SendFirmware, TheExchangeLimitEndsTheTransferAfterExactlyThatManyAnswers)
{
    // A 5000-byte package takes seven exchanges: handshake, start, length,
    // three data packets and the finish frame.
    const FakeReceiver::Policy wrong = [](const Frame&, int) { return Reply::Wrong; };
    const FakeReceiver::Policy ack = FakeReceiver::ackEverything;
    struct Case {
        const char* what;
        // A reference is enough because wrong and ack outlive every case.
        const FakeReceiver::Policy& policy;
        int limit;
        std::size_t framesSeen;
        bool completed;
        std::vector<int> posted;
    };
    // The limit counts answers: 300 wrong answers mean 300 handshakes, and a limit of 7 matches
    // the exchanges of a 5000-byte package, so only that case completes.
    const Case cases[] = {
        {"every answer wrong: the transfer never starts", wrong, 300, 300, false, {100}},
        {"a limit of one", wrong, 1, 1, false, {100}},
        {"ended once the length was acknowledged", ack, 3, 3, false, {100}},
        {"ended between data packets", ack, 5, 5, false, {40, 81, 100}},
        {"ended with the finish frame still to send", ack, 6, 6, false, {40, 81, 100, 100}},
        {"the finish frame's answer ends the transfer first", ack, 7, 7, true, {40, 81, 100, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lastSentPercent = -1;
        FakeReceiver receiver(kCameraAddress, 2688, c.policy);
        std::string path = writePackage(5000);
        Progress progress;
        TransferLimits limits;
        limits.maxExchanges = c.limit;
        EXPECT_EQ(sendFirmware(path, kCameraAddress, progress.callback(), limits), c.completed);
        ASSERT_TRUE(receiver.waitForEnd(5000));
        EXPECT_EQ(receiver.frames().size(), c.framesSeen);
        EXPECT_EQ(progress.posted, c.posted);
    }
}

TEST_F(SendFirmware, TheToolEndsATransferAfterFiftyThousandAnswers)
{
    EXPECT_EQ(TransferLimits{}.maxExchanges, 50000);
    // Every socket call under wine goes through the wine server: the whole
    // run takes minutes on a busy machine there, against seconds natively.
    if (testsupport::underWine())
        GTEST_SKIP() << "fifty thousand exchanges are run natively only";
    int answered = 0;
    FakeReceiver receiver(kCameraAddress, 2688, [&answered](const Frame&, int) {
        ++answered;
        return Reply::Wrong;
    });
    Progress progress;
    // Every answer is wrong, so the 100-byte package never gets past the handshake, which is
    // repeated until the limit.
    EXPECT_FALSE(sendFirmware(writePackage(100), kCameraAddress, progress.callback()));
    ASSERT_TRUE(receiver.waitForEnd(5000));
    // answered changes only on the receiver thread; waitForEnd takes the receiver's mutex after
    // serve sets done_, so the count is final here.
    EXPECT_EQ(answered, 50000);
    EXPECT_EQ(progress.posted, std::vector<int>{100});
}

TEST_F(SendFirmware, NothingIsPostedWithoutAConnectionAndAReadablePackage)
{
    std::string path = writePackage(5000);
    std::string silent = testsupport::silentAddress();
    std::filesystem::create_directory(scratch("a-folder"));
    writePackage(0, scratch("empty.bin"));
    struct Case {
        std::string address;
        std::string package;
        bool listening;
        long minMs;
    };
    // Only the silent address has to wait for the connection attempt to time out; refused
    // connections, unusable addresses and missing, empty or folder packages must fail at once.
    // Where listening is true, a receiver on every address shows that not even one frame went out.
    const Case cases[] = {
        {silent, path, false, 450},         // nothing answers: 0.5 s
        {kCameraAddress, path, false, 0},   // refused
        {"", path, true, 0},                // not an address
        {"192.168.100.100 ", path, true, 0},
        {kCameraAddress, scratch("missing.bin"), true, 0},
        {kCameraAddress, scratch("empty.bin"), true, 0},
        {kCameraAddress, scratch("a-folder"), true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + " " + c.package);
        std::unique_ptr<FakeReceiver> receiver;
        if (c.listening)
            receiver = std::make_unique<FakeReceiver>(testsupport::kEveryAddress, 2688);
        Progress progress;
        auto start = Clock::now();
        EXPECT_FALSE(sendFirmware(c.package, c.address, progress.callback()));
        long elapsed = msSince(start);
        EXPECT_GE(elapsed, c.minMs);
        EXPECT_LT(elapsed, 1500);
        EXPECT_TRUE(progress.posted.empty());
        if (receiver) {
            // The result is not checked; the receiver never gets a connection, so this is only a
            // bounded pause before its frames are read.
            receiver->waitForEnd(500);
            EXPECT_TRUE(receiver->frames().empty());
        }
    }
}

TEST_F(SendFirmware, APackageOfTwoGibibytesOrMoreIsRefusedUnread)
{
    const std::string path = scratch("huge.bin");
    {
        std::ofstream(path, std::ios::binary);
    }
    // A size of exactly 2^31 with a limit of 2^31 is refused, yet the size is still reported.
    std::filesystem::resize_file(path, std::uint64_t(1) << 31);  // sparse: no memory, no disk
    std::int64_t size = 0;
    EXPECT_EQ(readWholeFile(path, size, std::int64_t(1) << 31), nullptr);
    EXPECT_EQ(size, std::int64_t(1) << 31);

    FakeReceiver receiver(kCameraAddress, 2688);
    Progress progress;
    EXPECT_FALSE(sendFirmware(path, kCameraAddress, progress.callback()));
    receiver.waitForEnd(500);
    EXPECT_TRUE(receiver.frames().empty());
    EXPECT_TRUE(progress.posted.empty());
    std::filesystem::remove(path);
}

TEST_F(SendFirmware, APercentagePostedInTheLastTransferIsNotPostedAgain)
{
    // 4096 bytes normally post 50, 100, 100; 50 is left out here because it equals this value.
    lastSentPercent = 50;  // where an earlier transfer stopped
    FakeReceiver receiver(kCameraAddress, 2688);
    Progress progress;
    EXPECT_TRUE(sendFirmware(writePackage(4096), kCameraAddress, progress.callback()));
    EXPECT_EQ(progress.posted, (std::vector<int>{100, 100}));
}

TEST(ReadWholeFile, ReadsEveryByteAndEndsTheBlockWithZero)
{
    REQUIRE_SANDBOX();
    std::string path = writePackage(7777, scratch("whole.bin"));
    std::int64_t size = 0;
    auto buffer = readWholeFile(path, size, std::int64_t(1) << 31);
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(size, 7777);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.get()), 7777), fileText(path));
    // The buffer holds one byte more than the file, and that byte is zero.
    EXPECT_EQ(buffer[7777], 0);
}
