#include "platform/net.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_network.h"

using platform::ConnectStatus;
using platform::IoStatus;
using platform::TcpClient;
using testsupport::kCameraAddress;
using testsupport::Listener;
using testsupport::peerClose;
using testsupport::peerReceive;
using testsupport::peerSend;

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

TcpClient connectedClient(Listener& listener, int* serverFd)
{
    TcpClient client;
    EXPECT_TRUE(client.open());
    EXPECT_EQ(client.connect(kCameraAddress, listener.port(), 1000).status, ConnectStatus::Connected);
    *serverFd = listener.accept(1000);
    EXPECT_GE(*serverFd, 0);
    return client;
}

}  // namespace

TEST(TcpClientConnect, ReachesAListenerAndRefusesWhatIsNotThere)
{
    REQUIRE_SANDBOX();
    Listener listener(kCameraAddress, 0);
    TcpClient client;
    ASSERT_TRUE(client.open());
    EXPECT_EQ(client.connect(kCameraAddress, listener.port(), 500).status, ConnectStatus::Connected);
    EXPECT_TRUE(client.isOpen());

    // A refusal is reported as one, with the system's code, as soon as it
    // comes: not as a time-out after the whole wait.
    TcpClient refused;
    ASSERT_TRUE(refused.open());
    auto start = Clock::now();
    auto result = refused.connect(kCameraAddress, 1, 3000);
    EXPECT_LT(msSince(start), 1500);
    EXPECT_TRUE(result.status == ConnectStatus::Failed || result.status == ConnectStatus::ImmediateError)
        << static_cast<int>(result.status);
    EXPECT_EQ(result.code, testsupport::kConnectionRefused);
    EXPECT_FALSE(refused.isOpen());
}

TEST(TcpClientConnect, TextThatIsNotDottedIpv4NeverConnects)
{
    REQUIRE_SANDBOX();
    // A listener on every address: were a bad text taken as 0.0.0.0, the
    // connect would land here.
    Listener listener(testsupport::kEveryAddress, 0);
    for (const char* text : {"", "camera", "192.168.100", "192.168.100.300", " 192.168.100.100", "::1"}) {
        TcpClient client;
        ASSERT_TRUE(client.open());
        EXPECT_EQ(client.connect(text, listener.port(), 500).status, ConnectStatus::InvalidAddress) << text;
        EXPECT_FALSE(client.isOpen());
    }
    EXPECT_EQ(listener.accept(50), -1);
}

TEST(TcpClientConnect, GivesUpAfterItsTimeOut)
{
    REQUIRE_SANDBOX();
    std::string silent = testsupport::silentAddress();
    TcpClient client;
    ASSERT_TRUE(client.open());
    auto start = Clock::now();
    EXPECT_EQ(client.connect(silent, 2688, 300).status, ConnectStatus::TimedOut);
    long elapsed = msSince(start);
    EXPECT_GE(elapsed, 280);
    EXPECT_LT(elapsed, 1500);
    EXPECT_FALSE(client.isOpen());
}

TEST(TcpClientIo, SendAllDeliversABufferLargerThanTheSocketCanHold)
{
    REQUIRE_SANDBOX();
    Listener listener(kCameraAddress, 0);
    int server = -1;
    TcpClient client = connectedClient(listener, &server);

    std::vector<char> data(8 << 20);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + 3);
    std::vector<char> received;
    std::thread reader([&] {
        char buffer[3000];
        long n;
        while ((n = peerReceive(server, buffer, sizeof buffer)) > 0)
            received.insert(received.end(), buffer, buffer + n);
    });
    // Bounded both ways: a reader that gave up must fail the send, not hold
    // it. Under Windows the send time-out covers the one send call of all
    // 8 MiB, which wine on a loaded machine took 25 s to get through.
    constexpr int kWholeSendMs = 60000;
    client.setTimeouts(kWholeSendMs, kWholeSendMs);
    auto result = client.sendAll(data.data(), data.size());
    client.shutdownBoth();
    reader.join();
    peerClose(server);
    EXPECT_EQ(result.status, IoStatus::Ok);
    EXPECT_EQ(result.bytes, data.size());
    EXPECT_TRUE(received == data);
}

TEST(TcpClientIo, SendingToAClosedPeerFailsWithoutASignal)
{
    REQUIRE_SANDBOX();
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this test program
#endif
    Listener listener(kCameraAddress, 0);
    int server = -1;
    TcpClient client = connectedClient(listener, &server);
    // Bounds a send that is never woken: wine at times misses the reset
    // that arrives while a blocking send waits for room.
    client.setTimeouts(3000, 3000);
    peerClose(server);
    std::vector<char> data(1 << 20);
    platform::IoResult result{IoStatus::Ok, 0, 0};
    for (int i = 0; i < 20 && result.status == IoStatus::Ok; ++i)
        result = client.sendAll(data.data(), data.size());
    if (testsupport::underWine() && result.status == IoStatus::TimedOut)
        GTEST_SKIP() << "wine did not report the peer's reset to a waiting send; Windows does";
    EXPECT_EQ(result.status, IoStatus::Failed);
}

