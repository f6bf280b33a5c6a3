/*
 * Tests the frame codec and the TCP receive server from the peer's side. The codec tests build
 * packets and length frames and check sums and byte order against worked values. The ReceiveServer
 * fixture runs upgrade_server_serve on a loopback port in a thread of its own. TransferWriter
 * connections drive that server, while the fixture's callbacks record opens, writes and closes
 * under one mutex. Results pile up across the cases of one test, so tests count transfers and wait
 * for the running total of close calls. The last test feeds random frame streams straight through
 * upgrade_server_connection over a socket pair, with no server thread.
 */
#include "download.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_watch.h"
#include "testing/bounded_thread.h"
#include "package_builder.h"
#include "transfer_writer.h"

using namespace windlass_testing;
using camera_testing::noise;

// ---- frame codec ----

TEST(TransferFrames, DataPacketSums)
{
    // Each case gives the expected low byte of the sum over the address and the whole 2048-byte
    // data field.
    struct Case {
        const char* what;
        std::uint32_t address;
        std::string data;
        std::uint8_t fill;
        std::uint8_t sum;
    };
    // Worked sums: "one byte AB" is 0xAB, since the address and the fill are zero. The serial case
    // adds 08+00+08+00 = 0x10 to 2048 × 0xFF = 0x7F800, whose low byte is 00, giving 0x10.
    // "address bytes count" is 1+2+3+4 = 0x0A.
    const std::vector<Case> cases = {
        {"zeros", 0, std::string(2048, '\0'), transfer::kTcpFill, 0x00},
        {"one byte AB", 0, "\xAB", transfer::kTcpFill, 0xAB},
        {"serial first packet of FF", 0x08000800, "", transfer::kSerialFill, 0x10},
        {"address bytes count", 0x01020304, "", transfer::kTcpFill, 0x0A},
    };
    for (const auto& c : cases) {
        std::uint8_t packet[transfer::kDataPacketSize];
        transfer::make_data_packet(packet, c.address, reinterpret_cast<const std::uint8_t*>(c.data.data()),
                                   c.data.size(), c.fill);
        EXPECT_EQ(packet[0], 0x31) << c.what;
        EXPECT_EQ(transfer::get_be32(packet + 1), c.address) << c.what;
        EXPECT_EQ(packet[transfer::kSumOffset], c.sum) << c.what;
        EXPECT_TRUE(transfer::packet_sum_ok(packet)) << c.what;
        // Flipping one bit of a data byte moves the total by exactly 1, so the carried low byte no
        // longer matches.
        packet[100] ^= 1;
        EXPECT_FALSE(transfer::packet_sum_ok(packet)) << c.what;
    }
}

TEST(TransferFrames, FillCountsInTheSumAndMatchesAnIndependentWriter)
{
    const std::string data = noise(100, 7);
    std::uint8_t tcp[transfer::kDataPacketSize], serial[transfer::kDataPacketSize];
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    transfer::make_data_packet(tcp, 4096, bytes, data.size(), transfer::kTcpFill);
    transfer::make_data_packet(serial, 4096, bytes, data.size(), transfer::kSerialFill);
    // The two packets differ only in 1948 fill bytes. 1948 × 0xFF mod 256 equals −1948 mod 256,
    // which is 100, so the serial sum is 100 above the TCP one.
    EXPECT_EQ(static_cast<std::uint8_t>(serial[transfer::kSumOffset] - tcp[transfer::kSumOffset]), 100);
    // Data starts at offset 5, behind the kind byte and 4 address bytes. So index 105 is the first
    // fill byte and index 2052 the last one.
    EXPECT_EQ(serial[5 + 100], 0xFF);
    EXPECT_EQ(serial[5 + 2047], 0xFF);

    // Putting the data at byte 4096 of a package makes the independent writer's packet for that
    // offset carry the same address and bytes as the codec's packet.
    const std::string package = std::string(4096, 'x') + data;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(tcp), sizeof tcp), data_packet(package, 4096));
}

