#include "stop_and_wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake_receiver.h"


namespace testsupport {
namespace {

constexpr std::size_t kFrameBytes = 2054;
const unsigned char kAck[2] = {0xCC, 0xDD};

int acceptWithoutDelay(Listener& listener)
{
    const int fd = listener.accept(10000);
    int one = 1;
    if (fd >= 0)
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool receiveAll(int fd, unsigned char* data, std::size_t size)
{
    return ::recv(fd, data, size, MSG_WAITALL) == static_cast<ssize_t>(size);
}

bool answer(int fd) { return ::send(fd, kAck, 2, MSG_NOSIGNAL) == 2; }

}  // namespace

pid_t startChild(const std::function<bool()>& serve)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        std::_Exit(serve() ? 0 : 1);
    return pid;
}

bool waitChild(pid_t pid)
{
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double exchangeSeconds(Listener& listener, const std::string& address, int exchanges)
{
    const pid_t echo = startChild([&listener] {
        const int peer = acceptWithoutDelay(listener);
        unsigned char frame[kFrameBytes];
        while (receiveAll(peer, frame, sizeof frame) && answer(peer)) {
        }
        ::close(peer);
        return true;
    });
    // The writer's side in plain system calls, one send and one receive per
    // exchange, so that the bound owes nothing to the code it measures.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(listener.port());
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    unsigned char frame[kFrameBytes] = {0x31};
    unsigned char ack[2];
    const int warmUp = 200;
    auto start = std::chrono::steady_clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) {
        for (int i = 0; i < warmUp + exchanges; ++i) {
            if (i == warmUp)
                start = std::chrono::steady_clock::now();
            if (::send(fd, frame, sizeof frame, MSG_NOSIGNAL) != sizeof frame || !receiveAll(fd, ack, 2)) {
                std::fprintf(stderr, "the echo side stopped answering\n");
                break;
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    waitChild(echo);
    return seconds / exchanges;
}

double stopAndWaitMibPerSecond(double exchangeSeconds)
{
    return kPayloadBytes / exchangeSeconds / (1024.0 * 1024.0);
}

namespace {

// What every reader of the protocol must do with a data packet: check its
// sum and store the data still missing of the announced length, here through
// one 64 KiB buffer as the daemon does. Static: a forked child allocates
// nothing.
class PayloadStore {
public:
    explicit PayloadStore(int fd) : fd_(fd) {}

    void announce(const unsigned char* lengthFrame)
    {
        remaining_ = FakeReceiver::bigEndian32(lengthFrame + 2);
    }

    void add(const unsigned char* packet)
    {
        unsigned sum = 0;
        for (std::size_t i = 1; i < kFrameBytes - 1; ++i)
            sum += packet[i];
        if ((sum & 0xFF) != packet[kFrameBytes - 1])
            return;
        const std::size_t n = remaining_ < kPayloadBytes ? remaining_ : kPayloadBytes;
        if (used_ + n > sizeof buffer_)
            flush();
        std::memcpy(buffer_ + used_, packet + 5, n);
        used_ += n;
        remaining_ -= static_cast<std::uint32_t>(n);
    }

    void flush()
    {
        if (used_ > 0 && ::write(fd_, buffer_, used_) < 0)
            std::perror("storing the payload");
        used_ = 0;
    }

private:
    int fd_;
    std::uint32_t remaining_ = 0;
    std::size_t used_ = 0;
    static unsigned char buffer_[64 * 1024];
};

unsigned char PayloadStore::buffer_[64 * 1024];

}  // namespace

bool minimalReceive(Listener& listener, int storeFd)
{
    const int fd = acceptWithoutDelay(listener);
    unsigned char frame[kFrameBytes];
    PayloadStore store(storeFd);
    // The writer waits for each answer, so one receive normally brings the
    // whole frame and never part of the next; its first bytes tell its size.
    const auto nextFrame = [&]() -> std::size_t {
        const ssize_t got = ::recv(fd, frame, sizeof frame, 0);
        if (got < 2)
            return 0;
        const std::size_t size = frame[0] == 0x31 ? kFrameBytes : (frame[1] == 0x03 ? 6 : 2);
        const auto have = static_cast<std::size_t>(got);
        return have >= size || receiveAll(fd, frame + have, size - have) ? size : 0;
    };
    bool finished = false;
    for (int index = 0;; ++index) {
        const std::size_t size = nextFrame();
        if (size == 0)
            break;
        if (storeFd >= 0 && size == kFrameBytes)
            store.add(frame);
        else if (storeFd >= 0 && size == 6)
            store.announce(frame);
        if (!answer(fd))
            break;
        if (index >= 3 && size == 2) {
            finished = frame[1] == 0x02;
            break;
        }
    }
    if (storeFd >= 0)
        store.flush();
    // The writer closes first, so that no connection of this port lingers
    // here after the reader is gone.
    while (::recv(fd, frame, sizeof frame, 0) > 0) {
    }
    ::close(fd);
    return finished;
}

}  // namespace testsupport
