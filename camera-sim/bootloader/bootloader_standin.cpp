/*
 * Runs a background thread that acts as the controller end of a pseudo-terminal: it reads bytes
 * off the master, gives each a time at which it has crossed a simulated line, parses only the
 * crossed bytes into frames, records them, and queues answers that later cross back and are
 * written to the master. The test thread sets answers and reads the record through the public
 * methods, which share that state with the thread under one mutex; the condition variable wakes
 * waiters whenever a frame is recorded. The timing state (busy, erasing, line free times) is
 * written only by the thread. The constructor starts the thread once every descriptor exists; the
 * destructor stops it through a pipe before closing them.
 */
#include "bootloader_standin.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace camera_testing {

namespace {

// The length is given so that the zero bytes inside the frame are kept rather than ending the
// string.
const std::string kLensRequest("\x81\x00\x00\x00\x07\x1E\xA6", 7);
const std::string kRebootCommand("\x81\x0C\x03\x00\xFF", 5);
// A data packet is one type byte, four address bytes, kDataSize data bytes and one sum byte: 1 + 4
// + 2048 + 1 = 2054.
constexpr std::size_t kPacketSize = 2054;
constexpr std::size_t kDataSize = 2048;

// Reads four bytes from `at` as a big-endian number, so 00 00 01 00 gives 256; the caller makes
// sure four bytes are there.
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
    // Compares only the bytes that have arrived: with 3 bytes left and a 7-byte frame, those 3
    // must match and the result is 1, which tells parse to wait. `at` must not be past the end.
    const std::size_t have = std::min(bytes.size() - at, frame.size());
    if (bytes.compare(at, have, frame, 0, have) != 0)
        return -1;
    return have == frame.size() ? 0 : 1;
}

// Only the kind is set here; parse's take helper fills in the timing.
BootloaderStandin::Received just(BootloaderStandin::Frame kind)
{
    BootloaderStandin::Received frame;
    frame.kind = kind;
    return frame;
}

}  // namespace

// Gives names for test output; a value outside the enumerators gives "?".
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

// The controller needs 30 ms to write a packet and at least 250 ms between packets, and has no
// erase time.
BootloaderStandin::Line BootloaderStandin::serial_line(int bit_rate)
{
    return {bit_rate, std::chrono::milliseconds(30), std::chrono::milliseconds(250)};
}

BootloaderStandin::BootloaderStandin() : BootloaderStandin(Line{}) {}

BootloaderStandin::BootloaderStandin(Line line) : line_(line)
{
    // Each byte takes 10 bits of line time, so at 115200 bit/s it takes 10e9 / 115200 ≈ 86,805 ns.
    // A bit rate of 0 leaves byte_time_ at zero, so every byte crosses the moment it is read.
    if (line_.bit_rate > 0)
        byte_time_ = std::chrono::duration_cast<clock_type::duration>(std::chrono::nanoseconds(
            10LL * 1000 * 1000 * 1000 / line_.bit_rate));
    // The master is non-blocking so that run can drain it until a read returns nothing.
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
    // The pipe's read end is polled beside the master so that the destructor can wake the thread
    // out of ppoll.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("bootloader stand-in: no pipe");
    thread_ = std::thread([this] { run(); });
    // A controller answers within microseconds, and the daemon waits for an
    // answer only about 10 ms. A test machine busy with other tests must not
    // make the stand-in slower than that, so its thread runs ahead of them
    // (it sleeps in poll between frames, so it takes nothing from them).
    sched_param priority{};
    priority.sched_priority = 1;
    // The return value is not checked, so the thread keeps its normal policy when the change is
    // refused.
    pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &priority);
}

// Sets stop_ under the lock, then writes one byte to the wake pipe so that a ppoll in progress
// returns at once instead of after up to 50 ms. run sees stop_ on its next pass and returns, and
// only after the join are the descriptors closed.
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

// Replaces any earlier rule for the kind. record looks the rule up when a frame arrives, so a rule
// set later applies only to later frames.
void BootloaderStandin::answer(Frame kind, Answer answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    by_kind_[kind] = std::move(answer);
}

// `nth` is matched against the lifetime count before the frame, so nth 0 is the first frame of
// that kind ever received.
void BootloaderStandin::answer(Frame kind, int nth, Answer answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    by_index_[{kind, nth}] = std::move(answer);
}