TEST(TransferFrames, LengthFrameIsBigEndian)
{
    std::uint8_t frame[transfer::kLengthFrameSize];
    transfer::make_length_frame(frame, 0x01020304);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), 6), std::string("\x5A\x03\x01\x02\x03\x04", 6));
    EXPECT_EQ(transfer::length_of(frame), 0x01020304u);
    EXPECT_TRUE(transfer::is_frame(frame, transfer::kLength));
    EXPECT_FALSE(transfer::is_frame(frame, transfer::kFinish));
    // Only CC in front of DD counts as an acknowledgement; the swapped pair must not.
    const std::uint8_t ack[] = {0xCC, 0xDD}, other[] = {0xDD, 0xCC};
    EXPECT_TRUE(transfer::is_ack(ack));
    EXPECT_FALSE(transfer::is_ack(other));
}

// ---- receive server ----

namespace {

// Runs the receive server on a free loopback port in a thread of its own and
// records what its callbacks were given.
class ReceiveServer : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { stopServer(); }

    // Port 0 lets the system pick a free port, which getsockname then reads back so writers know
    // where to connect.
    void start(int frame_timeout_ms = 2000)
    {
        listen_fd_ = upgrade_server_listen(0);
        ASSERT_GE(listen_fd_, 0);
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ASSERT_EQ(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(addr.sin_port);
        File_operate_s ops;
        // The callbacks run on the server's thread, so each one takes mutex_. open and write
        // return open_result_ and write_result_, which a test sets to make them fail.
        ops.open = [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            ++opens_;
            return open_result_;
        };
        ops.write = [this](const void* data, std::uint32_t n) {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.append(static_cast<const char*>(data), n);
            writes_.push_back(n);
            return write_result_;
        };
        ops.close = [this](unsigned char complete) {
            std::lock_guard<std::mutex> lock(mutex_);
            closes_.push_back(complete);
            // Only close notifies, because waitForCloses waits on the number of close calls.
            changed_.notify_all();
        };
        stop_ = false;
        // ops is copied into the thread's lambda. The server gets &stop_, so stopServer can end it
        // between connections.
        thread_ = tessera_test::BoundedThread("the receive server", [this, ops, frame_timeout_ms] {
            upgrade_server_serve(listen_fd_, ops, &stop_, frame_timeout_ms);
        });
    }

    void stopServer()
    {
        stop_ = true;
        // A server that misses the stop request is woken by its listener's
        // end instead, so the case fails rather than hangs.
        thread_.join(tessera_test::BoundedThread::default_bound(),
                     [this] { ::shutdown(listen_fd_, SHUT_RDWR); });
        // The listener stays the fixture's to close, since upgrade_server_serve leaves it open.
        if (listen_fd_ >= 0)
            ::close(listen_fd_);
        listen_fd_ = -1;
    }

    // The close callback runs after the writer got its last answer.
    std::vector<int> waitForCloses(std::size_t n, int timeout_ms = 5000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // On time-out it returns fewer than n entries. Callers assert the size, so a missing close
        // fails there rather than on a stale last value.
        changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return closes_.size() >= n; });
        return {closes_.begin(), closes_.end()};
    }

    std::vector<int> closes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return {closes_.begin(), closes_.end()};
    }

    // Runs through the length frame; true when all three were acknowledged.
    static bool announce(TransferWriter& writer, std::uint32_t length)
    {
        // The && chain stops at the first frame not answered with kAck, so nothing is sent after a
        // rejection.
        return writer.exchange(handshake_frame()) == kAck && writer.exchange(start_frame()) == kAck &&
               writer.exchange(length_frame(length)) == kAck;
    }

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    tessera_test::BoundedThread thread_;

    std::mutex mutex_;
    std::condition_variable changed_;
    int opens_ = 0;
    // gtest builds a new fixture for each test, so every test starts with open and write
    // succeeding.
    int open_result_ = 0;
    int write_result_ = 0;
    std::string received_;
    std::vector<std::uint32_t> writes_;
    // Holds every close argument of the current test, in call order, across all its cases.
    std::vector<unsigned char> closes_;
};

}  // namespace

