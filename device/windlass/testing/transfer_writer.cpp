#include "transfer_writer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace windlass_testing {

const std::string kAck = "\xCC\xDD";

namespace {

std::string be32(std::uint32_t v)
{
    std::string out(4, '\0');
    out[0] = static_cast<char>(v >> 24);
    out[1] = static_cast<char>(v >> 16);
    out[2] = static_cast<char>(v >> 8);
    out[3] = static_cast<char>(v);
    return out;
}

}  // namespace

std::string handshake_frame() { return std::string("\x5A\xA5", 2); }
std::string start_frame() { return std::string("\x5A\x01", 2); }
std::string finish_frame() { return std::string("\x5A\x02", 2); }
std::string length_frame(std::uint32_t length) { return std::string("\x5A\x03", 2) + be32(length); }

namespace {

constexpr std::size_t kPacketSize = 1 + 4 + 2048 + 1;
constexpr int kSendTimeoutSec = 30;

void fill_data_packet(char* packet, const std::string& package, std::uint32_t offset, int sum_delta)
{
    packet[0] = '\x31';
    be32(offset).copy(packet + 1, 4);
    const std::size_t n = offset < package.size() ? std::min<std::size_t>(2048, package.size() - offset) : 0;
    if (n > 0)
        package.copy(packet + 5, n, offset);
    std::fill(packet + 5 + n, packet + 5 + 2048, '\0');
    unsigned sum = 0;
    for (std::size_t i = 1; i < kPacketSize - 1; ++i)
        sum += static_cast<unsigned char>(packet[i]);
    packet[kPacketSize - 1] = static_cast<char>((sum + static_cast<unsigned>(sum_delta)) & 0xFF);
}

}  // namespace

std::string data_packet(const std::string& package, std::uint32_t offset, int sum_delta)
{
    std::string packet(kPacketSize, '\0');
    fill_data_packet(&packet[0], package, offset, sum_delta);
    return packet;
}

TransferWriter::TransferWriter(std::uint16_t port, const std::string& address)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A reader that stops taking bytes (or a connection that never gets
    // accepted) fails the send or the connect after this, instead of
    // holding the test until ctest's time-out. Generous: under the emulator
    // on a busy machine the daemon may pause its reads for seconds.
    timeval send_limit{kSendTimeoutSec, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        close();
}

TransferWriter::~TransferWriter() { close(); }

bool TransferWriter::send_bytes(const std::string& bytes) { return send_bytes(bytes.data(), bytes.size()); }

bool TransferWriter::send_bytes(const char* bytes, std::size_t size)
{
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd_, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool TransferWriter::send_in_pieces(const std::string& bytes, std::size_t pieces, int pause_ms)
{
    const std::size_t step = std::max<std::size_t>(1, (bytes.size() + pieces - 1) / pieces);
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        if (at > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        if (!send_bytes(bytes.substr(at, step)))
            return false;
    }
    return true;
}

std::string TransferWriter::read_answer(int timeout_ms)
{
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (answer.size() < 2) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[2];
        const ssize_t n = ::recv(fd_, buf, 2 - answer.size(), 0);
        if (n <= 0)
            break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    return answer;
}

std::string TransferWriter::exchange(const std::string& frame, int timeout_ms)
{
    if (!send_bytes(frame))
        return {};
    return read_answer(timeout_ms);
}

bool TransferWriter::closed_by_peer(int timeout_ms)
{
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0)
        return false;
    char byte;
    // An orderly close reads as end of file; a close with unread data in the
    // reader's buffer arrives as a reset.
    return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;
}

bool TransferWriter::send_package(const std::string& package, int answer_timeout_ms)
{
    const auto answered = [&](const std::string& frame) { return exchange(frame, answer_timeout_ms) == kAck; };
    if (!answered(handshake_frame()) || !answered(start_frame()) ||
        !answered(length_frame(static_cast<std::uint32_t>(package.size()))))
        return false;
    // The data packets go out of one buffer, each with one send and one
    // receive of its answer (bounded by the socket's time-out), so that the
    // benchmark's figure for this writer is the reader's, not the writer's.
    // The last packet is the first whose end passes the length: an empty one
    // when the length is a multiple of 2048.
    timeval limit{answer_timeout_ms / 1000, (answer_timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char packet[kPacketSize];
    bool acked = true;
    for (std::uint64_t offset = 0; acked; offset += 2048) {
        fill_data_packet(packet, package, static_cast<std::uint32_t>(offset), 0);
        char answer[2];
        acked = send_bytes(packet, sizeof packet) && ::recv(fd_, answer, 2, MSG_WAITALL) == 2 &&
                kAck.compare(0, 2, answer, 2) == 0;
        if (offset + 2048 > package.size())
            break;
    }
    timeval none{0, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    return acked && answered(finish_frame());
}

void TransferWriter::reset()
{
    if (fd_ < 0)
        return;
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
}

void TransferWriter::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

}  // namespace windlass_testing
