/*
 * Drives a stop-and-wait link over TCP, in which each frame is sent and the sender blocks until
 * the two-byte answer 0xCC 0xDD comes back. exchange_seconds forks an echo child on a listener and
 * times round trips from the parent; minimal_transfer plays the sending side of a package upload
 * (handshake, start, length, data frames, finish) and minimal_receive the answering side.
 * start_child and wait_child run a server body in a forked process and turn its result into an
 * exit status. It also carries median and print_figure, the same as the benchmark table's.
 */
#include "stop_and_wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace camera_testing {
namespace {

const unsigned char kAck[2] = {0xCC, 0xDD};

int connect_to(const std::string& address, std::uint16_t port)
{
    // TCP_NODELAY makes each small frame and answer leave at once instead of being held back by
    // Nagle's algorithm.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops over partial sends; MSG_NOSIGNAL makes a closed peer return an error instead of raising
// SIGPIPE.
bool send_all(int fd, const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool receive_all(int fd, unsigned char* data, std::size_t size)
{
    // MSG_WAITALL asks the kernel to wait for the full size; anything shorter, end of stream
    // included, is false.
    return ::recv(fd, data, size, MSG_WAITALL) == static_cast<ssize_t>(size);
}

// One frame out, one answer back.
bool exchange(int fd, const unsigned char* frame, std::size_t size)
{
    unsigned char answer[2];
    return send_all(fd, frame, size) && receive_all(fd, answer, 2) && std::memcmp(answer, kAck, 2) == 0;
}

int accept_one(int listener)
{
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    if (fd >= 0)
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

// The child leaves through _Exit with 0 or 1, running no atexit handlers and flushing no stdio
// buffers; a failed fork returns -1.
pid_t start_child(const std::function<bool()>& serve)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        std::_Exit(serve() ? 0 : 1);
    return pid;
}

bool wait_child(pid_t pid)
{
    int status = 0;
    // Only a child that exited with status 0 counts; a pid of 0 or less is refused.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double exchange_seconds(int listener, const std::string& address, std::uint16_t port, int exchanges)
{
    const pid_t echo = start_child([listener] {
        // The echo child accepts one connection and answers each full frame until the parent
        // closes, which also lets wait_child return.
        const int peer = accept_one(listener);
        unsigned char frame[kFrameBytes];
        while (receive_all(peer, frame, sizeof frame) && send_all(peer, kAck, 2)) {
        }
        ::close(peer);
        return true;
    });
    const int fd = connect_to(address, port);
    unsigned char frame[kFrameBytes] = {0x31};
    // The first 200 round trips are not timed, so connection start-up stays out of the figure.
    const int warm_up = 200;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; fd >= 0 && i < warm_up + exchanges; ++i) {
        if (i == warm_up)
            start = std::chrono::steady_clock::now();
        if (!exchange(fd, frame, sizeof frame)) {
            std::fprintf(stderr, "the echo side stopped answering\n");
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (fd >= 0)
        ::close(fd);
    wait_child(echo);
    // Mean seconds per timed exchange.
    return seconds / exchanges;
}

bool minimal_transfer(const std::string& address, std::uint16_t port, const std::string& package)
{
    const int fd = connect_to(address, port);
    if (fd < 0)
        return false;
    const std::uint32_t length = static_cast<std::uint32_t>(package.size());
    const unsigned char handshake[2] = {0x5A, 0xA5}, start[2] = {0x5A, 0x01}, finish[2] = {0x5A, 0x02};
    // The length frame carries the package size big-endian in bytes 2 to 5.
    const unsigned char length_frame[6] = {0x5A, 0x03, static_cast<unsigned char>(length >> 24),
                                           static_cast<unsigned char>(length >> 16),
                                           static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    bool ok = exchange(fd, handshake, 2) && exchange(fd, start, 2) && exchange(fd, length_frame, 6);
    unsigned char frame[kFrameBytes];
    // Each data frame: 0x31, the offset big-endian in bytes 1 to 4, the payload zero-padded to
    // kPayloadBytes, and a last byte holding the low eight bits of the sum of bytes 1 up to the
    // one before it.
    for (std::uint64_t offset = 0; ok; offset += kPayloadBytes) {
        // Bytes left from offset, at most kPayloadBytes; the inner min keeps the subtraction from
        // going below zero.
        const std::size_t n = std::min<std::uint64_t>(kPayloadBytes, package.size() - std::min<std::uint64_t>(offset, package.size()));
        frame[0] = 0x31;
        for (int i = 0; i < 4; ++i)
            frame[1 + i] = static_cast<unsigned char>(offset >> (24 - 8 * i));
        std::memcpy(frame + 5, package.data() + offset, n);
        std::memset(frame + 5 + n, 0, kPayloadBytes - n);
        unsigned sum = 0;
        for (std::size_t i = 1; i < kFrameBytes - 1; ++i)
            sum += frame[i];
        frame[kFrameBytes - 1] = static_cast<unsigned char>(sum);
        ok = exchange(fd, frame, kFrameBytes);
        // Stops after the frame that reaches the end; an empty package still sends one frame of
        // zeros.
        if (offset + kPayloadBytes > package.size())
            break;
    }
    ok = ok && exchange(fd, finish, 2);
    ::close(fd);
    return ok;
}

bool minimal_receive(int listener)
{
    const int fd = accept_one(listener);
    unsigned char frame[kFrameBytes];
    // The writer waits for each answer, so one receive normally brings the
    // whole frame and never part of the next; its first bytes tell its size.
    const auto next_frame = [&]() -> std::size_t {
        const ssize_t got = ::recv(fd, frame, sizeof frame, 0);
        if (got < 2)
            return 0;
        // Size from the first bytes: 0x31 begins a data frame, a second byte of 0x03 marks the
        // 6-byte length frame, and everything else is a 2-byte control frame.
        const std::size_t size = frame[0] == 0x31 ? kFrameBytes : (frame[1] == 0x03 ? 6 : 2);
        const auto have = static_cast<std::size_t>(got);
        return have >= size || receive_all(fd, frame + have, size - have) ? size : 0;
    };
    bool finished = false;
    // Every frame gets an answer; the first three (handshake, start, length) are only
    // acknowledged, and the first 2-byte frame after them ends the loop, which succeeds only when
    // its second byte is 0x02.
    for (int index = 0;; ++index) {
        const std::size_t size = next_frame();
        if (size == 0 || !send_all(fd, kAck, 2))
            break;
        if (index >= 3 && size == 2) {
            finished = frame[1] == 0x02;
            break;
        }
    }
    // The writer closes first, so that no connection of this port lingers
    // here after the reader is gone.
    while (::recv(fd, frame, sizeof frame, 0) > 0) {
    }
    ::close(fd);
    return finished;
}

double median(std::vector<double> values)
{
    // Sorts its own copy; an empty list gives 0 and an even count averages the middle two, so
    // {4,1,3,2} gives 2.5.
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void print_figure(const std::string& what, double figure, const std::string& unit, double reference,
                  const std::string& reference_name, const std::string& goal, double ratio)
{
    // A negative ratio means figure / reference, or 0 when the reference is zero or less.
    if (ratio < 0)
        ratio = reference > 0 ? figure / reference : 0.0;
    std::printf("%-52s %9.2f %-6s | %-34s %9.2f %-6s | ratio %5.2f (goal %s)\n", what.c_str(), figure, unit.c_str(),
                reference_name.c_str(), reference, unit.c_str(), ratio, goal.c_str());
    std::fflush(stdout);
}

}  // namespace camera_testing