TEST_F(ReceiveServer, StoresPackagesOfEverySizeByteForByte)
{
    // The sizes straddle packet boundaries: 2047 and 2049 around one packet, 2048 and 6144 as
    // exact multiples, and 0 with no data at all.
    const std::vector<std::size_t> sizes = {0, 1, 2047, 2048, 2049, 5000, 3 * 2048};
    std::size_t transfers = 0;
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string package = noise(size, static_cast<std::uint32_t>(size + 1));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.clear();
            writes_.clear();
        }
        LogWatch log;
        TransferWriter writer(port_);
        ASSERT_TRUE(writer.connected());
        EXPECT_TRUE(writer.send_package(package));
        writer.close();
        // Close calls pile up across sizes, so the wait is for the running count of transfers.
        ASSERT_EQ(waitForCloses(++transfers).size(), transfers);
        EXPECT_EQ(closes().back(), 1);
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_EQ(received_, package);
        // Every packet calls write; the trailing empty packet of a length that
        // is a multiple of 2048 calls it with 0 bytes.
        EXPECT_EQ(writes_.size(), size / 2048 + 1);
        EXPECT_NE(log.text().find("file_len: " + std::to_string(size)), std::string::npos);
        EXPECT_NE(log.text().find("file_len= 0 is_finish=1"), std::string::npos);
    }
    // Each size used a new writer, and so a new transfer with one open.
    EXPECT_EQ(opens_, static_cast<int>(sizes.size()));
}

