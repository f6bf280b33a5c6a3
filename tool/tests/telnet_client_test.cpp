#include "telnet_client.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "test_network.h"
#ifndef _WIN32
#include "telnet_service.h"
#endif

using testsupport::kCameraAddress;
using testsupport::Listener;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kPassword = "Ab3dE6gH9jK2mN5";
// How long the camera's side waits for an answer it expects; the wait ends
// as soon as the answer is whole.
constexpr int kAnswerMs = 3000;
// How long ending a client may take. The client itself ends within one
// receive slice (100 ms); the rest is room for a loaded machine, where a
// thread may wait its turn for hundreds of milliseconds. A client that
// waited on the camera instead would not end before the camera stops.
constexpr long kEndingMs = 2000;

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Waits for a condition that the client's threads bring about.
template <typename Condition>
bool eventually(Condition condition, int timeoutMs = 3000)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Standard output of the code under test, collected for inspection. GTest
// reports failures on standard output too, so they are passed on.
class CapturedStdout {
public:
    CapturedStdout() { testing::internal::CaptureStdout(); }
    ~CapturedStdout() { text(); }
    const std::string& text()
    {
        if (!done_) {
            done_ = true;
            text_ = testing::internal::GetCapturedStdout();
            if (::testing::Test::HasFailure())
                std::fputs(text_.c_str(), stdout);
        }
        return text_;
    }

private:
    bool done_ = false;
    std::string text_;
};

void clearReceiveBuffer()
{
    std::lock_guard<std::mutex> lock(telnetReceiveMutex);
    telnetReceiveBuffer.clear();
}

// The camera's side of one telnet connection, scripted by the test.
class ScriptedCamera {
public:
    ScriptedCamera() : listener_(kCameraAddress, 23) {}
    ~ScriptedCamera()
    {
        if (peer_ >= 0)
            testsupport::peerClose(peer_);
    }
    void accept() { peer_ = listener_.accept(2000); }
    bool connected() const { return peer_ >= 0; }
    void say(const std::string& text, int timeoutMs = testsupport::kPeerWaitMs)
    {
        testsupport::peerSend(peer_, text.data(), text.size(), timeoutMs);
    }
    // Everything the client sent within the time, or until n bytes came.
    std::string heard(int timeoutMs = 300, std::size_t n = 0)
    {
        std::string text;
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (n == 0 || text.size() < n) {
            long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || !testsupport::peerReadable(peer_, static_cast<int>(left)))
                break;
            char buffer[512];
            long got = testsupport::peerReceive(peer_, buffer, sizeof buffer);
            if (got <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }
    void hangUp()
    {
        testsupport::peerClose(peer_);
        peer_ = -1;
    }
    Listener& listener() { return listener_; }

private:
    Listener listener_;
    int peer_ = -1;
};

std::shared_ptr<telnetClient> connectTo(ScriptedCamera& camera, const std::string& password = kPassword)
{
    auto client = std::make_shared<telnetClient>(kCameraAddress, password, onTelnetReceive);
    camera.accept();
    EXPECT_TRUE(camera.connected());
    return client;
}

}  // namespace

