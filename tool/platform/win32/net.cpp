/*
 * Wraps Winsock TCP client sockets in TcpClient, which owns one socket stored as an integer handle
 * and releases it when destroyed, moved over or reopened. startNetworking must succeed before any
 * socket is opened. The usual order is open, connect with a time-out, optionally setTimeouts and
 * setNoDelay, then sendAll and the receive calls. shutdownBoth can wake a receive blocked in
 * another thread, and close releases the handle. connect waits on a non-blocking connect with
 * select, closes the socket on every failure path and restores blocking mode on success.
 */
#include "platform/net.h"

#include <algorithm>
#include <chrono>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace platform {
namespace {

SOCKET socketOf(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

void setBlocking(SOCKET s, bool blocking)
{
    // FIONBIO takes a nonzero value for non-blocking, so blocking maps to 0; any ioctlsocket error
    // is ignored.
    u_long mode = blocking ? 0 : 1;
    ::ioctlsocket(s, FIONBIO, &mode);
}

}  // namespace

int startNetworking()
{
    WSADATA data;
    // Asks for Winsock 2.2 and returns WSAStartup's code as is: 0 on success, otherwise the error
    // itself, not one read through WSAGetLastError.
    return ::WSAStartup(MAKEWORD(2, 2), &data);
}

int lastSocketError() { return ::WSAGetLastError(); }

TcpClient::~TcpClient() { close(); }

TcpClient::TcpClient(TcpClient&& other) noexcept
    : handle_(other.handle_), receiveTimeoutMs_(other.receiveTimeoutMs_)
{
    // Marking the source invalid keeps its destructor from closing the socket this object now
    // owns.
    other.handle_ = kInvalid;
}

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept
{
    // Without this guard a self-move would close the socket and then copy back the handle that
    // close just set to invalid.
    if (this != &other) {
        close();
        handle_ = other.handle_;
        receiveTimeoutMs_ = other.receiveTimeoutMs_;
        other.handle_ = kInvalid;
    }
    return *this;
}

bool TcpClient::open()
{
    // Any earlier socket is released first. The recorded receive time-out resets to 0 because the
    // new socket has no time-out set yet.
    close();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return false;
    handle_ = static_cast<std::intptr_t>(s);
    receiveTimeoutMs_ = 0;
    return true;
}

ConnectResult TcpClient::connect(const std::string& ipv4, std::uint16_t port, int timeoutMs)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Never fall back to 0.0.0.0 for text that does not convert.
    if (::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) {
        close();
        return {ConnectStatus::InvalidAddress, 0};
    }
    SOCKET s = socketOf(handle_);
    // In non-blocking mode connect returns at once with WSAEWOULDBLOCK, so the wait can be bounded
    // by select.
    setBlocking(s, false);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        setBlocking(s, true);
        return {ConnectStatus::Connected, 0};
    }
    int code = ::WSAGetLastError();
    if (code != WSAEWOULDBLOCK) {
        close();
        return {ConnectStatus::ImmediateError, code};
    }
    // Windows reports a connect that failed in the exception set, never as
    // writable: without it a refusal would pass for a time-out.
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(s, &writable);
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(s, &failed);
    // Splits milliseconds into seconds and microseconds, for example 2500 ms gives 2 s and 500000
    // µs.
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // Winsock ignores the first argument of select.
    int ready = ::select(0, nullptr, &writable, &failed, &limit);
    if (ready == 0) {
        close();
        return {ConnectStatus::TimedOut, 0};
    }
    if (ready < 0) {
        code = ::WSAGetLastError();
        close();
        return {ConnectStatus::WaitFailed, code};
    }
    // select does not say which set woke it, so SO_ERROR decides whether the connect worked. If
    // getsockopt itself fails, its own error is reported as Failed.
    int soError = 0;
    int length = sizeof soError;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length) != 0)
        soError = ::WSAGetLastError();
    if (soError != 0) {
        close();
        return {ConnectStatus::Failed, soError};
    }
    setBlocking(s, true);
    return {ConnectStatus::Connected, 0};
}

void TcpClient::setTimeouts(int receiveMs, int sendMs)
{
    // Winsock takes these time-outs as millisecond DWORDs, where 0 means no limit. The receive
    // value is kept for receiveExactly.
    DWORD receive = static_cast<DWORD>(receiveMs);
    DWORD send = static_cast<DWORD>(sendMs);
    ::setsockopt(socketOf(handle_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&receive), sizeof receive);
    ::setsockopt(socketOf(handle_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send), sizeof send);
    receiveTimeoutMs_ = receiveMs;
}

