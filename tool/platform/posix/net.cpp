/*
 * Implements the net.h TcpClient with POSIX sockets, keeping the descriptor in handle_ and marking
 * a closed client with kInvalid. open creates the socket. connect makes it non-blocking only while
 * the connect is pending, polls for writability against the time-out and then restores blocking
 * mode; every failing connect path closes the socket. setTimeouts sets SO_RCVTIMEO and SO_SNDTIMEO
 * and records the receive bound in receiveTimeoutMs_, which receiveExactly reads to decide whether
 * its first recv may block. Sends and receives retry on EINTR and report EAGAIN or EWOULDBLOCK,
 * what an expired socket time-out gives, as TimedOut.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

int fdOf(std::intptr_t handle) { return static_cast<int>(handle); }

// Reads the current flags first so that only O_NONBLOCK changes; when F_GETFL fails the mode is
// left as it was.
void setBlocking(int fd, bool blocking)
{
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return;
    ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Splits milliseconds into seconds and microseconds, e.g. 2500 gives 2 s and 500000 µs; 0 gives a
// zero timeval, which SO_RCVTIMEO and SO_SNDTIMEO take as no limit.
timeval toTimeval(int ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

}  // namespace

int startNetworking() { return 0; }

int lastSocketError() { return errno; }

TcpClient::~TcpClient() { close(); }

// Takes over the descriptor and leaves other closed, so only one destructor closes it.
TcpClient::TcpClient(TcpClient&& other) noexcept
    : handle_(other.handle_), receiveTimeoutMs_(other.receiveTimeoutMs_)
{
    other.handle_ = kInvalid;
}

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept
{
    if (this != &other) {
        // Closes the descriptor held before so it is not lost; the self check keeps this from
        // closing the one being taken over.
        close();
        handle_ = other.handle_;
        receiveTimeoutMs_ = other.receiveTimeoutMs_;
        other.handle_ = kInvalid;
    }
    return *this;
}

bool TcpClient::open()
{
    close();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return false;
    handle_ = fd;
    // A fresh socket has no SO_RCVTIMEO, so receiveExactly must not rely on a bound set for an
    // earlier socket.
    receiveTimeoutMs_ = 0;
    return true;
}

ConnectResult TcpClient::connect(const std::string& ipv4, std::uint16_t port, int timeoutMs)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // An address that does not convert must never fall back to 0.0.0.0:
    // that is this machine, and the password would go to it.
    if (::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) {
        close();
        return {ConnectStatus::InvalidAddress, 0};
    }
    const int fd = fdOf(handle_);
    setBlocking(fd, false);
    // On a non-blocking socket a TCP connect normally fails with EINPROGRESS; 0 means it completed
    // at once.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        setBlocking(fd, true);
        return {ConnectStatus::Connected, 0};
    }
    if (errno != EINPROGRESS) {
        int code = errno;
        close();
        return {ConnectStatus::ImmediateError, code};
    }
    // A pending connect turns writable both when it succeeds and when it fails; SO_ERROR below
    // tells which. Each restart after EINTR waits the full timeoutMs again.
    pollfd waiting{fd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&waiting, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        close();
        return {ConnectStatus::TimedOut, 0};
    }
    if (ready < 0) {
        int code = errno;
        close();
        return {ConnectStatus::WaitFailed, code};
    }
    // When SO_ERROR itself cannot be read, the getsockopt error is reported as the failed connect.
    int soError = 0;
    socklen_t length = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0)
        soError = errno;
    if (soError != 0) {
        close();
        return {ConnectStatus::Failed, soError};
    }
    // Back to blocking, so later sends and receives are bounded only by setTimeouts.
    setBlocking(fd, true);
    return {ConnectStatus::Connected, 0};
}

void TcpClient::setTimeouts(int receiveMs, int sendMs)
{
    timeval receive = toTimeval(receiveMs);
    timeval send = toTimeval(sendMs);
    ::setsockopt(fdOf(handle_), SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
    ::setsockopt(fdOf(handle_), SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
    receiveTimeoutMs_ = receiveMs;
}

void TcpClient::setNoDelay(bool on)
{
    int value = on ? 1 : 0;
    ::setsockopt(fdOf(handle_), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

IoResult TcpClient::sendAll(const void* data, std::size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    std::size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE. A
        // partial send only advances the offset, e.g. 1000 bytes going out as 600 then 400.
        ssize_t n = ::send(fdOf(handle_), bytes + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return {IoStatus::TimedOut, sent, errno};
        return {IoStatus::Failed, sent, n < 0 ? errno : 0};
    }
    return {IoStatus::Ok, sent, 0};
}

IoResult TcpClient::waitReadable(int timeoutMs)
{
    pollfd waiting{fdOf(handle_), POLLIN, 0};
    for (;;) {
        // poll counts a descriptor whose revents hold POLLIN, POLLHUP or POLLERR, so data, the
        // peer's end and an error all give Ok. EINTR restarts with the full timeoutMs.
        int ready = ::poll(&waiting, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return {IoStatus::Failed, 0, errno};
        return {ready == 0 ? IoStatus::TimedOut : IoStatus::Ok, 0, 0};
    }
}

IoResult TcpClient::receiveSome(void* buffer, std::size_t capacity)
{
    for (;;) {
        // recv returning 0 is the peer's orderly end (Closed); EAGAIN here comes from an expired
        // SO_RCVTIMEO.
        ssize_t n = ::recv(fdOf(handle_), buffer, capacity, 0);
        if (n > 0)
            return {IoStatus::Ok, static_cast<std::size_t>(n), 0};
        if (n == 0)
            return {IoStatus::Closed, 0, 0};
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {IoStatus::TimedOut, 0, errno};
        return {IoStatus::Failed, 0, errno};
    }
}

IoResult TcpClient::receiveExactly(void* buffer, std::size_t size, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // Steady clock, so a change of wall-clock time neither stretches nor cuts the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char* bytes = static_cast<char*>(buffer);
    std::size_t got = 0;
    // The socket's own time-out bounds a plain blocking receive; when it lies
    // within the caller's, the first receive needs no wait of its own. What
    // is still missing after it is waited for against the deadline.
    if (size > 0 && receiveTimeoutMs_ > 0 && receiveTimeoutMs_ <= timeoutMs) {
        // Blocks at most receiveTimeoutMs_: with 1000 set and timeoutMs 3000 it returns within
        // about 1 s, leaving about 2 s for the loop. An expired or interrupted receive is no error
        // here; the loop carries on toward the deadline.
        ssize_t n = ::recv(fdOf(handle_), bytes, size, 0);
        if (n > 0)
            got = static_cast<std::size_t>(n);
        else if (n == 0)
            return {IoStatus::Closed, 0, 0};
        else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return {IoStatus::Failed, 0, errno};
    }
    while (got < size) {
        // Recomputed every round, so several partial arrivals share one budget.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return {IoStatus::TimedOut, got, 0};
        pollfd waiting{fdOf(handle_), POLLIN, 0};
        int ready = ::poll(&waiting, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return {IoStatus::Failed, got, errno};
        if (ready == 0)
            return {IoStatus::TimedOut, got, 0};
        // MSG_DONTWAIT keeps this recv from blocking after poll reported readable, whatever the
        // socket's own mode.
        ssize_t n = ::recv(fdOf(handle_), bytes + got, size - got, MSG_DONTWAIT);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (n == 0)
            return {IoStatus::Closed, got, 0};
        else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return {IoStatus::Failed, got, errno};
    }
    return {IoStatus::Ok, got, 0};
}

void TcpClient::shutdownBoth()
{
    // Unlike close, shutdown keeps the descriptor valid for a thread blocked in recv on it, which
    // then returns.
    if (handle_ != kInvalid)
        ::shutdown(fdOf(handle_), SHUT_RDWR);
}

void TcpClient::close()
{
    if (handle_ != kInvalid) {
        ::close(fdOf(handle_));
        // Resetting to kInvalid makes a second close, and the destructor after close, do nothing.
        handle_ = kInvalid;
    }
}

}  // namespace platform
