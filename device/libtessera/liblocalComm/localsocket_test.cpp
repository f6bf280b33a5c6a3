/*
 * Drives the IPC library over real sockets: the fixed path getters, the server's framing, request
 * cut and terminator, handler and callback slots, bad paths, silent or vanished peers and
 * concurrent clients, then each client call's buffer handling, time-outs, reply ownership and
 * logging. Server cases register scriptedHandler and steer it through g_script, which the server
 * thread reads under its mutex while the test thread changes it. Client cases use ScriptedPeer in
 * place of a server to send exact byte pieces. Log assertions flush the logger and read kLogFile
 * back.
 */
#include "localsocket.h"

#include "logger/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

// Real Unix-domain sockets and real server threads under "/var/". The camera
// sandbox gives every case its own process and a tmpfs over /var, so servers
// and registrations left running by one case never meet the next.
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// SetUp points the logger here for every fixture case, and logText reads it back.
const char* const kLogFile = "/tmp/localsocket_test.log";

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string logText()
{
    // Flushing first puts lines the logger still buffers into the file before it is read.
    Logger::get_logger()->flush();
    return readFile(kLogFile);
}

// The reply length as the server writes it: 4 bytes in the host's order.
std::string lengthBytes(int32_t length)
{
    // Four bytes in host order: on a little-endian host 10 becomes 0A 00 00 00.
    std::string bytes(sizeof length, '\0');
    std::memcpy(&bytes[0], &length, sizeof length);
    return bytes;
}

std::string frame(const std::string& body)
{
    // The whole frame as the server sends it, e.g. "ab" becomes the length 2 in four bytes
    // followed by 'a' 'b'.
    return lengthBytes(static_cast<int32_t>(body.size())) + body;
}

// Paths handed to the server must outlive it.
const char* keepPath(const std::string& path)
{
    // A std::list never moves its elements on push_back, so every c_str() handed out stays valid
    // for the life of the process, which detached server threads need.
    static std::list<std::string> kept;
    kept.push_back(path);
    return kept.back().c_str();
}

