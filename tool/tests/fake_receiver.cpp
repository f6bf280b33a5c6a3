/*
 * Stands in for the receiving end of the firmware transfer. A thread started in the constructor
 * accepts one connection, cuts the incoming byte stream into frames by their leading bytes,
 * records them and rebuilds the payload under mutex_, and answers each frame as the test's policy
 * says. fill keeps arrived bytes in inbox_, and consumed_ marks how many of them frames have
 * already taken. The destructor sets stop_, which accept, fill and the frame loop each check
 * between bounded waits, and then joins. waitForEnd blocks until serve has set done_.
 */
#include "fake_receiver.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace testsupport {
namespace {

void answer(int fd, const unsigned char* bytes, std::size_t size) { peerSend(fd, bytes, size); }

}  // namespace

// The first byte is the most significant, so 00 00 13 88 gives 5000; four bytes must be readable
// from at.
std::uint32_t FakeReceiver::bigEndian32(const unsigned char* at)
{
    return (std::uint32_t(at[0]) << 24) | (std::uint32_t(at[1]) << 16) | (std::uint32_t(at[2]) << 8) | at[3];
}

FakeReceiver::FakeReceiver(const std::string& address, std::uint16_t port, Policy policy)
    : listener_(address, port), policy_(std::move(policy))
{
    // Started in the body, so listener_, policy_ and every other member are initialised before
    // serve runs.
    thread_ = std::thread(&FakeReceiver::serve, this);
}

FakeReceiver::~FakeReceiver()
{
    // serve only sees the flag between its 50 ms accept and 100 ms receive waits, so join returns
    // within about that long.
    stop_ = true;
    thread_.join();
}

bool FakeReceiver::fill(int fd, std::size_t size)
{
    // Reads whatever has arrived, so a frame costs one read in the common
    // case; polls in short steps so that a silent sender cannot hold the
    // destructor.
    while (inbox_.size() - consumed_ < size) {
        if (stop_)
            return false;
        unsigned char block[64 * 1024];
        long n = peerReceive(fd, block, sizeof block, 100);
        if (n == kPeerTimedOut)
            continue;
        // Zero or a negative count means the peer closed or the read failed; readFrame then fails
        // and serve ends the connection.
        if (n <= 0)
            return false;
        // The front is erased only once more than 1 MiB has been taken, so the copying stays rare;
        // after it, offsets count from the new start.
        if (consumed_ > (1u << 20)) {
            inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(consumed_));
            consumed_ = 0;
        }
        inbox_.insert(inbox_.end(), block, block + n);
    }
    return true;
}

bool FakeReceiver::readFrame(int fd, Frame& frame)
{
    if (!fill(fd, 1))
        return false;
    // A 0x5A frame is two bytes unless its second byte is 0x03.
    std::size_t size = 2;
    const unsigned char kind = inbox_[consumed_];
    // A data frame is 2054 bytes, the size isData checks.
    if (kind == 0x31) {
        size = 2054;
    } else if (kind != 0x5A) {
        size = 1;  // not a frame of the protocol
    } else {
        if (!fill(fd, 2))
            return false;
        if (inbox_[consumed_ + 1] == 0x03)
            size = 6;
    }
    if (!fill(fd, size))
        return false;
    frame.assign(inbox_.begin() + static_cast<std::ptrdiff_t>(consumed_),
                 inbox_.begin() + static_cast<std::ptrdiff_t>(consumed_ + size));
    consumed_ += size;
    return true;
}

void FakeReceiver::serve()
{
    int peer = -1;
    while (!stop_ && peer < 0)
        peer = listener_.accept(50);
    if (peer >= 0) {
        accepted_ = true;
        peerSetNoDelay(peer);
        Frame frame;
        for (int index = 0; !stop_; ++index) {
            if (!readFrame(peer, frame))
                break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (keepFrames_)
                    frames_.push_back(frame);
                if (isLength(frame)) {
                    // Bytes 2 to 5 of a length frame; a later length frame replaces it, and data
                    // arriving before any length frame is not kept.
                    announced_ = bigEndian32(frame.data() + 2);
                } else if (isData(frame) && announced_ >= 0) {
                    // Only the bytes still owed are appended from offset 5, at most 2048, so the
                    // fill of a short last packet is dropped: with 5000 announced and 4096 kept,
                    // the third packet adds 904.
                    std::size_t missing = static_cast<std::size_t>(announced_) - payload_.size();
                    payload_.append(reinterpret_cast<const char*>(frame.data() + 5), std::min<std::size_t>(missing, 2048));
                }
            }
            // The byte is recorded but never answered.
            if (frame.size() == 1)
                break;  // not a frame of the protocol: the daemon hangs up
            static const unsigned char ack[] = {0xCC, 0xDD};
            static const unsigned char wrong[] = {0xEE, 0xFF};
            static const unsigned char halfAck[] = {0xCC, 0x00};
            // Called outside the lock; Silence has no branch, so nothing is sent and reading goes
            // on.
            Reply reply = policy_(frame, index);
            if (reply == Reply::Ack) {
                answer(peer, ack, 2);
            } else if (reply == Reply::Wrong) {
                answer(peer, wrong, 2);
            } else if (reply == Reply::HalfAck) {
                answer(peer, halfAck, 2);
            } else if (reply == Reply::Split) {
                answer(peer, ack, 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                answer(peer, ack + 1, 1);
            } else if (reply == Reply::OneByte) {
                answer(peer, ack, 1);
            } else if (reply == Reply::HangUp) {
                break;
            }
        }
        peerClose(peer);
    }
    // Reached also when stop_ came before any connection, so waitForEnd wakes in every case.
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    ended_.notify_all();
}

bool FakeReceiver::waitForEnd(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers spurious wakeups; on timeout the result is the value of done_.
    return ended_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return done_; });
}

std::vector<Frame> FakeReceiver::frames() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::string FakeReceiver::payload() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return payload_;
}

}  // namespace testsupport
