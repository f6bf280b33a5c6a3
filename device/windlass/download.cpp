#include "download.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logger/logger.h"
#include "unique_fd.h"

namespace transfer {

void put_be32(std::uint8_t* at, std::uint32_t value)
{
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t get_be32(const std::uint8_t* at)
{
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) |
           (std::uint32_t{at[2]} << 8) | std::uint32_t{at[3]};
}

std::uint32_t packet_total(const std::uint8_t* packet)
{
    std::uint32_t total = 0;
    for (std::size_t i = 1; i < kSumOffset; ++i)
        total += packet[i];
    return total;
}

bool packet_sum_ok(const std::uint8_t* packet)
{
    return static_cast<std::uint8_t>(packet_total(packet)) == packet[kSumOffset];
}

void make_data_packet(std::uint8_t* packet, std::uint32_t address, const std::uint8_t* data,
                      std::size_t n, std::uint8_t fill)
{
    n = std::min(n, kPayloadSize);
    packet[0] = kDataKind;
    put_be32(packet + 1, address);
    if (n > 0)
        std::memcpy(packet + 5, data, n);
    std::memset(packet + 5 + n, fill, kPayloadSize - n);
    packet[kSumOffset] = static_cast<std::uint8_t>(packet_total(packet));
}

void make_length_frame(std::uint8_t* frame, std::uint32_t length)
{
    frame[0] = kFrameMark;
    frame[1] = kLength;
    put_be32(frame + 2, length);
}

std::uint32_t length_of(const std::uint8_t* frame) { return get_be32(frame + 2); }

bool is_frame(const std::uint8_t* frame, std::uint8_t second)
{
    return frame[0] == kFrameMark && frame[1] == second;
}

bool is_ack(const std::uint8_t* answer) { return answer[0] == kAck[0] && answer[1] == kAck[1]; }

}  // namespace transfer

namespace {

using Clock = std::chrono::steady_clock;

// A frame that arrives in more pieces than this is given up on.
constexpr int kMaxRecvCalls = 11;
// Room for the answers a connection may have in flight (the kernel doubles
// it and keeps its own minimum).
constexpr int kAnswerBufferBytes = 4096;

// Sends the answer to a frame within the frame time-out (none when it is
// not positive). A peer that never reads its answers fills the socket's
// buffers; waiting on it for ever would hold the server, which serves one
// connection at a time, from every later peer. MSG_NOSIGNAL: a writer that
// has gone away must not end the daemon. False after logging why.
bool send_ack(int conn, int timeout_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    const int flags = MSG_NOSIGNAL | (timeout_ms > 0 ? MSG_DONTWAIT : 0);
    std::size_t sent = 0;
    while (sent < sizeof transfer::kAck) {
        const ssize_t n = ::send(conn, transfer::kAck + sent, sizeof transfer::kAck - sent, flags);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            break;
        }
        pollfd pfd{conn, POLLOUT, 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
    }
    if (sent == sizeof transfer::kAck)
        return true;
    LOG_ERROR("send failed: {}", std::strerror(errno));
    return false;
}

// The wait for the first byte of a frame: a peer that stays silent this long
// is dropped.
void set_recv_timeout(int conn, int timeout_ms)
{
    if (timeout_ms <= 0)
        return;
    timeval tv{};
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Receives what has arrived of the `len` bytes, waiting at most until
// `deadline`; past it, fails with ETIMEDOUT. The bytes of a frame normally
// arrive together, so this is one receive call.
ssize_t recv_by(int sock, std::uint8_t* buf, std::size_t len, Clock::time_point deadline)
{
    for (;;) {
        const ssize_t n = ::recv(sock, buf, len, MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return n;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd pfd{sock, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return -1;
    }
}

// Reads the frames of one connection by the read rule of `read_file`, and
// bounds each frame as a whole: once its first byte is in, the rest must
// follow within the frame time-out, however it is cut into pieces.
class FrameReader {
public:
    FrameReader(int sock, int timeout_ms) : sock_(sock), timeout_ms_(timeout_ms)
    {
        set_recv_timeout(sock, timeout_ms);
    }

    // The handshake is bounded from the accept, not from its first byte.
    void start_clock()
    {
        if (timeout_ms_ > 0) {
            deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms_);
            running_ = true;
        }
    }
    // Before the first byte of the next frame.
    void next_frame() { running_ = false; }

    // Exactly `len` more bytes of the current frame; 0, or -1 after logging.
    int read(std::uint8_t* bytes, int len)
    {
        int got = 0;
        int calls = 0;
        while (got < len) {
            const auto want = static_cast<std::size_t>(len - got);
            const ssize_t n = running_ ? recv_by(sock_, bytes + got, want, deadline_)
                                       : ::recv(sock_, bytes + got, want, 0);
            if (n == 0) {
                LOG_ERROR("Connection closed by the peer");
                return -1;
            }
            if (n < 0) {
                // Also where a silent peer, or a frame that took too long,
                // ends up.
                std::fprintf(stderr, "recv failed: %s\n", std::strerror(errno));
                LOG_ERROR("recv failed");
                return -1;
            }
            if (!running_)
                start_clock();
            got += static_cast<int>(n);
            if (++calls > kMaxRecvCalls) {
                LOG_ERROR("recv time out!");
                return -1;
            }
        }
        return 0;
    }

private:
    int sock_;
    int timeout_ms_;
    Clock::time_point deadline_{};
    bool running_ = false;
};

// The frame loop after an acknowledged length frame. Returns whether the
// transfer is complete: finish frame seen, every announced byte stored, and
// nothing lost on the way.
bool receive_payload(FrameReader& reader, int conn, int timeout_ms, const File_operate_s& ops,
                     std::uint32_t length, std::array<std::uint8_t, transfer::kDataPacketSize>& frame)
{
    std::uint32_t remaining = length;
    int is_finish = 0;
    // A dropped packet, a package file that could not be created or a failed
    // write all leave a file that must not be installed, even when the byte
    // count adds up in the end.
    bool damaged = ops.open() < 0;

    for (;;) {
        reader.next_frame();
        if (reader.read(frame.data(), transfer::kShortFrameSize) != 0)
            break;
        if (frame[0] == transfer::kDataKind) {
            if (reader.read(frame.data() + transfer::kShortFrameSize,
                            transfer::kDataPacketSize - transfer::kShortFrameSize) != 0)
                break;
            if (transfer::packet_sum_ok(frame.data())) {
                const std::uint32_t n =
                    std::min<std::uint32_t>(remaining, transfer::kPayloadSize);
                if (ops.write(frame.data() + 5, n) < 0)
                    damaged = true;
                remaining -= n;
            } else {
                LOG_ERROR("checksum error= {} ={}", transfer::packet_total(frame.data()),
                          static_cast<char>(frame[transfer::kSumOffset]));
                damaged = true;
            }
            if (!send_ack(conn, timeout_ms))
                break;
            continue;
        }
        // The transfer is finished only once the writer can have its answer.
        if (transfer::is_frame(frame.data(), transfer::kFinish) && send_ack(conn, timeout_ms))
            is_finish = 1;
        break;
    }

    LOG_INFO("file_len= {} is_finish={}", remaining, is_finish);
    return remaining == 0 && is_finish == 1 && !damaged;
}

}  // namespace

int read_file(int sock, void* buf, int len)
{
    // No frame clock: each receive waits as long as the socket lets it.
    FrameReader reader(sock, 0);
    return reader.read(static_cast<std::uint8_t*>(buf), len);
}

int upgrade_server_listen(std::uint16_t port)
{
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        LOG_ERROR("socket error.");
        return -1;
    }
    // A daemon started again right after serving (a supervisor's restart)
    // finds the port's last connections still in TIME_WAIT; without this it
    // could not bind for a minute. A port another listener holds still
    // fails the bind.
    const int reuse = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        LOG_ERROR("bind error.");
        return -1;
    }
    if (::listen(sock.get(), 5) != 0) {
        LOG_ERROR("listen error.");
        return -1;
    }
    return sock.release();
}