sockaddr_un addressOf(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies the NUL too and checks no length, so only paths that fit sun_path with their NUL may
    // come here.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// The test's own ends of a connection wait at most this long for a peer
// that neither reads nor writes (a full backlog holds a connect the same
// way), so a server that stalls fails the case instead of hanging it.
void boundWaits(int fd)
{
    // Five seconds for both receive and send on this descriptor.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int connectTo(const std::string& path)
{
    // Returns -1 when nobody accepts, which startServer uses as its readiness probe and the
    // stale-file case as proof that no one listens.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    boundWaits(fd);
    const sockaddr_un addr = addressOf(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads everything until the peer closes (or 5 s pass without a byte).
std::string readToEnd(int fd)
{
    boundWaits(fd);
    std::string all;
    char chunk[4096];
    for (;;) {
        // Ends on 0 when the peer closes or -1 when the 5 s bound expires, so a stalled server
        // costs at most that per wait.
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            break;
        all.append(chunk, static_cast<std::size_t>(got));
    }
    return all;
}

// A client that speaks the wire by hand: sends `request` and returns every
// byte the server wrote before closing.
std::string rawExchange(const std::string& path, const std::string& request)
{
    // "<no connection>" can never equal a frame or "", so a missing server fails the comparison
    // instead of passing for an empty reply.
    const int fd = connectTo(path);
    if (fd < 0)
        return "<no connection>";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply = readToEnd(fd);
    ::close(fd);
    return reply;
}

void startServer(const char* path)
{
    // The start call returns 0 whatever happens, so readiness is found by retrying connect every 5
    // ms for up to 3 s.
    ASSERT_EQ(T_ipc_server_start(path), 0);
    const auto deadline = Clock::now() + 3s;
    while (Clock::now() < deadline) {
        const int fd = connectTo(path);
        if (fd >= 0) {
            ::close(fd);  // an empty connection: the server calls no handler
            return;
        }
        std::this_thread::sleep_for(5ms);
    }
    // FAIL leaves only this helper; the calling case goes on and its exchanges then fail as well.
    FAIL() << "server did not come up on " << path;
}

// ---- what the registered handler does, set by each case ----

struct Seen {
    std::string request;
    // Whether the byte after request_len was a NUL.
    bool terminated;
};

// Shared by the test thread, which scripts the answer, and the server thread, which reads it in
// scriptedHandler. reply_len is kept apart from reply.size() so cases can hand the server a length
// of 0, -1 or past the reply buffer.
struct HandlerScript {
    std::mutex mutex;
    std::vector<Seen> seen;
    std::string reply;
    int reply_len = 0;
    std::chrono::milliseconds delay{0};

    void answer(const std::string& text, int length)
    {
        std::lock_guard<std::mutex> lock(mutex);
        reply = text;
        reply_len = length;
    }
    void answer(const std::string& text) { answer(text, static_cast<int>(text.size())); }
    std::vector<Seen> requests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    // Polls every 5 ms for up to 3 s; true once at least `count` requests were recorded.
    bool waitForRequests(std::size_t count)
    {
        const auto deadline = Clock::now() + 3s;
        while (Clock::now() < deadline) {
            if (requests().size() >= count)
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
} g_script;

// Records each request with its terminator, copies at most IPC_REPLY_MAX bytes of the scripted
// reply and sets the scripted length as it is, in range or not. The delay is taken under the lock
// but slept outside it, so the test thread can rescript meanwhile.
int scriptedHandler(unsigned char* request, int request_len, unsigned char* reply,
                    int* reply_len)
{
    std::chrono::milliseconds delay;
    {
        std::lock_guard<std::mutex> lock(g_script.mutex);
        g_script.seen.push_back(
            {std::string(reinterpret_cast<char*>(request), static_cast<std::size_t>(request_len)),
             request[request_len] == '\0'});
        std::memcpy(reply, g_script.reply.data(),
                    std::min<std::size_t>(g_script.reply.size(), IPC_REPLY_MAX));
        *reply_len = g_script.reply_len;
        delay = g_script.delay;
    }
    std::this_thread::sleep_for(delay);
    return 0;
}

int echoHandler(unsigned char* request, int request_len, unsigned char* reply, int* reply_len)
{
    // At most 5 + 860 = 865 bytes, which fits the 1024-byte reply buffer.
    const std::string text = "echo:" + std::string(reinterpret_cast<char*>(request),
                                                   static_cast<std::size_t>(request_len));
    std::memcpy(reply, text.data(), text.size());
    *reply_len = static_cast<int>(text.size());
    return 0;
}

std::atomic<int> g_handler_calls{0};
// Counts calls and answers with length 0, so the server sends nothing back.
int countingHandler(unsigned char*, int, unsigned char*, int* reply_len)
{
    ++g_handler_calls;
    *reply_len = 0;
    return 0;
}

// ---- a server that misbehaves on purpose, for the client calls ----

// Accepts one connection, reads the request once, writes the scripted
// pieces (pausing after each as told), keeps the connection open for `hold`
// and closes.
class ScriptedPeer {
public:
    // Each piece goes out in one send followed by its pause, so a frame can be split wherever a
    // case wants.
    struct Piece {
        std::string bytes;
        std::chrono::milliseconds pause{0};
    };

    ScriptedPeer(const std::string& path, std::vector<Piece> pieces,
                 std::chrono::milliseconds hold = 0ms)
        : path_(path)
    {
        ::unlink(path.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un addr = addressOf(path);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 5) != 0)
            ADD_FAILURE() << "scripted peer cannot listen on " << path;
        thread_ = std::thread([this, pieces = std::move(pieces), hold] {
            pollfd ready{listener_, POLLIN, 0};
            // Waits at most 5 s for a client; when none comes the thread ends, so the destructor's
            // join cannot hang.
            if (::poll(&ready, 1, 5000) != 1)
                return;
            const int fd = ::accept(listener_, nullptr, nullptr);
            boundWaits(fd);
            char buffer[4096];
            // One receive only: the recorded request is what the client's first send delivered.
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (got > 0)
                    request_.assign(buffer, static_cast<std::size_t>(got));
            }
            for (const Piece& piece : pieces) {
                ::send(fd, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(piece.pause);
            }
            // Keeps the connection open after the last piece so the client meets silence rather
            // than end of stream, which the time-out cases need.
            std::this_thread::sleep_for(hold);
            ::close(fd);
        });
    }
    ~ScriptedPeer()
    {
        // Joined before the listener closes, since the thread still uses listener_.
        thread_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    std::string request()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }

private:
    std::string path_;
    int listener_ = -1;
    std::mutex mutex_;
    std::string request_;
    std::thread thread_;
};

// ---- what T_ipc_client_send hands its callback ----

struct ClientSeen {
    std::mutex mutex;
    int calls = 0;
    std::string reply;
    int reply_len = 0;
} g_client_seen;

// A length of 0 or -1 both record an empty reply while keeping the length itself.
void recordReply(const char* reply, int reply_len)
{
    std::lock_guard<std::mutex> lock(g_client_seen.mutex);
    ++g_client_seen.calls;
    g_client_seen.reply_len = reply_len;
    g_client_seen.reply.assign(reply, reply_len > 0 ? static_cast<std::size_t>(reply_len) : 0);
}

// The sandbox runs the test binary as the first process of its PID
// namespace, which the kernel shields from signals it has no handler for;
// cases about SIGPIPE therefore run in a child process.
template <typename Body>
void inOrdinaryProcess(Body body)
{
    // EXPECT_EXIT runs the body in a child; any recorded failure turns into exit code 1, and a
    // death by SIGPIPE fails the expectation too.
    EXPECT_EXIT(
        {
            body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

class LocalSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("CAMERA_SANDBOX") == nullptr)
            GTEST_SKIP() << "writes sockets under /var: run inside the camera sandbox";
        // The threadsafe style re-runs the binary for the child instead of forking a process that
        // already has server threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        Logger::set_log_file(kLogFile, "ipc", "info", 0, 0);
        Logger::get_logger();
    }

    // A fresh path under /var for this case.
    static const char* freshPath(const std::string& stem)
    {
        // The counter makes every path unique within the process, and keepPath keeps it alive for
        // the server.
        static int counter = 0;
        return keepPath("/var/ipc_" + stem + "_" + std::to_string(++counter));
    }
};

}  // namespace

// ---- the services' socket paths ----

TEST(LocalSocketPaths, EveryServiceHasItsFixedPath)
{
    const std::vector<std::pair<const char*, const char*>> cases = {
        {T_ipc_get_stream_path(), "/var/stream_path"},
        {T_ipc_get_network_path(), "/var/network_path"},
        {T_ipc_get_wifi_path(), "/var/wifi_path"},
        {T_ipc_get_onvif_path(), "/var/onvif_path"},
        {T_ipc_get_upgrade_path(), "/var/upgrade_path"},
        {T_ipc_get_monitor_path(), "/var/monitor_path"},
        {T_ipc_get_uvc_path(), "/var/uvc_path"},
        {T_ipc_get_webproxy_path(), "/var/webproxy_path"},
        {T_ipc_get_ntp_path(), "/var/ntp_path"},
        {T_ipc_get_mcu_path(), "/var/mcu_path"},
        {T_ipc_get_system_path(), "/var/sys_path"},
        {T_ipc_get_video_path(), "/var/video_path"},
    };
    for (const auto& [got, expected] : cases)
        EXPECT_STREQ(got, expected);
}

TEST(LocalSocketPaths, NetworkStreamServicesByIndex)
{
    // Index 6 and the largest unsigned value both fall outside the table and give "".
    const std::vector<std::pair<unsigned int, const char*>> cases = {
        {0, "/var/ndi_path"},      {1, "/var/rtsp_path"}, {2, "/var/rtmp_path"},
        {3, "/var/websocket_path"}, {4, "/var/srt_path"},  {5, "/var/gb28181_path"},
        {6, ""},                   {0xFFFFFFFFu, ""},
    };
    for (const auto& [index, expected] : cases)
        EXPECT_STREQ(T_ipc_get_network_stream_path(index), expected) << index;

    int count = 0;
    const char* const* all = T_ipc_get_all_network_stream_path(&count);
    ASSERT_EQ(count, 6);
    // The array lists the paths in the same order as the index getter.
    for (int i = 0; i < count; ++i)
        EXPECT_STREQ(all[i], T_ipc_get_network_stream_path(static_cast<unsigned int>(i)));
}

// ---- the server ----

TEST_F(LocalSocketTest, ReplyIsFramedAsNativeLengthAndText)
{
    const char* path = freshPath("framing");
    T_ipc_server_init2(scriptedHandler);
    startServer(path);

    struct Case {
        const char* name;
        std::string reply;
        int reply_len;
        std::string wire;
    };
    // 43 characters, the length whose bytes the endianness check looks at.
    const std::string text = "tamvel://upgrade?func=unknow&step=verifying";
    const std::string full(IPC_REPLY_MAX, 'r');
    const std::string binary("a\0b", 3);
    // The last three lengths are refused: the server closes without writing, so the raw exchange
    // sees "". A NUL inside a reply still counts, and a length of 2 sends only "ab".
    const std::vector<Case> cases = {
        {"message text", text, static_cast<int>(text.size()), frame(text)},
        {"bytes after a NUL count", binary, 3, frame(binary)},
        {"whole reply buffer", full, IPC_REPLY_MAX, frame(full)},
        {"only the stated length", "abcdef", 2, frame("ab")},
        {"zero length sends nothing", text, 0, ""},
        {"length past the buffer sends nothing", full, IPC_REPLY_MAX + 1, ""},
        {"negative length sends nothing", text, -1, ""},
    };
    for (const Case& c : cases) {
        // The server serves one connection at a time, so each exchange sees the answer scripted
        // just before it.
        g_script.answer(c.reply, c.reply_len);
        EXPECT_EQ(rawExchange(path, "tamvel://upgrade?func=upgrade_status"), c.wire) << c.name;
    }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The camera is little-endian: 43 goes out as 2B 00 00 00.
    g_script.answer(text);
    EXPECT_EQ(rawExchange(path, "x").substr(0, 4), std::string("\x2b\0\0\0", 4));
#endif
    // The 1025 case is the one whose refusal is looked for in the log.
    EXPECT_NE(logText().find("reply length 1025 out of range"), std::string::npos);
}

TEST_F(LocalSocketTest, RequestReachesHandlerCutToItsLimitAndTerminated)
{
    const char* path = freshPath("request");
    T_ipc_server_init2(scriptedHandler);
    g_script.answer("ok");
    startServer(path);

    struct Case {
        std::size_t sent;
        std::size_t seen;
    };
    // Cases around IPC_REQUEST_MAX (860): up to 860 bytes arrive whole, 861 and 1000 are cut to
    // their first 860.
    const std::vector<Case> cases = {{1, 1}, {3, 3}, {859, 859}, {860, 860}, {861, 860}, {1000, 860}};
    std::string pattern;
    // Letters repeat every 26 bytes, so a cut at the wrong place shows up as a different string.
    for (int i = 0; i < 1000; ++i)
        pattern += static_cast<char>('a' + i % 26);
    for (const Case& c : cases) {
        EXPECT_EQ(rawExchange(path, pattern.substr(0, c.sent)), frame("ok")) << c.sent;
        const auto seen = g_script.requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().request, pattern.substr(0, c.seen)) << c.sent;
        // The terminator is there even for a full 860-byte request.
        EXPECT_TRUE(seen.back().terminated) << c.sent;
    }
    // One handler call per exchange; the empty readiness probe adds none.
    EXPECT_EQ(g_script.requests().size(), cases.size());
}

TEST_F(LocalSocketTest, ConnectionWithoutRequestCallsNoHandler)
{
    const char* path = freshPath("empty");
    T_ipc_server_init2(countingHandler);
    startServer(path);  // its readiness probe is itself such a connection

    // Closing the write side gives the server end of stream with no bytes, so it calls no handler
    // and closes without a reply.
    const int silent = connectTo(path);
    ASSERT_GE(silent, 0);
    ::shutdown(silent, SHUT_WR);
    EXPECT_EQ(readToEnd(silent), "");
    ::close(silent);

    // "one" reaches countingHandler, whose length 0 means nothing is sent; the count of 1 shows
    // only this non-empty request was handled.
    EXPECT_EQ(rawExchange(path, "one"), "");
    EXPECT_EQ(g_handler_calls.load(), 1);
}

TEST_F(LocalSocketTest, CallbackReplyIsSentAndReleasedAndReplacesTheHandler)
{
    const char* path = freshPath("callback");
    T_ipc_server_init2(countingHandler);
    // Registered after countingHandler, so it takes that slot's place; it checks the server hands
    // it a null pointer and 0 on every call.
    T_ipc_server_init3([](const char* request, int request_len, char** reply, int* reply_len) {
        EXPECT_EQ(*reply, nullptr);
        EXPECT_EQ(*reply_len, 0);
        const std::string text(request, static_cast<std::size_t>(request_len));
        if (text == "quiet")
            return;
        if (text == "empty") {
            // Handed over with no length: never sent, still released.
            *reply = static_cast<char*>(std::malloc(8));
            return;
        }
        const std::string answer = "pong:" + text;
        *reply = static_cast<char*>(std::malloc(answer.size()));
        std::memcpy(*reply, answer.data(), answer.size());
        *reply_len = static_cast<int>(answer.size());
    });
    startServer(path);

    EXPECT_EQ(rawExchange(path, "ping"), frame("pong:ping"));
    EXPECT_EQ(rawExchange(path, "quiet"), "");
    EXPECT_EQ(rawExchange(path, "empty"), "");
    // Zero calls show that registering the callback cleared the handler.
    EXPECT_EQ(g_handler_calls.load(), 0);

    // Back to a handler: the callback's slot is cleared.
    T_ipc_server_init2(echoHandler);
    EXPECT_EQ(rawExchange(path, "ping"), frame("echo:ping"));
}

TEST_F(LocalSocketTest, StaleSocketFileOnTheDaemonPathIsReplaced)
{
    // The real daemon path, which the sandbox's per-case tmpfs over /var keeps apart from other
    // cases.
    const char* path = T_ipc_get_upgrade_path();
    {
        // What a killed daemon leaves behind: a socket file nobody listens on.
        const int old = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un addr = addressOf(path);
        ASSERT_EQ(::bind(old, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ::close(old);
        struct stat st;
        ASSERT_EQ(::stat(path, &st), 0);
        ASSERT_TRUE(S_ISSOCK(st.st_mode));
        // The socket file exists but nothing listens, so connect is refused.
        ASSERT_LT(connectTo(path), 0);
    }
    T_ipc_server_init2(echoHandler);
    startServer(path);
    char reply[64] = {};
    int reply_len = sizeof reply;
    // 36 is the length of the request text without its NUL.
    ASSERT_EQ(T_ipc_client_send_ext(path, "tamvel://upgrade?func=upgrade_status", 36, reply,
                                    &reply_len),
              0);
    EXPECT_EQ(std::string(reply, static_cast<std::size_t>(reply_len)),
              "echo:tamvel://upgrade?func=upgrade_status");
    // Logged by the server thread as it starts.
    EXPECT_NE(logText().find("start thread_transfer"), std::string::npos);
}

TEST_F(LocalSocketTest, ServerOnTheCallingThreadReturnsOnlyWhenItFails)
{
    struct Case {
        std::string path;
        const char* message;
    };
    // Linux's sun_path holds 108 bytes including the NUL, so a 108-character path has no room and
    // is refused instead of cut.
    const std::string tooLong = "/var/" + std::string(103, 'p');  // 108 characters
    const std::vector<Case> cases = {
        {"/var/no/such/folder/sock", "bind err!"},
        {tooLong, "bind err!"},
        {"", "bind err!"},
    };
    // A non-null second argument runs the server on this thread; each path fails during setup, so
    // the call returns, and all three failures are logged as "bind err!".
    int flag = 1;
    for (const Case& c : cases) {
        EXPECT_EQ(T_ipc_server_start(keepPath(c.path), &flag), 0) << c.path;
        EXPECT_NE(logText().find(c.message), std::string::npos) << c.path;
    }
    // A path cut to fit would have named another file.
    EXPECT_NE(::access(tooLong.substr(0, 107).c_str(), F_OK), 0);
}

TEST_F(LocalSocketTest, SilentPeerHoldsTheServerOnlyBriefly)
{
    const char* path = freshPath("silent");
    T_ipc_server_init2(echoHandler);
    startServer(path);

    // Connects and says nothing: the server must not wait for it forever.
    const int silent = connectTo(path);
    ASSERT_GE(silent, 0);

    // The server drops the silent connection after its 2 s receive time-out and then answers this
    // one, so the call ends well under 4 s although the client would wait 5.
    const auto start = Clock::now();
    char reply[64] = {};
    int reply_len = sizeof reply;
    EXPECT_EQ(T_ipc_client_send_ext2(path, "next", 4, reply, &reply_len, 5), 0);
    EXPECT_EQ(std::string(reply, static_cast<std::size_t>(reply_len)), "echo:next");
    EXPECT_LT(Clock::now() - start, 4s);
    ::close(silent);
}

TEST_F(LocalSocketTest, ClientLeavingBeforeTheReplyCostsOnlyThatReply)
{
    inOrdinaryProcess([] {
        const char* path = freshPath("leaver");
        T_ipc_server_init2(scriptedHandler);
        g_script.answer("late reply");
        // The 200 ms delay lets the client close before the handler returns, so the server's reply
        // goes to a peer that has gone.
        g_script.delay = 200ms;
        startServer(path);

        // The server writes to a peer that has gone: the broken pipe must not
        // end the process.
        const int leaver = connectTo(path);
        ASSERT_GE(leaver, 0);
        ::send(leaver, "bye", 3, MSG_NOSIGNAL);
        ::close(leaver);
        ASSERT_TRUE(g_script.waitForRequests(1));

        // With the delay cleared, an answer to the next exchange shows the process and its server
        // both lived on.
        g_script.delay = 0ms;
        EXPECT_EQ(rawExchange(path, "still there?"), frame("late reply"));
    });
}

TEST_F(LocalSocketTest, ConnectionOnDescriptorZeroIsServed)
{
    // A daemon started without standard input hands out descriptor 0 to the
    // first connection it accepts.
    const char* path = freshPath("fdzero");
    T_ipc_server_init2(echoHandler);
    startServer(path);

    const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The client must not itself hold descriptor 0; closing 0 then leaves it the lowest free
    // descriptor, which the server's accept receives.
    ASSERT_GT(client, 0);
    ::close(0);
    const sockaddr_un addr = addressOf(path);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::send(client, "zero", 4, MSG_NOSIGNAL);
    EXPECT_EQ(readToEnd(client), frame("echo:zero"));
    ::close(client);
}

TEST_F(LocalSocketTest, ClientsWaitTheirTurnAndEachGetsItsOwnReply)
{
    const char* path = freshPath("queue");
    T_ipc_server_init2(echoHandler);
    startServer(path);

    // 4 threads of 25 rounds send 100 requests through one serialised server; any reply that is
    // not the echo of its own request counts as a mismatch.
    constexpr int kClients = 4;
    constexpr int kRounds = 25;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int r = 0; r < kRounds; ++r) {
                const std::string request = "client" + std::to_string(c) + "-" + std::to_string(r);
                // Null asks ext3 to allocate the reply; free() of a still-null pointer does
                // nothing.
                char* reply = nullptr;
                int reply_len = 0;
                const int result = T_ipc_client_send_ext3(path, request.data(),
                                                          static_cast<int>(request.size()),
                                                          &reply, &reply_len);
                if (result != 0 || reply == nullptr ||
                    std::string(reply, static_cast<std::size_t>(reply_len)) != "echo:" + request)
                    ++mismatches;
                std::free(reply);
            }
        });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// ---- the client ----

TEST_F(LocalSocketTest, ClientReadsWhatTheServerSendsIntoItsBuffer)
{
    struct Case {
        const char* name;
        std::vector<ScriptedPeer::Piece> pieces;
        int buffer_size;
        int timeout_sec;
        int result;
        int reply_len;
        std::string reply;
    };
    const std::string twenty(20, 't');
    std::string threeHundred;
    for (int i = 0; i < 300; ++i)
        threeHundred += static_cast<char>('A' + i % 26);
    // A 300-byte reply into 100 bytes is cut and logged; pieces with 50 ms pauses must be
    // reassembled; a peer that closes early leaves what came. No length, half a length, a length
    // with no body, a negative length and a zero-size buffer each fail with reply_len 0.
    const std::vector<Case> cases = {
        {"reply that fits", {{frame(twenty)}}, 100, 6, 0, 20, twenty},
        {"reply larger than the buffer", {{frame(threeHundred)}}, 100, 6, 0, 100,
         threeHundred.substr(0, 100)},
        {"reply exactly the buffer", {{frame(threeHundred)}}, 300, 6, 0, 300, threeHundred},
        {"reply in pieces", {{lengthBytes(10) + "hello", 50ms}, {"world"}}, 100, 6, 0, 10,
         "helloworld"},
        {"length in pieces", {{lengthBytes(5).substr(0, 2), 50ms}, {lengthBytes(5).substr(2) + "abcde"}},
         100, 6, 0, 5, "abcde"},
        {"fewer bytes than announced", {{lengthBytes(10) + "four"}}, 100, 6, 0, 4, "four"},
        {"no reply at all", {}, 100, 6, -1, 0, ""},
        {"half a length", {{lengthBytes(10).substr(0, 2)}}, 100, 6, -1, 0, ""},
        {"length and nothing more", {{lengthBytes(10)}}, 100, 6, -1, 0, ""},
        {"negative length", {{lengthBytes(-5) + "abcde"}}, 100, 6, -1, 0, ""},
        {"zero-size buffer", {{frame(twenty)}}, 0, 6, -1, 0, ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string path = "/var/ipc_peer_" + std::to_string(++index);
        ScriptedPeer peer(path, c.pieces);
        // One byte past the stated size, filled with 0x7f, serves as a guard that is checked after
        // the call.
        std::vector<char> buffer(static_cast<std::size_t>(c.buffer_size) + 1, '\x7f');
        int reply_len = c.buffer_size;
        EXPECT_EQ(T_ipc_client_send_ext2(path.c_str(), "request", 7, buffer.data(), &reply_len,
                                         c.timeout_sec),
                  c.result)
            << c.name;
        EXPECT_EQ(reply_len, c.reply_len) << c.name;
        if (c.reply_len > 0) {
            EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(c.reply_len)), c.reply)
                << c.name;
        }
        // Nothing is written past the caller's buffer.
        EXPECT_EQ(buffer[static_cast<std::size_t>(c.buffer_size)], '\x7f') << c.name;
        // The peer's record shows the request went out whole in every case.
        EXPECT_EQ(peer.request(), "request") << c.name;
    }
    EXPECT_NE(logText().find("recv buffer is too small, the value is 100: please increase buffer to 300"),
              std::string::npos);
}

TEST_F(LocalSocketTest, ClientGivesUpWhenTheServerStaysSilent)
{
    struct Case {
        const char* name;
        std::vector<ScriptedPeer::Piece> pieces;
        int reply_len;
    };
    // With nothing sent the length counts as 0 and reply_len ends 0; with a length and then
    // silence the body's receive times out and reply_len ends -1.
    const std::vector<Case> cases = {
        {"nothing at all", {}, 0},
        {"length then silence", {{lengthBytes(10)}}, -1},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string path = "/var/ipc_mute_" + std::to_string(++index);
        // The 2 s hold outlasts the 1 s client time-out, so the client leaves on its own clock;
        // the 900 ms to 1900 ms window checks exactly that.
        ScriptedPeer peer(path, c.pieces, 2000ms);
        char buffer[32];
        int reply_len = sizeof buffer;
        const auto start = Clock::now();
        EXPECT_EQ(T_ipc_client_send_ext2(path.c_str(), "hello?", 6, buffer, &reply_len, 1), -1)
            << c.name;
        const auto waited = Clock::now() - start;
        EXPECT_EQ(reply_len, c.reply_len) << c.name;
        EXPECT_GE(waited, 900ms) << c.name;
        EXPECT_LT(waited, 1900ms) << c.name;
    }
}

// Covers ext3's three outcomes: a 20-byte reply in a buffer the call allocates and the caller
// frees, nothing received leaving the pointer null with length 0, and a caller's 8-byte buffer
// receiving the first 8 bytes.
TEST_F(LocalSocketTest, AllocatedReplyBelongsToTheCallerOnlyWhenSomethingArrived)
{
    const std::string twenty = "twenty bytes of text";
    {
        ScriptedPeer peer("/var/ipc_alloc_1", {{frame(twenty)}});
        char* reply = nullptr;
        int reply_len = 0;
        ASSERT_EQ(T_ipc_client_send_ext3("/var/ipc_alloc_1", "q", 1, &reply, &reply_len), 0);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply_len, 20);
        EXPECT_EQ(std::string(reply), twenty);  // NUL right after the reply
        std::free(reply);
    }
    {
        ScriptedPeer peer("/var/ipc_alloc_2", {});
        char* reply = nullptr;
        int reply_len = 0;
        EXPECT_EQ(T_ipc_client_send_ext3("/var/ipc_alloc_2", "q", 1, &reply, &reply_len), -1);
        EXPECT_EQ(reply, nullptr);
        EXPECT_EQ(reply_len, 0);
    }
    {
        // With a buffer of the caller's, ext3 reads into it.
        ScriptedPeer peer("/var/ipc_alloc_3", {{frame(twenty)}});
        char own[8];
        char* reply = own;
        int reply_len = sizeof own;
        EXPECT_EQ(T_ipc_client_send_ext3("/var/ipc_alloc_3", "q", 1, &reply, &reply_len), 0);
        EXPECT_EQ(reply, own);
        EXPECT_EQ(std::string(own, sizeof own), twenty.substr(0, 8));
    }
}

TEST_F(LocalSocketTest, SendHandsEveryOutcomeToTheReplyCallback)
{
    // T_ipc_client_send reads into its own IPC_REPLY_MAX buffer and calls recordReply after every
    // send.
    const char* path = freshPath("send");
    T_ipc_server_init2(scriptedHandler);
    T_ipc_client_init(recordReply);
    startServer(path);

    struct Case {
        const char* name;
        std::string reply;
        int reply_len;
        int result;
    };
    const std::string full(IPC_REPLY_MAX, 'z');
    // A full 1024-byte reply leaves no room for a terminator yet reaches the callback whole; a
    // length of 0 makes the server send nothing, so the call fails and the callback gets 0.
    const std::vector<Case> cases = {
        {"short reply", "tamvel://upgrade?func=soc&step=finish&upgrade_type=soc", 54, 0},
        {"reply filling the buffer, no terminator", full, IPC_REPLY_MAX, 0},
        {"no reply", "", 0, -1},
    };
    for (const Case& c : cases) {
        g_script.answer(c.reply, c.reply_len);
        const int before = g_client_seen.calls;
        EXPECT_EQ(T_ipc_client_send(path, "tamvel://upgrade?func=upgrade_status", 36), c.result)
            << c.name;
        std::lock_guard<std::mutex> lock(g_client_seen.mutex);
        EXPECT_EQ(g_client_seen.calls, before + 1) << c.name;
        EXPECT_EQ(g_client_seen.reply_len, c.reply_len) << c.name;
        EXPECT_EQ(g_client_seen.reply, c.reply.substr(0, static_cast<std::size_t>(c.reply_len)))
            << c.name;
    }
    const std::string log = logText();
    // The length line appears only after a successful read, the "no data" line only for the empty
    // case.
    EXPECT_NE(log.find("T_ipc_client_send replayLen: 1024"), std::string::npos);
    EXPECT_NE(log.find("It has no data respone."), std::string::npos);

    // Nobody listening: the callback still hears of it, with nothing.
    EXPECT_EQ(T_ipc_client_send("/var/nobody_path", "x", 1), -1);
    std::lock_guard<std::mutex> lock(g_client_seen.mutex);
    // A failed connection sets reply_len to 0 before any read, and the callback still runs with
    // it.
    EXPECT_EQ(g_client_seen.reply_len, 0);
}

TEST_F(LocalSocketTest, SendWaitsLongerThanASlowHandler)
{
    const char* path = freshPath("slow");
    T_ipc_server_init2(scriptedHandler);
    g_script.answer("took a while");
    // 1.5 s stays under both the client's 6 s receive time-out and the server's 2 s send time-out,
    // so the reply still arrives.
    g_script.delay = 1500ms;
    startServer(path);
    T_ipc_client_init(recordReply);
    EXPECT_EQ(T_ipc_client_send(path, "hurry", 5), 0);
    std::lock_guard<std::mutex> lock(g_client_seen.mutex);
    EXPECT_EQ(g_client_seen.reply, "took a while");
}

TEST_F(LocalSocketTest, NoServerMeansFailureAndTwoLogLines)
{
    struct Case {
        std::string path;
        int error;
    };
    // No socket file fails connect with ENOENT; a 205-character path is refused before connect
    // with ENAMETOOLONG, yet both log the same two lines with their error.
    const std::vector<Case> cases = {
        {"/var/nobody_path", ENOENT},
        {"/var/" + std::string(200, 'n'), ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        char buffer[16];
        int reply_len = sizeof buffer;
        EXPECT_EQ(T_ipc_client_send_ext(c.path.c_str(), "x", 1, buffer, &reply_len), -1);
        EXPECT_EQ(reply_len, 0);
        const std::string log = logText();
        EXPECT_NE(log.find("connect err! " + c.path), std::string::npos) << c.error;
        EXPECT_NE(log.find("create_socket error: " + std::to_string(c.error) + ", " +
                           std::strerror(c.error) + " file " + c.path),
                  std::string::npos)
            << c.error;
    }
}

TEST_F(LocalSocketTest, RequestTheServerWillNotTakeFailsWithoutEndingTheClient)
{
    // In a child, so a SIGPIPE from sending into the closed connection would show as a failed
    // exit.
    inOrdinaryProcess([] {
        const char* path = freshPath("flood");
        T_ipc_server_init2(scriptedHandler);
        g_script.answer("ok");
        startServer(path);

        // Far more than the socket holds: the server reads its share, answers
        // and closes while the client is still sending into a broken pipe.
        const std::string flood(4 * 1024 * 1024, 'f');
        char buffer[16];
        int reply_len = sizeof buffer;
        EXPECT_EQ(T_ipc_client_send_ext(path, flood.data(), static_cast<int>(flood.size()),
                                        buffer, &reply_len),
                  -1);
        EXPECT_EQ(reply_len, 0);

        // Requests that cannot be what the caller meant: nothing goes out.
        reply_len = sizeof buffer;
        // A null request with a positive length, and a negative length, are refused before any
        // connection is made.
        EXPECT_EQ(T_ipc_client_send_ext(path, nullptr, 2, buffer, &reply_len), -1);
        EXPECT_EQ(reply_len, 0);
        reply_len = sizeof buffer;
        EXPECT_EQ(T_ipc_client_send_ext(path, "ok", -1, buffer, &reply_len), -1);
        EXPECT_EQ(reply_len, 0);

        // The server takes one connection at a time, so once this is
        // answered every earlier request has been handled.
        EXPECT_EQ(rawExchange(path, "last"), frame("ok"));
        const auto seen = g_script.requests();
        // Only the flood's first 860 bytes and "last" reached the handler; the refused calls never
        // arrived.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].request, flood.substr(0, IPC_REQUEST_MAX));
        EXPECT_EQ(seen[1].request, "last");
    });
}

TEST_F(LocalSocketTest, MultiReachesEveryPathInOrder)
{
    const char* live = freshPath("multi_live");
    T_ipc_server_init2(scriptedHandler);
    g_script.answer("ignored");
    startServer(live);

    const char* endingInFailure[] = {"/var/multi_missing_a", live, "/var/multi_missing_b"};
    // The middle path gets the request, but the result is that of the last path, which fails; both
    // missing paths log in list order.
    EXPECT_EQ(T_ipc_client_send_multi(endingInFailure, 3, "notify", 6), -1);
    ASSERT_TRUE(g_script.waitForRequests(1));
    EXPECT_EQ(g_script.requests().back().request, "notify");
    const std::string log = logText();
    const auto first = log.find("connect err! /var/multi_missing_a");
    const auto last = log.find("connect err! /var/multi_missing_b");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(last, std::string::npos);
    EXPECT_LT(first, last);

    const char* endingInSuccess[] = {"/var/multi_missing_c", live};
    // The last path is live, so the result is 0 despite the failure before it.
    EXPECT_EQ(T_ipc_client_send_multi(endingInSuccess, 2, "again", 5), 0);
    ASSERT_TRUE(g_script.waitForRequests(2));
    EXPECT_EQ(g_script.requests().back().request, "again");

    // A count of 0 and a null list both return -1 without sending; after a 50 ms wait the server
    // still holds just two requests.
    EXPECT_EQ(T_ipc_client_send_multi(endingInSuccess, 0, "none", 4), -1);
    EXPECT_EQ(T_ipc_client_send_multi(nullptr, 2, "none", 4), -1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(g_script.requests().size(), 2u);
}