TEST(TcpClientIo, ReceiveExactlyJoinsSplitPiecesWithinOneTimeOut)
{
    REQUIRE_SANDBOX();
    Listener listener(kCameraAddress, 0);
    int server = -1;
    TcpClient client = connectedClient(listener, &server);

    std::thread writer([&] {
        peerSend(server, "\xCC", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        peerSend(server, "\xDD", 1);
    });
    unsigned char answer[2] = {};
    auto result = client.receiveExactly(answer, 2, 1000);
    writer.join();
    EXPECT_EQ(result.status, IoStatus::Ok);
    EXPECT_EQ(answer[0], 0xCC);
    EXPECT_EQ(answer[1], 0xDD);

    // One byte and then silence: the time-out covers both bytes together.
    peerSend(server, "\xCC", 1);
    auto start = Clock::now();
    result = client.receiveExactly(answer, 2, 300);
    EXPECT_EQ(result.status, IoStatus::TimedOut);
    EXPECT_EQ(result.bytes, 1u);
    EXPECT_LT(msSince(start), 1000);

    // One byte and then the end of the connection.
    peerSend(server, "\xCC", 1);
    peerClose(server);
    result = client.receiveExactly(answer, 2, 1000);
    EXPECT_EQ(result.status, IoStatus::Closed);
    EXPECT_EQ(result.bytes, 1u);
}

TEST(TcpClientIo, WaitingForReadabilityMayBeRepeatedAndLeavesEveryByteToTheReceive)
{
    REQUIRE_SANDBOX();
    Listener listener(kCameraAddress, 0);
    int server = -1;
    TcpClient client = connectedClient(listener, &server);

    // Many quiet waits in a row, as the telnet client's receive thread
    // makes them while the camera unpacks.
    for (int quiet = 0; quiet < 5; ++quiet) {
        auto start = Clock::now();
        EXPECT_EQ(client.waitReadable(100).status, IoStatus::TimedOut);
        EXPECT_GE(msSince(start), 90);
    }
    peerSend(server, "root@camera", 11);
    EXPECT_EQ(client.waitReadable(2000).status, IoStatus::Ok);
    char buffer[32];
    auto got = client.receiveSome(buffer, sizeof buffer);
    ASSERT_EQ(got.status, IoStatus::Ok);
    EXPECT_EQ(std::string(buffer, got.bytes), "root@camera");

    // The peer's end is something to read too.
    peerClose(server);
    EXPECT_EQ(client.waitReadable(2000).status, IoStatus::Ok);
    EXPECT_EQ(client.receiveSome(buffer, sizeof buffer).status, IoStatus::Closed);
}

TEST(TcpClientIo, ReceiveExactlyKeepsItsRulesWhenTheSocketHasATimeOutOfItsOwn)
{
    REQUIRE_SANDBOX();
    // The socket's receive time-out as the sender sets it (equal to the
    // wait), shorter than the wait, and longer (which must never stretch
    // the wait). The wait leaves the writer's 250 ms pause room for a busy
    // machine: wine has held a thread back for 3 s there.
    struct Case {
        const char* what;
        int socketMs;
        int waitMs;
    };
    const Case cases[] = {{"equal", 5000, 5000}, {"shorter", 100, 5000}, {"longer", 20000, 5000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Listener listener(kCameraAddress, 0);
        int server = -1;
        TcpClient client = connectedClient(listener, &server);
        client.setTimeouts(c.socketMs, c.socketMs);

        // Two pieces, the second after more than the shorter time-out.
        std::thread writer([&] {
            peerSend(server, "\xCC", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            peerSend(server, "\xDD", 1);
        });
        unsigned char answer[2] = {};
        auto result = client.receiveExactly(answer, 2, c.waitMs);
        writer.join();
        EXPECT_EQ(result.status, IoStatus::Ok);
        EXPECT_EQ(answer[0], 0xCC);
        EXPECT_EQ(answer[1], 0xDD);

        // Silence: the wait ends at its own time-out, not at the socket's.
        auto start = Clock::now();
        result = client.receiveExactly(answer, 2, 300);
        EXPECT_EQ(result.status, IoStatus::TimedOut);
        EXPECT_EQ(result.bytes, 0u);
        const long waited = msSince(start);
        EXPECT_GE(waited, 250);
        EXPECT_LT(waited, 2000);

        // The end of the connection, seen by the first receive.
        peerClose(server);
        EXPECT_EQ(client.receiveExactly(answer, 2, c.waitMs).status, IoStatus::Closed);
    }
}

TEST(TcpClientIo, ReceiveSomeHonoursTheSocketTimeOutAndShutdown)
{
    REQUIRE_SANDBOX();
    Listener listener(kCameraAddress, 0);
    int server = -1;
    TcpClient client = connectedClient(listener, &server);
    client.setTimeouts(200, 200);
    char buffer[16];
    auto start = Clock::now();
    EXPECT_EQ(client.receiveSome(buffer, sizeof buffer).status, IoStatus::TimedOut);
    EXPECT_LT(msSince(start), 1000);

    // A receive that waits without a limit on another thread ends when the
    // socket is shut down, while the peer stays connected and silent.
    client.setTimeouts(0, 0);  // 0: wait without a limit
    std::atomic<int> status{-1};
    std::atomic<bool> receiving{false};
    std::thread blocked([&] {
        receiving = true;
        status = static_cast<int>(client.receiveSome(buffer, sizeof buffer).status);
    });
    while (!receiving)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the receive call
    start = Clock::now();
    client.shutdownBoth();
    while (status.load() == -1 && msSince(start) < 3000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(status.load(), static_cast<int>(IoStatus::Closed)) << "the receive was not woken";
    EXPECT_LT(msSince(start), 1000);
    peerClose(server);  // when it was not woken, the peer's end is the only way out
    testsupport::Watchdog bound("the receive that waits without a limit", 5000);
    blocked.join();
}