TEST_F(ReceiveServer, WrongFramesBeforeTheLengthGetNoAnswer)
{
    struct Case {
        const char* what;
        std::vector<std::string> accepted;  // answered with CC DD
        std::string rejected;               // answered by closing the connection
    };
    const std::vector<Case> cases = {
        {"wrong handshake", {}, std::string("\x5A\xA6", 2)},
        {"start first", {}, start_frame()},
        {"finish instead of start", {handshake_frame()}, finish_frame()},
        {"handshake twice", {handshake_frame()}, handshake_frame()},
        {"wrong length kind", {handshake_frame(), start_frame()}, std::string("\x5A\x04\x00\x00\x00\x01", 6)},
        {"data packet for the length", {handshake_frame(), start_frame()}, data_packet("abc", 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TransferWriter writer(port_);
        for (const auto& frame : c.accepted)
            EXPECT_EQ(writer.exchange(frame), kAck);
        EXPECT_EQ(writer.exchange(c.rejected), "");
        EXPECT_TRUE(writer.closed_by_peer());
    }
    // None of these transfers reached an acknowledged length frame, so no callback may have run.
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(opens_, 0);
    EXPECT_TRUE(closes_.empty());
    EXPECT_TRUE(writes_.empty());
}

TEST_F(ReceiveServer, TransfersThatEndIncomplete)
{
    // 3000 bytes is one full packet plus 952. After the first packet, 952 bytes are still missing,
    // which is the number in the expected log lines; with no packet at all, 3000 are missing.
    const std::string package = noise(3000, 3);
    struct Case {
        const char* what;
        // Frames after the length frame, each with its expected answer.
        std::vector<std::pair<std::string, std::string>> frames;
        bool closeEarly;  // the writer hangs up after the frames
        std::string logged;
    };
    // An empty expected answer means the server closes the connection instead of acknowledging.
    // Every case ends with close(0).
    const std::vector<Case> cases = {
        {"finish before all bytes",
         {{data_packet(package, 0), kAck}, {finish_frame(), kAck}},
         false,
         "file_len= 952 is_finish=1"},
        {"peer hangs up in the middle", {{data_packet(package, 0), kAck}}, true, "Connection closed by the peer"},
        {"second length frame", {{data_packet(package, 0), kAck}, {length_frame(3000), ""}}, false,
         "file_len= 952 is_finish=0"},
        {"handshake after the length", {{handshake_frame(), ""}}, false, "file_len= 3000 is_finish=0"},
        {"unknown frame kind", {{std::string("\x77\x01", 2), ""}}, false, "file_len= 3000 is_finish=0"},
        // The writer does not resend: the transfer must not count as
        // complete, even though the byte count can add up in the end.
        {"wrong sum",
         {{data_packet(package, 0, 1), kAck},
          {data_packet(package, 0), kAck},
          {data_packet(package, 2048), kAck},
          {finish_frame(), kAck}},
         false,
         "checksum error="},
    };
    std::size_t transfers = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogWatch log;
        TransferWriter writer(port_);
        ASSERT_TRUE(announce(writer, 3000));
        for (const auto& [frame, answer] : c.frames)
            EXPECT_EQ(writer.exchange(frame), answer);
        if (c.closeEarly)
            writer.close();
        ASSERT_EQ(waitForCloses(++transfers).size(), transfers);
        EXPECT_EQ(closes().back(), 0);
        // Either the writer hung up itself, or in every other case the server must have closed the
        // connection.
        EXPECT_TRUE(c.closeEarly || writer.closed_by_peer());
        // "finish." follows the close callback.
        for (int i = 0; i < 100 && !log.contains("finish."); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("finish."), std::string::npos);
    }
}

TEST_F(ReceiveServer, PacketsBeyondTheLengthWriteNothing)
{
    // 10 bytes are announced and three packets are sent. Only the first packet stores data; the
    // two beyond the length are acknowledged but written with 0 bytes.
    const std::string package = noise(10, 4);
    TransferWriter writer(port_);
    ASSERT_TRUE(announce(writer, 10));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(writer.exchange(data_packet(package, static_cast<std::uint32_t>(i * 2048))), kAck);
    EXPECT_EQ(writer.exchange(finish_frame()), kAck);
    ASSERT_EQ(waitForCloses(1), std::vector<int>{1});
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(received_, package);
    EXPECT_EQ(writes_, (std::vector<std::uint32_t>{10, 0, 0}));
}

TEST_F(ReceiveServer, FailedOpenOrWriteMakesTheTransferIncomplete)
{
    const std::string package = noise(5000, 5);
    // Both results are set before the writer connects, so the callback sees the new value. closes_
    // is cleared so each round waits for its own first close.
    for (const bool failOpen : {true, false}) {
        SCOPED_TRACE(failOpen ? "open fails" : "write fails");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_result_ = failOpen ? -1 : 0;
            write_result_ = failOpen ? 0 : -1;
            closes_.clear();
        }
        TransferWriter writer(port_);
        // Acknowledged as usual: the writer cannot tell.
        EXPECT_TRUE(writer.send_package(package));
        EXPECT_EQ(waitForCloses(1), std::vector<int>{0});
    }
}

