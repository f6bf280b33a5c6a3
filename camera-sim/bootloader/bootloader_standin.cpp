#include "bootloader_standin.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace camera_testing {

namespace {

using clock_type = std::chrono::steady_clock;

const std::string kLensRequest("\x81\x00\x00\x00\x07\x1E\xA6", 7);
const std::string kRebootCommand("\x81\x0C\x03\x00\xFF", 5);
constexpr std::size_t kPacketSize = 2054;
constexpr std::size_t kDataSize = 2048;

std::uint32_t be32(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// 0 when `bytes` from `at` is `frame`, 1 when it is a prefix still missing
// bytes, -1 otherwise.
int match(const std::string& bytes, std::size_t at, const std::string& frame)
{
    const std::size_t have = std::min(bytes.size() - at, frame.size());
    if (bytes.compare(at, have, frame, 0, have) != 0)
        return -1;
    return have == frame.size() ? 0 : 1;
}

BootloaderStandin::Received just(BootloaderStandin::Frame kind)
{
    BootloaderStandin::Received frame;
    frame.kind = kind;
    return frame;
}

}  // namespace

const char* to_string(BootloaderStandin::Frame kind)
{
    switch (kind) {
    case BootloaderStandin::Frame::LensRequest: return "lens-request";
    case BootloaderStandin::Frame::Reboot: return "reboot";
    case BootloaderStandin::Frame::Handshake: return "handshake";
    case BootloaderStandin::Frame::Start: return "start";
    case BootloaderStandin::Frame::Data: return "data";
    case BootloaderStandin::Frame::Finish: return "finish";
    case BootloaderStandin::Frame::Unknown: return "unknown";
    }
    return "?";
}

BootloaderStandin::BootloaderStandin()
{
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        throw std::runtime_error("bootloader stand-in: no pseudo-terminal");
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0)
        throw std::runtime_error("bootloader stand-in: no slave name");
    device_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_ < 0)
        throw std::runtime_error("bootloader stand-in: cannot open " + device_);
    // Raw from the start, like a serial line: no echo of what the master
    // writes before the daemon configures the port.
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("bootloader stand-in: no pipe");
    thread_ = std::thread([this] { run(); });
    // A controller answers within microseconds, and the daemon waits for an
    // answer only about 10 ms. A test machine busy with other tests must not
    // make the stand-in slower than that, so its thread runs ahead of them
    // (it sleeps in poll between frames, so it takes nothing from them).
    sched_param priority{};
    priority.sched_priority = 1;
    pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &priority);
}

BootloaderStandin::~BootloaderStandin()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
    for (int fd : {master_, slave_, wake_[0], wake_[1]})
        if (fd >= 0)
            ::close(fd);
}

void BootloaderStandin::answer(Frame kind, Answer answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    by_kind_[kind] = std::move(answer);
}

void BootloaderStandin::answer(Frame kind, int nth, Answer answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    by_index_[{kind, nth}] = std::move(answer);
}

std::vector<BootloaderStandin::Received> BootloaderStandin::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<BootloaderStandin::Frame> BootloaderStandin::kinds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Frame> out;
    for (const auto& r : received_)
        out.push_back(r.kind);
    return out;
}

int BootloaderStandin::count(Frame kind) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = seen_.find(kind);
    return it == seen_.end() ? 0 : it->second;
}

bool BootloaderStandin::wait_for(Frame kind, int n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] {
        const auto it = seen_.find(kind);
        return it != seen_.end() && it->second >= n;
    });
}

void BootloaderStandin::record(Received frame, clock_type::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const int nth = seen_[frame.kind]++;
    if (frame.kind != Frame::Reboot && frame.kind != Frame::Unknown) {
        Answer reply;
        const auto exact = by_index_.find({frame.kind, nth});
        const auto general = by_kind_.find(frame.kind);
        if (exact != by_index_.end())
            reply = exact->second;
        else if (general != by_kind_.end())
            reply = general->second;
        if (!reply.bytes.empty())
            due_.emplace(now + std::chrono::milliseconds(reply.delay_ms), reply.bytes);
    }
    received_.push_back(std::move(frame));
    arrived_.notify_all();
}

std::size_t BootloaderStandin::parse(const std::string& bytes, clock_type::time_point now)
{
    std::size_t used = 0;
    while (used < bytes.size()) {
        const auto first = static_cast<unsigned char>(bytes[used]);
        const std::size_t left = bytes.size() - used;
        if (first == 0x5A) {
            if (left < 2)
                break;
            const auto second = static_cast<unsigned char>(bytes[used + 1]);
            const Frame kind = second == 0xA5   ? Frame::Handshake
                               : second == 0x01 ? Frame::Start
                               : second == 0x02 ? Frame::Finish
                                                : Frame::Unknown;
            used += kind == Frame::Unknown ? 1 : 2;
            record(just(kind), now);
        } else if (first == 0x31) {
            if (left < kPacketSize)
                break;
            Received packet = just(Frame::Data);
            packet.address = be32(bytes, used + 1);
            packet.data = bytes.substr(used + 5, kDataSize);
            unsigned sum = 0;
            for (std::size_t i = 1; i < kPacketSize - 1; ++i)
                sum += static_cast<unsigned char>(bytes[used + i]);
            packet.sum_ok = (sum & 0xFF) == static_cast<unsigned char>(bytes[used + kPacketSize - 1]);
            used += kPacketSize;
            record(std::move(packet), now);
        } else if (first == 0x81) {
            const int lens = match(bytes, used, kLensRequest);
            const int reboot = match(bytes, used, kRebootCommand);
            if (lens == 0 || reboot == 0) {
                used += lens == 0 ? kLensRequest.size() : kRebootCommand.size();
                record(just(lens == 0 ? Frame::LensRequest : Frame::Reboot), now);
            } else if (lens == 1 || reboot == 1) {
                break;
            } else {
                used += 1;
                record(just(Frame::Unknown), now);
            }
        } else {
            used += 1;
            record(just(Frame::Unknown), now);
        }
    }
    return used;
}

void BootloaderStandin::send_due(clock_type::time_point now)
{
    std::string out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (!due_.empty() && due_.begin()->first <= now) {
            out += due_.begin()->second;
            due_.erase(due_.begin());
        }
    }
    std::size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t n = ::write(master_, out.data() + sent, out.size() - sent);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            break;
    }
}

void BootloaderStandin::run()
{
    std::string pending;
    char chunk[8192];
    for (;;) {
        int timeout_ms = 50;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                return;
            if (!due_.empty()) {
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    due_.begin()->first - clock_type::now());
                timeout_ms = std::max<int>(0, std::min<int>(timeout_ms, static_cast<int>(wait.count()) + 1));
            }
        }
        pollfd watch[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        ::poll(watch, 2, timeout_ms);
        if (watch[0].revents & POLLIN) {
            for (;;) {
                const ssize_t n = ::read(master_, chunk, sizeof chunk);
                if (n <= 0)
                    break;
                pending.append(chunk, static_cast<std::size_t>(n));
            }
            pending.erase(0, parse(pending, clock_type::now()));
        }
        send_due(clock_type::now());
    }
}

}  // namespace camera_testing
