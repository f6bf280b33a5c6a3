#include "localsocket.h"

#include "localsocket_frame.h"
#include "logger/logger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The server serves one connection at a time, so a peer that connects and
// then says nothing (or never reads its reply) would hold up every other
// process on the camera. Requests are sent right after connecting, so a
// short bound costs a well-behaved client nothing.
constexpr int kServerPeerTimeoutSec = 2;
constexpr int kListenBacklog = 5;
// Pause after an accept failure such as running out of descriptors, so the
// server thread does not spin while the condition lasts.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// Process-wide registrations: written once before the server starts, read by
// the server thread. The server's two ways to answer each have a slot; each
// setter fills its own and clears the other, so at most one is active.
struct ServerCallbackSet {
    std::atomic<T_ipc_handler_fp> handler{nullptr};
    std::atomic<T_ipc_callback_fp> callback{nullptr};
};
ServerCallbackSet g_server_callback_set;
std::atomic<T_ipc_client_fp> g_client_callback_set{nullptr};

// Owns one socket descriptor; every early return closes it.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// The address of a socket path. False (errno set) when the path is missing
// or does not fit sun_path with its NUL: a cut path would name another file.
bool make_address(const char* path, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return false;
    }
    const std::size_t length = std::strlen(path);
    if (length >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr.sun_path, path, length);
    return true;
}