TEST_F(ReceiveServer, FramesArrivingInPieces)
{
    const std::string package = noise(2048, 6);
    {
        // The length frame one byte at a time (6 reads) and a packet in 11
        // pieces still make a complete transfer.
        TransferWriter writer(port_);
        EXPECT_EQ(writer.exchange(handshake_frame()), kAck);
        EXPECT_EQ(writer.exchange(start_frame()), kAck);
        ASSERT_TRUE(writer.send_in_pieces(length_frame(2048), 6));
        EXPECT_EQ(writer.read_answer(), kAck);
        const std::string packet = data_packet(package, 0);
        ASSERT_TRUE(writer.send_bytes(packet.substr(0, 2)));
        ASSERT_TRUE(writer.send_in_pieces(packet.substr(2), 11));
        EXPECT_EQ(writer.read_answer(), kAck);
        EXPECT_EQ(writer.exchange(data_packet(package, 2048)), kAck);
        EXPECT_EQ(writer.exchange(finish_frame()), kAck);
        EXPECT_EQ(waitForCloses(1), std::vector<int>{1});
    }
    {
        // A packet dribbling in more pieces than the reader waits for.
        LogWatch log;
        TransferWriter writer(port_);
        ASSERT_TRUE(announce(writer, 2048));
        const std::string packet = data_packet(package, 0);
        // The same 2-byte start, followed by the other 2052 bytes in 30 pieces, is more than the
        // reader allows, so no answer comes back.
        ASSERT_TRUE(writer.send_bytes(packet.substr(0, 2)));
        // The result is not checked, since the server may drop the connection before every piece
        // is sent.
        writer.send_in_pieces(packet.substr(2), 30);
        EXPECT_EQ(writer.read_answer(), "");
        // closes_ still holds the complete transfer of the first block, so this close(0) is the
        // second entry.
        EXPECT_EQ(waitForCloses(2), (std::vector<int>{1, 0}));
        EXPECT_NE(log.text().find("recv time out!"), std::string::npos);
    }
}

TEST_F(ReceiveServer, ServesOneConnectionAtATime)
{
    const std::string package = noise(100, 8);
    TransferWriter first(port_);
    ASSERT_TRUE(announce(first, 100));
    TransferWriter second(port_);
    ASSERT_TRUE(second.connected());  // waits in the listen backlog
    // While the first connection is being served, the second one's handshake gets no answer within
    // 300 ms. The answer only comes after the first writer closes.
    EXPECT_EQ(second.exchange(handshake_frame(), 300), "");
    EXPECT_EQ(first.exchange(data_packet(package, 0)), kAck);
    EXPECT_EQ(first.exchange(finish_frame()), kAck);
    first.close();
    EXPECT_EQ(second.read_answer(), kAck);
}

TEST_F(ReceiveServer, AWriterThatResetsDoesNotEndTheServer)
{
    // Without MSG_NOSIGNAL the acks sent into a reset connection would raise
    // SIGPIPE and end the whole process.
    const std::string package = noise(2048 * 4, 9);
    for (int i = 0; i < 3; ++i) {
        TransferWriter writer(port_);
        ASSERT_TRUE(announce(writer, static_cast<std::uint32_t>(package.size())));
        // Three packets go out without their answers being read, and then the reset. So the
        // server's acknowledgements meet a connection that has been reset.
        writer.send_bytes(data_packet(package, 0) + data_packet(package, 2048) + data_packet(package, 4096));
        writer.reset();
    }
    // Each reset transfer ends incomplete. The fourth transfer is complete, which shows the server
    // kept running.
    EXPECT_EQ(waitForCloses(3), (std::vector<int>{0, 0, 0}));
    TransferWriter writer(port_);
    EXPECT_TRUE(writer.send_package(package));
    EXPECT_EQ(waitForCloses(4).back(), 1);
}