void TcpClient::setNoDelay(bool on)
{
    BOOL value = on ? TRUE : FALSE;
    ::setsockopt(socketOf(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value), sizeof value);
}

IoResult TcpClient::sendAll(const void* data, std::size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    std::size_t sent = 0;
    while (sent < size) {
        // send takes an int length, so each call is capped at 2^30 bytes. A 3 GiB buffer needs at
        // least three calls.
        int chunk = static_cast<int>(std::min<std::size_t>(size - sent, 1 << 30));
        int n = ::send(socketOf(handle_), bytes + sent, chunk, 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        int code = ::WSAGetLastError();
        // The count already sent is returned so the caller knows how much went out before the
        // error.
        return {code == WSAETIMEDOUT ? IoStatus::TimedOut : IoStatus::Failed, sent, code};
    }
    return {IoStatus::Ok, sent, 0};
}

IoResult TcpClient::waitReadable(int timeoutMs)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socketOf(handle_), &readable);
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // Ok only means a recv will not block: data, end of stream or an error may be pending, and
    // receiveSome tells which.
    int ready = ::select(0, &readable, nullptr, nullptr, &limit);
    if (ready < 0)
        return {IoStatus::Failed, 0, ::WSAGetLastError()};
    return {ready == 0 ? IoStatus::TimedOut : IoStatus::Ok, 0, 0};
}

IoResult TcpClient::receiveSome(void* buffer, std::size_t capacity)
{
    int n = ::recv(socketOf(handle_), static_cast<char*>(buffer), static_cast<int>(capacity), 0);
    if (n > 0)
        return {IoStatus::Ok, static_cast<std::size_t>(n), 0};
    if (n == 0)
        return {IoStatus::Closed, 0, 0};
    int code = ::WSAGetLastError();
    // A receive cancelled by shutdownBoth ends like one the peer ended.
    if (code == WSA_OPERATION_ABORTED || code == WSAEINTR)
        return {IoStatus::Closed, 0, code};
    return {code == WSAETIMEDOUT ? IoStatus::TimedOut : IoStatus::Failed, 0, code};
}

IoResult TcpClient::receiveExactly(void* buffer, std::size_t size, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed on entry, so each later select waits only for the time still left.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char* bytes = static_cast<char*>(buffer);
    std::size_t got = 0;
    // The socket's own time-out bounds a plain blocking receive; when it is
    // the caller's, the first receive needs no wait of its own. After a
    // time-out Winsock leaves the socket in no defined state, so the socket's
    // time-out is relied on only when it ends the whole wait.
    if (size > 0 && receiveTimeoutMs_ > 0 && receiveTimeoutMs_ == timeoutMs) {
        // One recv may return fewer bytes than asked. For example, with size 100 and 40 received,
        // the loop below asks for the other 60 under select.
        int n = ::recv(socketOf(handle_), bytes, static_cast<int>(size), 0);
        if (n == 0)
            return {IoStatus::Closed, 0, 0};
        if (n < 0) {
            int code = ::WSAGetLastError();
            return {code == WSAETIMEDOUT ? IoStatus::TimedOut : IoStatus::Failed, 0, code};
        }
        got = static_cast<std::size_t>(n);
    }
    while (got < size) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return {IoStatus::TimedOut, got, 0};
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socketOf(handle_), &readable);
        // A remaining 1250000 µs becomes 1 s and 250000 µs.
        timeval limit{static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
        int ready = ::select(0, &readable, nullptr, nullptr, &limit);
        if (ready < 0)
            return {IoStatus::Failed, got, ::WSAGetLastError()};
        if (ready == 0)
            return {IoStatus::TimedOut, got, 0};
        int n = ::recv(socketOf(handle_), bytes + got, static_cast<int>(size - got), 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (n == 0)
            return {IoStatus::Closed, got, 0};
        else
            return {IoStatus::Failed, got, ::WSAGetLastError()};
    }
    return {IoStatus::Ok, got, 0};
}

void TcpClient::shutdownBoth()
{
    // Does nothing on a client that is closed or never opened.
    if (handle_ == kInvalid)
        return;
    ::shutdown(socketOf(handle_), SD_BOTH);
    // A shutdown does not wake a recv that another thread is blocked in on
    // Windows; cancelling the socket's pending operations does.
    ::CancelIoEx(reinterpret_cast<HANDLE>(socketOf(handle_)), nullptr);
}

void TcpClient::close()
{
    if (handle_ != kInvalid) {
        ::closesocket(socketOf(handle_));
        // Resetting the handle lets close run more than once, for example from the destructor
        // after an explicit close, without closing twice.
        handle_ = kInvalid;
    }
}

}  // namespace platform