void set_timeout(int fd, int option, int seconds)
{
    timeval tv{};
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    // The result is not examined: a socket without a time-out still works.
    (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool send_all(int fd, const unsigned char* bytes, std::size_t count)
{
    while (count > 0) {
        const ssize_t sent = ::send(fd, bytes, count, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += sent;
        count -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Receives until `count` bytes arrived, the stream ended or a receive failed.
// Returns the bytes received when there are any, else 0 at end of stream and
// -1 on failure or time-out.
ssize_t recv_up_to(int fd, unsigned char* bytes, std::size_t count)
{
    std::size_t total = 0;
    while (total < count) {
        const ssize_t got = ::recv(fd, bytes + total, count - total, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return total > 0 ? static_cast<ssize_t>(total) : got;
        total += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(total);
}

// Like recv_up_to, into a zero-filled malloc buffer that ends in a NUL after
// the bytes received. The length comes from the peer, so the buffer grows
// with what actually arrives rather than with what was announced.
ssize_t recv_allocated(int fd, std::size_t count, std::unique_ptr<char, FreeDeleter>& buffer)
{
    constexpr std::size_t kFirstChunk = 64 * 1024;
    std::size_t capacity = std::min(count, kFirstChunk);
    buffer.reset(static_cast<char*>(std::calloc(capacity + 1, 1)));
    if (!buffer)
        return 0;
    std::size_t total = 0;
    while (total < count) {
        if (total == capacity) {
            const std::size_t grown = std::min(count, capacity * 2);
            char* larger = static_cast<char*>(std::realloc(buffer.get(), grown + 1));
            if (larger == nullptr)
                break;
            buffer.release();
            buffer.reset(larger);
            std::memset(larger + capacity, 0, grown + 1 - capacity);
            capacity = grown;
        }
        const std::size_t wanted = capacity - total;
        const ssize_t got = recv_up_to(fd, reinterpret_cast<unsigned char*>(buffer.get()) + total, wanted);
        if (got <= 0)
            return total > 0 ? static_cast<ssize_t>(total) : got;
        total += static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) < wanted)
            break;  // the stream ended or failed part-way: keep what came
    }
    return static_cast<ssize_t>(total);
}

const char* printable(const char* path) { return path ? path : ""; }

// One exchange on an accepted connection.
void serve_connection(int fd, std::vector<unsigned char>& request,
                      std::vector<unsigned char>& reply, int& reply_len)
{
    std::fill(request.begin(), request.end(), 0);
    std::fill(reply.begin(), reply.end(), 0);

    // One receive: the request has no frame of its own, so whatever the
    // client's single send delivered is the request. The buffer holds one
    // byte more than is read, so the request always ends in a NUL.
    ssize_t got;
    do {
        got = ::recv(fd, request.data(), IPC_REQUEST_MAX, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0)
        return;
    const int request_len = static_cast<int>(got);

    if (const T_ipc_handler_fp handler = g_server_callback_set.handler.load()) {
        // The length is not reset between requests: the handler sets it.
        handler(request.data(), request_len, reply.data(), &reply_len);
        if (reply_len == 0)
            return;
        // The reply can only come from the fixed buffer; a length outside
        // it would send memory that is not the reply.
        if (reply_len < 0 || reply_len > IPC_REPLY_MAX) {
            LOG_ERROR("reply length {} out of range, nothing sent", reply_len);
            return;
        }
        (void)ipc_frame::send_reply(fd, reply.data(), reply_len);
    } else if (const T_ipc_callback_fp callback = g_server_callback_set.callback.load()) {
        char* answer = nullptr;
        int answer_len = 0;
        callback(reinterpret_cast<const char*>(request.data()), request_len, &answer,
                 &answer_len);
        // Ours to free once the callback handed it over, sent or not.
        const std::unique_ptr<char, FreeDeleter> owned(answer);
        if (answer == nullptr || answer_len == 0)
            return;
        if (answer_len < 0) {
            LOG_ERROR("reply length {} out of range, nothing sent", answer_len);
            return;
        }
        (void)ipc_frame::send_reply(fd, answer, answer_len);
    }
}

// Connects a client socket to `path`; -1 after logging why not.
int create_socket(const char* path, int timeout_sec)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int error = errno;
    if (fd < 0) {
        LOG_ERROR("socket err!");
    } else {
        // A server that is busy with a full listen queue makes connect
        // wait; the send time-out bounds that wait like the reply's.
        if (timeout_sec > 0)
            set_timeout(fd, SO_SNDTIMEO, timeout_sec);
        sockaddr_un addr;
        int connected = -1;
        if (make_address(path, addr)) {
            do {
                connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
            } while (connected < 0 && errno == EINTR);
        }
        if (connected == 0)
            return fd;
        error = errno;
        LOG_ERROR("connect err! {}", printable(path));
        ::close(fd);
    }
    LOG_ERROR("create_socket error: {}, {} file {}", error, std::strerror(error),
              printable(path));
    return -1;
}

}  // namespace

// ---- reply frame ----

bool ipc_frame::send_reply(int fd, const void* reply, int len)
{
    if (len <= 0)
        return false;
    const int32_t header = len;
    unsigned char prefix[sizeof header];
    std::memcpy(prefix, &header, sizeof header);
    return send_all(fd, prefix, sizeof prefix) &&
           send_all(fd, static_cast<const unsigned char*>(reply), static_cast<std::size_t>(len));
}

int ipc_frame::read_reply(int fd, char** reply, int* reply_len)
{
    int32_t announced = 0;
    unsigned char prefix[sizeof announced];
    if (recv_up_to(fd, prefix, sizeof prefix) == static_cast<ssize_t>(sizeof prefix))
        std::memcpy(&announced, prefix, sizeof announced);
    if (announced < 0) {
        *reply_len = 0;
        return -1;
    }

    // The reply may arrive in pieces: read until all of it (or all that fits)
    // is here, the server closed, or the receive time-out expired.
    if (*reply == nullptr) {
        std::unique_ptr<char, FreeDeleter> buffer;
        const ssize_t got = recv_allocated(fd, static_cast<std::size_t>(announced), buffer);
        *reply_len = static_cast<int>(got);
        if (got <= 0)
            return -1;
        *reply = buffer.release();
        return 0;
    }

    const int room = *reply_len > 0 ? *reply_len : 0;
    std::size_t wanted = static_cast<std::size_t>(announced);
    if (announced > room) {
        LOG_INFO("recv buffer is too small, the value is {}: please increase buffer to {}", room,
                 announced);
        wanted = static_cast<std::size_t>(room);
    }
    const ssize_t got =
        wanted > 0 ? recv_up_to(fd, reinterpret_cast<unsigned char*>(*reply), wanted) : 0;
    *reply_len = static_cast<int>(got);
    return got > 0 ? 0 : -1;
}

// ---- server ----

void T_ipc_server_init2(T_ipc_handler_fp handler)
{
    g_server_callback_set.callback.store(nullptr);
    g_server_callback_set.handler.store(handler);
}

void T_ipc_server_init3(T_ipc_callback_fp callback)
{
    g_server_callback_set.handler.store(nullptr);
    g_server_callback_set.callback.store(callback);
}

int start_server_listen(const char* path)
{
    const Fd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!server.valid()) {
        LOG_ERROR("socket err!");
        return -1;
    }
    const int on = 1;
    if (::setsockopt(server.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        LOG_ERROR("setsockopt err, errno {}", errno);
        return -1;
    }
    sockaddr_un addr;
    if (!make_address(path, addr)) {
        LOG_ERROR("bind err!");
        return -1;
    }
    // A socket file left behind by an earlier run would make bind fail.
    (void)::unlink(path);
    if (::bind(server.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
        LOG_ERROR("bind err!");
        return -1;
    }
    if (::listen(server.get(), kListenBacklog) < 0) {
        LOG_ERROR("listen err!");
        return -1;
    }

    std::vector<unsigned char> request(IPC_REQUEST_MAX + 1);
    std::vector<unsigned char> reply(IPC_REPLY_MAX);
    int reply_len = 0;
    for (;;) {
        const int accepted = ::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
            if (errno != EINTR && errno != ECONNABORTED)
                std::this_thread::sleep_for(kAcceptRetryPause);
            continue;
        }
        const Fd connection(accepted);
        set_timeout(connection.get(), SO_RCVTIMEO, kServerPeerTimeoutSec);
        set_timeout(connection.get(), SO_SNDTIMEO, kServerPeerTimeoutSec);
        serve_connection(connection.get(), request, reply, reply_len);
    }
}

void* thread_transfer(void* path)
{
    LOG_INFO("start thread_transfer");
    (void)start_server_listen(static_cast<const char*>(path));
    return nullptr;
}

int T_ipc_server_start(const char* path, void* run_here)
{
    void* argument = const_cast<char*>(path);
    if (run_here != nullptr) {
        (void)thread_transfer(argument);
        return 0;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, thread_transfer, argument) == 0)
        pthread_detach(thread);
    return 0;
}

// ---- client ----

int client_send(const char* path, const char* data, int len, char** reply, int* reply_len,
                int timeout_sec)
{
    const auto fail = [reply_len] {
        if (reply_len)
            *reply_len = 0;
        return -1;
    };
    // A negative length would make send read far past the caller's data.
    if (len < 0 || (data == nullptr && len > 0))
        return fail();

    const Fd fd(create_socket(path, timeout_sec));
    if (!fd.valid())
        return fail();
    set_timeout(fd.get(), SO_RCVTIMEO, timeout_sec);

    ssize_t sent;
    do {
        sent = ::send(fd.get(), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(len))
        return fail();

    if (reply_len == nullptr)
        return 0;

    // No place given for the reply pointer: read it into a buffer of our own
    // and drop it.
    char* dropped = nullptr;
    const int result = ipc_frame::read_reply(fd.get(), reply ? reply : &dropped, reply_len);
    std::free(dropped);
    return result;
}

int T_ipc_client_init(T_ipc_client_fp callback)
{
    g_client_callback_set.store(callback);
    return 0;
}

int T_ipc_client_send(const char* path, const char* data, int len)
{
    const std::unique_ptr<char, FreeDeleter> buffer(
        static_cast<char*>(std::calloc(IPC_REPLY_MAX, 1)));
    if (!buffer)
        return -1;
    char* reply = buffer.get();
    int reply_len = IPC_REPLY_MAX;
    const int result = client_send(path, data, len, &reply, &reply_len, IPC_CLIENT_TIMEOUT_SEC);
    if (result == 0 && reply_len > 0)
        LOG_INFO("T_ipc_client_send replayLen: {}", reply_len);
    if (const T_ipc_client_fp callback = g_client_callback_set.load()) {
        if (reply_len == 0)
            LOG_INFO("It has no data respone.");
        callback(buffer.get(), reply_len);
    }
    return result;
}

int T_ipc_client_send_ext2(const char* path, const char* data, int len, char* reply,
                           int* reply_len, int timeout_sec)
{
    // Without a buffer of the caller's the reply is read and dropped.
    char* target = reply;
    const int result = client_send(path, data, len, &target, reply_len, timeout_sec);
    if (reply == nullptr)
        std::free(target);
    return result;
}

int T_ipc_client_send_ext(const char* path, const char* data, int len, char* reply,
                          int* reply_len)
{
    return T_ipc_client_send_ext2(path, data, len, reply, reply_len, IPC_CLIENT_TIMEOUT_SEC);
}

int T_ipc_client_send_ext3(const char* path, const char* data, int len, char** reply,
                           int* reply_len)
{
    return client_send(path, data, len, reply, reply_len, IPC_CLIENT_TIMEOUT_SEC);
}

int T_ipc_client_send_multi(const char* const* paths, int count, const char* data, int len)
{
    if (paths == nullptr || count <= 0)
        return -1;
    int result = -1;
    for (int i = 0; i < count; ++i)
        result = client_send(paths[i], data, len, nullptr, nullptr, IPC_CLIENT_TIMEOUT_SEC);
    return result;
}

// ---- the services' socket paths ----

const char* T_ipc_get_stream_path() { return "/var/stream_path"; }
const char* T_ipc_get_network_path() { return "/var/network_path"; }
const char* T_ipc_get_wifi_path() { return "/var/wifi_path"; }
const char* T_ipc_get_onvif_path() { return "/var/onvif_path"; }
const char* T_ipc_get_upgrade_path() { return "/var/upgrade_path"; }
const char* T_ipc_get_monitor_path() { return "/var/monitor_path"; }
const char* T_ipc_get_uvc_path() { return "/var/uvc_path"; }
const char* T_ipc_get_webproxy_path() { return "/var/webproxy_path"; }
const char* T_ipc_get_ntp_path() { return "/var/ntp_path"; }
const char* T_ipc_get_mcu_path() { return "/var/mcu_path"; }
const char* T_ipc_get_system_path() { return "/var/sys_path"; }
const char* T_ipc_get_video_path() { return "/var/video_path"; }

namespace {
// Read-only, so callers on any thread may hold the array at once.
const char* const kNetworkStreamPaths[] = {
    "/var/ndi_path", "/var/rtsp_path", "/var/rtmp_path",
    "/var/websocket_path", "/var/srt_path", "/var/gb28181_path",
};
constexpr int kNetworkStreamCount =
    static_cast<int>(sizeof kNetworkStreamPaths / sizeof kNetworkStreamPaths[0]);
}  // namespace

const char* T_ipc_get_network_stream_path(unsigned int index)
{
    return index < static_cast<unsigned int>(kNetworkStreamCount) ? kNetworkStreamPaths[index]
                                                                   : "";
}

const char* const* T_ipc_get_all_network_stream_path(int* count)
{
    if (count)
        *count = kNetworkStreamCount;
    return kNetworkStreamPaths;
}