// The camera's real login on a pseudo-terminal runs on Linux only.
#ifndef _WIN32
TEST(TelnetClientLogin, LogsIntoTheRealLoginAndCollectsCommandOutput)
{
    REQUIRE_SANDBOX();
    testsupport::TelnetService service(kPassword);
    clearReceiveBuffer();
    CapturedStdout captured;
    {
        auto client = std::make_shared<telnetClient>(kCameraAddress, kPassword, onTelnetReceive);
        int login = -1;
        for (int i = 0; i < 20 && login != 0; ++i)
            login = client->waitLogin();
        ASSERT_EQ(login, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        dumpReceiveBuffer();
        EXPECT_GT(client->send("echo answer=$((6*7))"), 0);
        EXPECT_TRUE(eventually([] { return copyReceiveBuffer().find("answer=42") != std::string::npos; }));
        EXPECT_GT(client->send("cat /etc/hostname /nonexistent"), 0);
        EXPECT_TRUE(eventually([] { return copyReceiveBuffer().find("No such file") != std::string::npos; }));
    }
    std::string out = captured.text();
    EXPECT_NE(out.find("login:"), std::string::npos);
    EXPECT_NE(out.find("Password:"), std::string::npos);
    EXPECT_EQ(out.find(kPassword), std::string::npos);
}

TEST(TelnetClientLogin, AWrongPasswordNeverLogsInAndTheNextPromptIsAnsweredAgain)
{
    REQUIRE_SANDBOX();
    testsupport::TelnetService service("TheRealPassword");
    CapturedStdout captured;
    std::string out;
    {
        auto client = std::make_shared<telnetClient>(kCameraAddress, kPassword, onTelnetReceive);
        EXPECT_EQ(client->waitLogin(), -1);
        // login waits a few seconds after a failure before it asks again.
        std::this_thread::sleep_for(std::chrono::milliseconds(4500));
        EXPECT_EQ(client->send("id"), -1);
    }
    out = captured.text();
    EXPECT_NE(out.find("Login incorrect"), std::string::npos);
    // The second prompt was answered with the user name again.
    std::size_t first = out.find("login:");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(out.find("root", out.find("login:", first + 1)), std::string::npos);
}
#endif

TEST(TelnetClientLogin, AnswersPromptsByTheFirstTextThatMatches)
{
    REQUIRE_SANDBOX();
    struct Case {
        const char* camera;     // one batch from the camera
        const char* answer;     // what the client sends back
        bool loggedIn;
    };
    const Case cases[] = {
        {"\xff\xfd\x01\xff\xfb\x01" "camera login: ", "root\n", false},
        {"Password: ", "Ab3dE6gH9jK2mN5\n", false},
        {"Login incorrect\r\ncamera login: ", "root\n", false},
        {"Password: root@camera:~# ", "Ab3dE6gH9jK2mN5\n", false},
        {"Welcome admin@camera\r\n", "", true},
        {"Login incorrect\r\n", "", false},
        {"Welcome\r\n", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.camera);
        ScriptedCamera camera;
        CapturedStdout captured;
        auto client = connectTo(camera);
        camera.say(c.camera);
        // An answer is waited for until it is whole; no answer, for a while.
        const std::string answer = c.answer;
        EXPECT_EQ(camera.heard(answer.empty() ? 300 : kAnswerMs, answer.size()), answer);
        if (c.loggedIn)
            EXPECT_TRUE(eventually([&] { return client->waitLogin() == 0; }));
        else
            EXPECT_EQ(client->waitLogin(), -1);
        client.reset();
        captured.text();
    }
}

TEST(TelnetClientLogin, SendWaitsForTheLoginWhileSendLineDoesNot)
{
    REQUIRE_SANDBOX();
    ScriptedCamera camera;
    CapturedStdout captured;
    auto client = connectTo(camera);
    EXPECT_EQ(client->send("reboot"), -1);
    EXPECT_EQ(camera.heard(100), "");
    EXPECT_EQ(client->sendLine(std::string("ls\0junk", 7)), 3);
    EXPECT_EQ(camera.heard(kAnswerMs, 3), "ls\n");

    camera.say("root@camera:~# ");
    ASSERT_TRUE(eventually([&] { return client->waitLogin() == 0; }));
    const std::string command = "cat /customer/tamvel/config/setting/sys.config";
    EXPECT_EQ(client->send(command), static_cast<int>(command.size() + 1));
    EXPECT_EQ(camera.heard(kAnswerMs, command.size() + 1), command + "\n");

    camera.hangUp();
    EXPECT_TRUE(eventually([&] { return client->send("id") == -1; }));
    client.reset();
    EXPECT_NE(captured.text().find("Connection closed\n"), std::string::npos);
}

TEST(TelnetClientLogin, WaitLoginGivesUpAfterHalfASecondAndReturnsAtOnceWhenLoggedIn)
{
    REQUIRE_SANDBOX();
    ScriptedCamera camera;
    CapturedStdout captured;
    auto client = connectTo(camera);
    auto start = Clock::now();
    EXPECT_EQ(client->waitLogin(), -1);
    long waited = msSince(start);
    // Five 100 ms looks: never less, and on a busy machine (wine stalled
    // this wait past 3 s beside a second suite) still far short of a wait
    // for a login that never comes.
    EXPECT_GE(waited, 480);
    EXPECT_LT(waited, 6000);

    camera.say("root@camera:~# ");
    EXPECT_TRUE(eventually([&] { return client->waitLogin() == 0; }));
    start = Clock::now();
    EXPECT_EQ(client->waitLogin(), 0);
    // No look-and-sleep round before the answer: well short of the give-up.
    EXPECT_LT(msSince(start), 400);
    client.reset();
    captured.text();
}

TEST(TelnetClientReceive, OutputAfterTheLoginReachesTheBufferExactlyAndInOrder)
{
    REQUIRE_SANDBOX();
    ScriptedCamera camera;
    clearReceiveBuffer();
    CapturedStdout captured;
    auto client = connectTo(camera);
    camera.say("root@camera:~# ");
    ASSERT_TRUE(eventually([&] { return client->waitLogin() == 0; }));
    EXPECT_EQ(copyReceiveBuffer(), "") << "the prompt that logged in stays out of the buffer";

    const std::string withZeros("a\0b\0\0c", 6);
    camera.say(withZeros);
    ASSERT_TRUE(eventually([&] { return copyReceiveBuffer().size() == 6; }));
    EXPECT_EQ(copyReceiveBuffer(), withZeros);

    // Many small pieces arrive as many chunks; their order is kept.
    std::string expected = withZeros;
    for (int i = 0; i < 200; ++i) {
        std::string piece = std::to_string(i) + ",";
        camera.say(piece);
        expected += piece;
        if (i % 20 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(eventually([&] { return copyReceiveBuffer().size() == expected.size(); }));
    EXPECT_EQ(copyReceiveBuffer(), expected);

    // The camera is quiet for seconds while it unpacks: the receive thread
    // waits through many of its 100 ms spells with nothing to read, and the
    // socket still delivers every byte after them, and still sends.
    const std::pair<std::string, int> pieces[] = {
        {"{\"vers", 350}, {"ion\": \"V1.0", 120}, {".120", 1000}, {".3\"}", 250}, {"\r\n", 0}};
    for (const auto& [piece, quietMs] : pieces) {
        camera.say(piece);
        expected += piece;
        std::this_thread::sleep_for(std::chrono::milliseconds(quietMs));
    }
    ASSERT_TRUE(eventually([&] { return copyReceiveBuffer().size() == expected.size(); }));
    EXPECT_EQ(copyReceiveBuffer(), expected);
    EXPECT_EQ(client->send("echo still here"), 16);
    EXPECT_EQ(camera.heard(kAnswerMs, 16), "echo still here\n");

    // Ended while it waits on a quiet camera: within about one spell.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto start = Clock::now();
    client.reset();
    EXPECT_LT(msSince(start), kEndingMs);
    std::string out = captured.text();
    EXPECT_EQ(out.find("a\0b", 0, 3), std::string::npos) << "text after the login is not printed";

    {
        CapturedStdout dumped;
        dumpReceiveBuffer();
        EXPECT_EQ(dumped.text(), expected);
    }
    EXPECT_EQ(copyReceiveBuffer(), "");
    CapturedStdout dumpedAgain;
    dumpReceiveBuffer();
    EXPECT_EQ(dumpedAgain.text(), "");
}

TEST(TelnetClientReceive, ACallbackFindingNothingPendingPassesAnEmptyList)
{
    REQUIRE_SANDBOX();
    ScriptedCamera camera;
    std::mutex seenMutex;
    std::vector<std::size_t> batchSizes;
    std::size_t bytes = 0;
    CapturedStdout captured;
    auto client = std::make_shared<telnetClient>(kCameraAddress, kPassword, [&](std::vector<std::string> chunks) {
        std::lock_guard<std::mutex> lock(seenMutex);
        batchSizes.push_back(chunks.size());
        for (const auto& chunk : chunks)
            bytes += chunk.size();
    });
    camera.accept();
    camera.say("root@camera:~# ");
    ASSERT_TRUE(eventually([&] { return client->waitLogin() == 0; }));
    std::size_t sent = 0;
    for (int i = 0; i < 300; ++i) {
        camera.say("xy");
        sent += 2;
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(seenMutex);
        return bytes == sent;
    }));
    {
        testsupport::Watchdog bound("ending the client", 5000);
        client.reset();  // waits for every callback
    }
    captured.text();
    std::size_t calls = batchSizes.size();
    std::size_t chunks = 0;
    for (std::size_t n : batchSizes)
        chunks += n;
    // One callback per received chunk: when one callback took several
    // chunks, later ones find nothing and still report, with an empty list.
    EXPECT_EQ(calls, chunks);
}

TEST(TelnetClientSafety, ThePasswordNeverReachesStandardOutput)
{
    REQUIRE_SANDBOX();
    ScriptedCamera camera;
    CapturedStdout captured;
    auto client = connectTo(camera);
    camera.say("Password: ");
    EXPECT_EQ(camera.heard(kAnswerMs, kPassword.size() + 1), kPassword + "\n");
    camera.say(kPassword + "\r\nLogin incorrect\r\n");  // a camera that echoes
    // The answer to the next prompt shows that the text before it has been
    // handled: the client handles what it receives in order.
    camera.say("camera login: ");
    EXPECT_EQ(camera.heard(kAnswerMs, 5), "root\n");
    client.reset();
    std::string out = captured.text();
    EXPECT_EQ(out.find(kPassword), std::string::npos);
    EXPECT_NE(out.find("Login incorrect"), std::string::npos);
}

TEST(TelnetClientSafety, APasswordWithALineBreakOrZeroByteIsRefusedBeforeConnecting)
{
    REQUIRE_SANDBOX();
    ScriptedCamera camera;
    for (const std::string& bad : {std::string("abc\ndef"), std::string("abc\rdef"), std::string("abc\0def", 7)}) {
        EXPECT_THROW(std::make_shared<telnetClient>(kCameraAddress, bad, onTelnetReceive), std::invalid_argument);
    }
    EXPECT_EQ(camera.listener().accept(100), -1);
}

TEST(TelnetClientConnect, FailuresThrowAfterTheirOwnLine)
{
    REQUIRE_SANDBOX();
    std::string silent = testsupport::silentAddress();
    struct Case {
        std::string address;
        std::string line;
        long minMs;
    };
    const Case cases[] = {
        {silent, "Connect timeout (1000 ms)\n", 950},
        // Nothing listens on port 23.
        {kCameraAddress, "Connect failed: " + std::to_string(testsupport::kConnectionRefused) + "\n", 0},
        {"", "Invalid address: \n", 0},
        {"192.168.100", "Invalid address: 192.168.100\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        testing::internal::CaptureStderr();
        auto start = Clock::now();
        try {
            telnetClient client(c.address, kPassword, onTelnetReceive);
            ADD_FAILURE() << "connected";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "connectToServer error");
        }
        long elapsed = msSince(start);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_GE(elapsed, c.minMs);
        EXPECT_LT(elapsed, 1500);
    }
}

TEST(TelnetClientReceive, AnExceptionInTheCallbackEndsOnlyThatCallback)
{
    REQUIRE_SANDBOX();
    ScriptedCamera camera;
    std::mutex seenMutex;
    std::string seen;
    int calls = 0;
    CapturedStdout captured;
    testing::internal::CaptureStderr();
    {
        auto client = std::make_shared<telnetClient>(kCameraAddress, kPassword, [&](std::vector<std::string> chunks) {
            std::lock_guard<std::mutex> lock(seenMutex);
            if (++calls == 1)
                throw std::bad_alloc();
            if (calls == 2)
                throw 42;
            for (const auto& chunk : chunks)
                seen += chunk;
        });
        camera.accept();
        camera.say("root@camera:~# ");
        ASSERT_TRUE(eventually([&] { return client->waitLogin() == 0; }));
        // Each piece waits for the callback of the one before, so that every
        // callback gets exactly one.
        for (const char* piece : {"lost", "lost too", "kept"}) {
            int before = 0;
            {
                std::lock_guard<std::mutex> lock(seenMutex);
                before = calls;
            }
            camera.say(piece);
            ASSERT_TRUE(eventually([&] {
                std::lock_guard<std::mutex> lock(seenMutex);
                return calls > before;
            }));
        }
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(seenMutex);
            return seen == "kept";
        }));
        // The client still works both ways and ends as usual.
        EXPECT_GT(client->send("id"), 0);
        EXPECT_EQ(camera.heard(kAnswerMs, 3), "id\n");
    }
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Error: telnet callback thread: std::bad_alloc"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Error: telnet callback thread: unknown exception"), std::string::npos) << errors;
    captured.text();
}