// Returns a copy taken under the lock, so the caller can read it while the thread keeps recording.
std::vector<BootloaderStandin::Received> BootloaderStandin::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<BootloaderStandin::Sent> BootloaderStandin::sent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

std::vector<BootloaderStandin::Frame> BootloaderStandin::kinds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Frame> out;
    for (const auto& r : received_)
        out.push_back(r.kind);
    return out;
}

// Frames received before the first download carry -1 and are returned for received_in(-1).
std::vector<BootloaderStandin::Received> BootloaderStandin::received_in(int download) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Received> out;
    for (const auto& r : received_)
        if (r.download == download)
            out.push_back(r);
    return out;
}

int BootloaderStandin::lost() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lost_;
}

// A kind never seen counts as 0.
int BootloaderStandin::count(Frame kind) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = seen_.find(kind);
    return it == seen_.end() ? 0 : it->second;
}

// The predicate is checked under the lock before waiting and on every wake. record notifies after
// each frame, so this returns true as soon as the nth frame is recorded.
bool BootloaderStandin::wait_for(Frame kind, int n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] {
        const auto it = seen_.find(kind);
        return it != seen_.end() && it->second >= n;
    });
}

bool BootloaderStandin::wait_for_frames(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

// Replaces any earlier setting.
void BootloaderStandin::stop_after(Frame kind, int nth)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stop_after_ = {kind, nth};
}

// Counts the frame, assigns it to a download, picks its answer, works out when the answer is ready
// from the line's timing, and queues the answer in due_ for send_due.
void BootloaderStandin::record(Received frame)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // `nth` is the count before this frame, so the first frame of a kind gets 0.
    const int nth = seen_[frame.kind]++;
    // A download begins with the lens controller's request, or with the
    // handshake when there is none.
    const bool after_request = !received_.empty() && received_.back().kind == Frame::LensRequest;
    // A handshake right after a lens request belongs to that request's download; a handshake after
    // anything else starts a new one. Starting a download resets the per-download counts, the stop
    // and the gap check between packets.
    if (frame.kind == Frame::LensRequest || (frame.kind == Frame::Handshake && !after_request)) {
        in_download_.clear();
        stopped_ = false;
        packet_in_download_ = false;
        ++downloads_;
    }
    // downloads_ is 0 before any download, so early frames get -1; the first lens request makes it
    // 1, and that download's frames get 0.
    frame.download = downloads_ - 1;
    const int nth_in_download = in_download_[frame.kind]++;

    // The reboot command and stray bytes get an answer only when a test asks
    // for one.
    const auto exact = by_index_.find({frame.kind, nth});
    const auto general = by_kind_.find(frame.kind);
    const bool told = exact != by_index_.end() || general != by_kind_.end();
    // The rule for this exact frame wins, then the rule for its kind, then a default Answer.
    Answer reply = exact != by_index_.end() ? exact->second : general != by_kind_.end() ? general->second : Answer{};
    // Only the default answer is cleared for reboot and unknown frames; a rule set by a test still
    // applies.
    if (!told && (frame.kind == Frame::Reboot || frame.kind == Frame::Unknown))
        reply.bytes.clear();

    auto ready = frame.at;
    // Refused, or held and then taken, once the controller is done writing,
    // behind the answer to the packet it was writing.
    const bool refused = frame.while_busy && line_.busy != Line::Busy::Holds;
    if (frame.while_busy)
        ready = std::max(ready, busy_until_);
    if (refused) {
        // A refused data packet takes this branch, so it neither starts a flash write nor counts
        // as the last packet for the pause check.
        reply.bytes.assign(2, '\0');
    } else if (frame.kind == Frame::Data) {
        // The controller needs its pause between two packets.
        if (line_.flash_pause.count() > 0 && packet_in_download_ && frame.at - last_packet_ < line_.flash_pause) {
            frame.too_soon = true;
            reply.bytes.assign(2, '\0');
        }
        packet_in_download_ = true;
        last_packet_ = frame.at;
        // With answers_at_once the answer leaves as soon as the packet is in, and the write runs
        // afterwards. Otherwise a 30 ms write delays the answer by 30 ms, and the controller is
        // busy until the answer is ready.
        if (line_.answers_at_once) {
            busy_until_ = ready + line_.flash_write;
        } else {
            ready += line_.flash_write;
            busy_until_ = ready;
        }
    } else if (frame.kind == Frame::Start && line_.erase.count() > 0) {
        // The answer to the start frame waits for the erase, and parse drops every byte that
        // crosses before erasing_until_.
        ready += line_.erase;
        erasing_until_ = ready;
    }
    // stopped_ is checked before this frame can set it, so the frame named by stop_after is still
    // answered and only the frames after it go silent.
    if (stopped_) {
        reply.bytes.clear();
        reply.stray.clear();
    }
    if (stop_after_ == std::make_pair(frame.kind, nth_in_download))
        stopped_ = true;

    // The doubling comes after every choice above, so a refusal is doubled as well, into four zero
    // bytes.
    if (line_.answers_twice)
        reply.bytes += reply.bytes;
    // delay_ms counts from when the controller is ready, and that time already includes any write,
    // erase or busy wait.
    const auto leaves = ready + std::chrono::milliseconds(reply.delay_ms);
    if (!reply.bytes.empty())
        due_.emplace(leaves, Sent{reply.bytes, false, {}});
    if (!reply.stray.empty())
        due_.emplace(leaves + std::chrono::milliseconds(reply.stray_after_ms), Sent{reply.stray, true, {}});
    // The frame is stored only after too_soon and download are set and its answer is queued; then
    // every waiter is woken.
    received_.push_back(std::move(frame));
    arrived_.notify_all();
}