TEST_F(ReceiveServer, ASilentPeerIsDroppedAfterTheReceiveTimeOut)
{
    // The server is restarted with a 200 ms frame time-out, so both silent peers are dropped
    // quickly.
    stopServer();
    start(200);
    {
        // Before the length frame: just closed.
        TransferWriter writer(port_);
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_TRUE(writer.closed_by_peer(3000));
        // The drop must come well before 2 s, even though the writer is willing to wait 3 s.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    }
    {
        // After it: the transfer ends incomplete and the server goes on.
        LogWatch log;
        TransferWriter writer(port_);
        ASSERT_TRUE(announce(writer, 10));
        // Here open has run, so the drop shows up as close(0).
        EXPECT_EQ(waitForCloses(1, 3000), std::vector<int>{0});
        EXPECT_NE(log.text().find("recv failed"), std::string::npos);
    }
    TransferWriter writer(port_);
    EXPECT_TRUE(writer.send_package("hello"));
    // First comes the silent transfer's close(0), then the complete transfer of "hello".
    EXPECT_EQ(waitForCloses(2), (std::vector<int>{0, 1}));
}

TEST_F(ReceiveServer, APeerThatDribblesIsDroppedOnceAFrameOutlastsTheTimeOut)
{
    // Every byte comes well within the time-out of the one before it, but no
    // frame comes whole within it. The handshake counts from the accept, a
    // later frame from its first byte.
    constexpr int kFrameTimeoutMs = 1000;
    constexpr int kPaceMs = 700;
    stopServer();
    start(kFrameTimeoutMs);
    const std::string package = noise(3000, 10);
    struct Case {
        const char* what;
        bool announced;
        std::string frame;
        std::vector<int> closes;
    };
    // The handshake case never reaches open, so no close is expected. The data case did reach
    // open, so one close(0) is expected.
    const std::vector<Case> cases = {
        {"handshake", false, handshake_frame() + start_frame(), {}},
        {"data packet", true, data_packet(package, 0), {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closes_.clear();
        }
        LogWatch log;
        TransferWriter slow(port_);
        ASSERT_TRUE(slow.connected());
        if (c.announced) {
            ASSERT_TRUE(announce(slow, static_cast<std::uint32_t>(package.size())));
        }

        const auto begin = std::chrono::steady_clock::now();
        std::thread dribbler([&] {
            // At most 8 bytes go out, one every 700 ms. A failed send ends the loop once the
            // server has closed.
            for (std::size_t i = 0; i < 8 && i < c.frame.size(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kPaceMs));
                if (!slow.send_bytes(c.frame.substr(i, 1)))
                    break;
            }
        });
        EXPECT_TRUE(slow.closed_by_peer(8000));
        const auto dropped = std::chrono::steady_clock::now() - begin;
        dribbler.join();
        EXPECT_GE(dropped, std::chrono::milliseconds(kFrameTimeoutMs - 100));
        // A time-out per receive would have let every piece in first, some
        // 3 s and more.
        EXPECT_LT(dropped, std::chrono::milliseconds(kFrameTimeoutMs + kPaceMs + 500));
        EXPECT_EQ(waitForCloses(c.closes.size()), c.closes);
        EXPECT_TRUE(log.contains("recv failed"));
        // The peer was dropped by the frame deadline, not by the piece limit, whose message is
        // "recv time out!".
        EXPECT_FALSE(log.contains("recv time out!"));

        // The next transfer is served at once; the tool waits 1 s for each
        // answer.
        TransferWriter honest(port_);
        EXPECT_TRUE(honest.send_package(package, 1000));
        // closes_ was cleared at the start of the case, so the honest transfer's close comes one
        // past the case's expected list.
        const auto closes = waitForCloses(c.closes.size() + 1);
        ASSERT_EQ(closes.size(), c.closes.size() + 1);
        EXPECT_EQ(closes.back(), 1);
    }
}

TEST_F(ReceiveServer, ATransferMayLastFarLongerThanOneFrameTimeOut)
{
    // The time-out bounds each frame, and each wait for the next one, never
    // the transfer: a slow writer that keeps every frame inside it finishes.
    constexpr int kFrameTimeoutMs = 500;
    stopServer();
    start(kFrameTimeoutMs);
    // 4×2048+7 bytes make 5 packets, each sent after 300 ms (3/5 of 500). The transfer lasts over
    // 1.5 s in all, while each wait stays under the time-out.
    const std::string package = noise(4 * 2048 + 7, 14);
    TransferWriter writer(port_);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(announce(writer, static_cast<std::uint32_t>(package.size())));
    for (std::uint32_t offset = 0; offset < package.size(); offset += 2048) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kFrameTimeoutMs * 3 / 5));
        ASSERT_EQ(writer.exchange(data_packet(package, offset)), kAck) << offset;
    }
    ASSERT_EQ(writer.exchange(finish_frame()), kAck);
    EXPECT_GT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2 * kFrameTimeoutMs));
    EXPECT_EQ(waitForCloses(1), std::vector<int>{1});
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(received_, package);
}