TEST(TelnetClientReceive, EndingTheClientNeverWaitsOnTheCamera)
{
    REQUIRE_SANDBOX();
    // A camera that stays connected, ended right after the connect, after
    // the receive went quiet, and while text keeps arriving: the receive
    // thread is caught in and between its receive calls.
    CapturedStdout captured;
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE(round);
        ScriptedCamera camera;
        auto client = connectTo(camera);
        camera.say("root@camera:~# ");
        std::atomic<bool> talking{round % 2 == 1};
        // Each line waits a short while at most: once the client has gone
        // the camera's sends may find no taker, and the talker must still
        // see that it is to stop.
        std::thread talker([&] {
            while (talking) {
                camera.say("output line\r\n", 500);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * (round % 4)));
        auto start = Clock::now();
        {
            testsupport::Watchdog bound("ending the client", 5000);
            client.reset();
        }
        EXPECT_LT(msSince(start), kEndingMs);
        talking = false;
        testsupport::Watchdog bound("the camera's talker", 5000);
        talker.join();
    }
}

TEST(TelnetClientReceive, EndingTheClientEndsEveryThreadThatRanACallback)
{
    REQUIRE_SANDBOX();
    // No thread of the client is left to end on its own: one that was let
    // go may never have run at all on some systems, and one still ending
    // after the client has gone touches a client that no longer exists.
    static std::atomic<bool> callbackThreadEnded{false};
    callbackThreadEnded = false;
    ScriptedCamera camera;
    CapturedStdout captured;
    std::atomic<int> calls{0};
    auto client = std::make_shared<telnetClient>(kCameraAddress, kPassword, [&](std::vector<std::string>) {
        thread_local testsupport::ThreadEndMark mark;
        mark.ended = &callbackThreadEnded;
        ++calls;
    });
    camera.accept();
    camera.say("root@camera:~# ");
    ASSERT_TRUE(eventually([&] { return client->waitLogin() == 0; }));
    camera.say("output");
    ASSERT_TRUE(eventually([&] { return calls > 0; }));
    {
        testsupport::Watchdog bound("ending the client", 5000);
        client.reset();
    }
    if (testsupport::kJoinWaitsForThreadLocals)
        EXPECT_TRUE(callbackThreadEnded) << "a thread that ran a callback was still ending";
}