void upgrade_server_connection(int conn_fd, const File_operate_s& ops, int frame_timeout_ms)
{
    UniqueFd conn(conn_fd);
    // A writer waits for each two-byte answer before its next frame, so a
    // small send buffer never slows a transfer; a large one (the kernel grows
    // it to megabytes) would let a peer that stops reading go on sending for
    // gigabytes before its unread answers bound the connection.
    const int send_buffer = kAnswerBufferBytes;
    ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    FrameReader reader(conn.get(), frame_timeout_ms);
    reader.start_clock();

    // One buffer per connection, reused for every frame.
    std::array<std::uint8_t, transfer::kDataPacketSize> frame{};

    // Until the length frame is acknowledged a wrong frame just ends the
    // connection, unanswered, and no callback is called.
    if (reader.read(frame.data(), transfer::kShortFrameSize) != 0 ||
        !transfer::is_frame(frame.data(), transfer::kHandshake) || !send_ack(conn.get(), frame_timeout_ms))
        return;
    reader.next_frame();
    if (reader.read(frame.data(), transfer::kShortFrameSize) != 0 ||
        !transfer::is_frame(frame.data(), transfer::kStart) || !send_ack(conn.get(), frame_timeout_ms))
        return;
    reader.next_frame();
    if (reader.read(frame.data(), transfer::kLengthFrameSize) != 0 ||
        !transfer::is_frame(frame.data(), transfer::kLength))
        return;

    const std::uint32_t length = transfer::length_of(frame.data());
    LOG_INFO("file_len: {}", length);
    if (!send_ack(conn.get(), frame_timeout_ms))
        return;

    const bool complete = receive_payload(reader, conn.get(), frame_timeout_ms, ops, length, frame);
    ops.close(complete ? 1 : 0);
    LOG_INFO("finish.");
}

void upgrade_server_serve(int listen_fd, const File_operate_s& ops,
                          const std::atomic<bool>* stop, int frame_timeout_ms)
{
    while (!(stop && stop->load())) {
        if (stop) {
            // Wake up now and then to look at the stop flag.
            pollfd pfd{listen_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0)
                continue;
        }
        const int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            std::fprintf(stderr, "recv failed: %s\n", std::strerror(errno));
            LOG_ERROR("recv failed");
            continue;
        }
        upgrade_server_connection(conn, ops, frame_timeout_ms);
    }
}

int startUpgradeServer(File_operate_s ops)
{
    const int listen_fd = upgrade_server_listen(kUpgradePort);
    if (listen_fd < 0)
        return -1;
    upgrade_server_serve(listen_fd, ops);
    ::close(listen_fd);
    return -1;
}