// Called only with bytes that have crossed. A frame cut off at the end makes it stop early, and
// run keeps those bytes for the next pass.
std::size_t BootloaderStandin::parse(const std::string& bytes, const std::vector<clock_type::time_point>& handed,
                                     const std::vector<clock_type::time_point>& crossed)
{
    std::size_t used = 0;
    // A frame of `size` bytes from `used` is complete once its last byte
    // has crossed.
    const auto take = [&](Received frame, std::size_t size) {
        frame.handed = handed[used];
        frame.at = crossed[used + size - 1];
        // The busy check uses the first byte: a frame whose start crossed during a write counts as
        // arriving while busy, even if it ends after the write.
        frame.while_busy = crossed[used] < busy_until_;
        used += size;
        record(std::move(frame));
    };
    while (used < bytes.size()) {
        // Bytes that cross during an erase, or during a write on a deaf controller, are dropped
        // one at a time. lost_ is read by the test thread, hence the lock.
        if (crossed[used] < erasing_until_ || (line_.busy == Line::Busy::Deaf && crossed[used] < busy_until_)) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++lost_;
            ++used;
            continue;
        }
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
            // An unknown second byte uses up only the leading byte, so the next byte is parsed
            // afresh as a possible frame start.
            take(just(kind), kind == Frame::Unknown ? 1 : 2);
        } else if (first == 0x31) {
            if (left < kPacketSize)
                break;
            Received packet = just(Frame::Data);
            packet.address = be32(bytes, used + 1);
            packet.data = bytes.substr(used + 5, kDataSize);
            unsigned sum = 0;
            // The sum covers the address and data bytes, indexes 1 through 2052, and only its low
            // 8 bits are compared with the last byte. A bad sum is recorded, not rejected.
            for (std::size_t i = 1; i < kPacketSize - 1; ++i)
                sum += static_cast<unsigned char>(bytes[used + i]);
            packet.sum_ok = (sum & 0xFF) == static_cast<unsigned char>(bytes[used + kPacketSize - 1]);
            take(std::move(packet), kPacketSize);
        } else if (first == 0x81) {
            const int lens = match(bytes, used, kLensRequest);
            const int reboot = match(bytes, used, kRebootCommand);
            // The two frames share their first byte. A prefix that could still become either one
            // stops parsing until more bytes cross; bytes that fit neither are taken as a single
            // Unknown byte.
            if (lens == 0)
                take(just(Frame::LensRequest), kLensRequest.size());
            else if (reboot == 0)
                take(just(Frame::Reboot), kRebootCommand.size());
            else if (lens == 1 || reboot == 1)
                break;
            else
                take(just(Frame::Unknown), 1);
        } else {
            take(just(Frame::Unknown), 1);
        }
    }
    return used;
}