TEST(ReceiveServerSetUp, BindFailureIsLoggedAndReported)
{
    LogWatch log;
    // The first listener holds its port, so a second bind to that same port fails.
    const int first = upgrade_server_listen(0);
    ASSERT_GE(first, 0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(first, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    EXPECT_EQ(upgrade_server_listen(ntohs(addr.sin_port)), -1);
    EXPECT_NE(log.text().find("bind error."), std::string::npos);
    ::close(first);
}

TEST(ReceiveConnection, RandomFrameStreamsKeepTheCallbackRules)
{
    // One connection at a time over a socket pair: whatever arrives, close is
    // called at most once, only after open, never more is stored than was
    // announced, and "complete" means exactly the announced bytes.
    std::uint32_t seed = 12345;
    // xorshift32 with shifts 13, 17 and 5 gives a fixed sequence from seed 12345, so every run
    // replays the same 150 streams.
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    int complete = 0;
    for (int round = 0; round < 150; ++round) {
        // Lengths run from 0 to 6999, so a full transfer takes up to 4 packets.
        const std::uint32_t length = next() % 7000;
        const std::string package = noise(length, round + 1);
        std::string stream = handshake_frame() + start_frame() + length_frame(length);
        if (round % 10 == 0)
            stream = stream.substr(0, next() % stream.size());  // cut before the length
        // offset advances only on a correct packet. Case 0 repeats the current offset with
        // data_packet's third argument chosen as 0 or 1, and case 1 adds 1 to 40 random bytes.
        for (std::uint32_t offset = 0, frames = next() % 8; frames > 0; --frames) {
            switch (next() % 6) {
            case 0:
                stream += data_packet(package, offset, static_cast<int>(next() % 2));
                break;
            case 1:
                stream += noise(1 + next() % 40, next());
                break;
            case 2:
                stream += finish_frame();
                break;
            // Cases 3 to 5 are half of all the choices, so many rounds reach the full length.
            default:
                stream += data_packet(package, offset);
                offset += 2048;
                break;
            }
        }

        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // 1 MiB buffers hold the whole stream, which is at most 10 bytes plus 7 packets and 280
        // random bytes. So the send completes before anything is read.
        int buffer = 1 << 20;
        ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        ASSERT_EQ(::send(fds[1], stream.data(), stream.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stream.size()));
        ::shutdown(fds[1], SHUT_WR);

        int opens = 0;
        std::vector<int> closes;
        std::string stored;
        File_operate_s ops;
        ops.open = [&] {
            ++opens;
            return 0;
        };
        ops.write = [&](const void* data, std::uint32_t n) {
            EXPECT_EQ(opens, 1);
            stored.append(static_cast<const char*>(data), n);
            return 0;
        };
        ops.close = [&](unsigned char complete) { closes.push_back(complete); };
        // This runs on the test's own thread with a 500 ms frame time-out, and closes fds[0]
        // before it returns.
        upgrade_server_connection(fds[0], ops, 500);
        ::close(fds[1]);

        SCOPED_TRACE(round);
        EXPECT_LE(opens, 1);
        // close must have been called exactly once when open ran, and never otherwise.
        EXPECT_EQ(closes.size(), static_cast<std::size_t>(opens));
        EXPECT_LE(stored.size(), length);
        if (!closes.empty() && closes[0] == 1) {
            EXPECT_EQ(stored, package);
            ++complete;
        }
    }
    // The mix must also have produced complete transfers.
    EXPECT_GT(complete, 5);
}