// Moves the answers that are due into outbound_, timing each byte behind the one before on the
// outbound line. It then writes to the master only the bytes whose crossing time has come.
void BootloaderStandin::send_due(clock_type::time_point now)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (!due_.empty() && due_.begin()->first <= now) {
            // An answer goes out behind whatever the line still carries.
            Sent answer = due_.begin()->second;
            for (char byte : answer.bytes) {
                // The line is free at the later of its previous free time and the answer's due
                // time. At 115200 bit/s a two-byte answer due at t finishes crossing at t + 173.6
                // µs, which becomes its Sent::at; with a bit rate of 0 that time is t.
                outbound_free_ = std::max(outbound_free_, due_.begin()->first) + byte_time_;
                outbound_.emplace_back(outbound_free_, byte);
            }
            answer.at = outbound_free_;
            sent_.push_back(std::move(answer));
            due_.erase(due_.begin());
        }
    }
    std::string out;
    std::size_t crossed = 0;
    // outbound_ is in time order because each byte is placed after the one before, so stopping at
    // the first byte not yet due is enough.
    while (crossed < outbound_.size() && outbound_[crossed].first <= now)
        out += outbound_[crossed++].second;
    outbound_.erase(outbound_.begin(), outbound_.begin() + static_cast<std::ptrdiff_t>(crossed));
    std::size_t sent = 0;
    while (sent < out.size()) {
        // EINTR and EAGAIN are retried at once; any other error drops the rest of this batch.
        const ssize_t n = ::write(master_, out.data() + sent, out.size() - sent);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            break;
    }
}

BootloaderStandin::clock_type::time_point BootloaderStandin::next_event(
    const std::vector<clock_type::time_point>& crossing) const
{
    // Idle, the loop still looks at the stop request now and then. Bytes
    // that have crossed but make no whole frame yet wait for more bytes.
    const auto now = clock_type::now();
    // The 50 ms limit on the sleep lets stop_ be seen even when nothing is pending.
    auto next = now + std::chrono::milliseconds(50);
    // Waking at the last byte in flight means the loop does not sleep past the moment all of the
    // bytes read so far have crossed.
    if (!crossing.empty() && crossing.back() > now)
        next = std::min(next, crossing.back());
    if (!outbound_.empty())
        next = std::min(next, outbound_.front().first);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!due_.empty())
        next = std::min(next, due_.begin()->first);
    return next;
}

void BootloaderStandin::run()
{
    // What has been written to the line and when each byte will have crossed
    // it. Only bytes that have crossed are parsed; a frame in the middle of
    // its crossing waits for its last byte.
    std::string pending;
    std::vector<clock_type::time_point> handed;
    std::vector<clock_type::time_point> crossing;
    char chunk[8192];
    // Each pass checks for stop, sleeps until the next event or new bytes, reads everything
    // available, parses the bytes that have crossed, then sends what is due.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                return;
        }
        // A time already past gives a zero timeout, so ppoll only checks and returns.
        const auto wait = std::max(clock_type::duration::zero(), next_event(crossing) - clock_type::now());
        const auto wait_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        const timespec timeout{static_cast<time_t>(wait_ns / 1000000000), static_cast<long>(wait_ns % 1000000000)};
        pollfd watch[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        ::ppoll(watch, 2, &timeout, nullptr);
        if (watch[0].revents & POLLIN) {
            // The master is non-blocking, so reads go on until it is empty or the read fails.
            for (;;) {
                const ssize_t n = ::read(master_, chunk, sizeof chunk);
                if (n <= 0)
                    break;
                const auto now = clock_type::now();
                for (ssize_t i = 0; i < n; ++i) {
                    // Each byte starts crossing at now or when the line is free, whichever is
                    // later. Ten bytes read together with an 86.8 µs byte time cross at now + 86.8
                    // µs, now + 173.6 µs, and so on.
                    inbound_free_ = std::max(inbound_free_, now) + byte_time_;
                    handed.push_back(now);
                    crossing.push_back(inbound_free_);
                }
                pending.append(chunk, static_cast<std::size_t>(n));
            }
        }
        const auto now = clock_type::now();
        // crossing never decreases, so upper_bound gives how many leading bytes have crossed by
        // now.
        const auto ready = static_cast<std::size_t>(
            std::upper_bound(crossing.begin(), crossing.end(), now) - crossing.begin());
        const std::size_t used = parse(pending.substr(0, ready), handed, crossing);
        // All three sequences are cut by the same count, so index i still refers to the same byte
        // in each.
        pending.erase(0, used);
        handed.erase(handed.begin(), handed.begin() + static_cast<std::ptrdiff_t>(used));
        crossing.erase(crossing.begin(), crossing.begin() + static_cast<std::ptrdiff_t>(used));
        send_due(clock_type::now());
    }
}

}  // namespace camera_testing
