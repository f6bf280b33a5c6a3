#pragma once
// A stand-in for the camera's upgrade daemon on the receiving end of the
// firmware transfer. It reads the frames of one connection, records them and
// answers each as the test's policy says, so a test can make it misbehave:
// keep silent, answer wrongly, answer in pieces or hang up.

#include "test_network.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using Frame = std::vector<unsigned char>;

enum class Reply {
    Ack,          // CC DD
    Wrong,        // EE FF
    HalfAck,      // CC 00: begins like the ack but is not one
    Split,        // CC, a pause, then DD
    OneByte,      // CC, then nothing
    Silence,      // nothing; keep reading
    HangUp,       // close the connection without an answer
};

class FakeReceiver {
public:
    // index counts the frames of the connection from 0.
    using Policy = std::function<Reply(const Frame& frame, int index)>;

    static Reply ackEverything(const Frame&, int) { return Reply::Ack; }

    FakeReceiver(const std::string& address, std::uint16_t port, Policy policy = ackEverything);
    ~FakeReceiver();
    FakeReceiver(const FakeReceiver&) = delete;
    FakeReceiver& operator=(const FakeReceiver&) = delete;

    // Waits until the connection has ended; false when it has not within the time.
    bool waitForEnd(int timeoutMs);

    bool accepted() const { return accepted_; }
    // For long transfers: keep the payload but not every frame. Call before
    // the sender connects.
    void keepFrames(bool keep) { keepFrames_ = keep; }
    std::vector<Frame> frames() const;
    // The file as the daemon would store it: the data of the packets in
    // arrival order, cut at the length the length frame announced.
    std::string payload() const;

    static bool isHandshake(const Frame& f) { return f.size() == 2 && f[0] == 0x5A && f[1] == 0xA5; }
    static bool isStart(const Frame& f) { return f.size() == 2 && f[0] == 0x5A && f[1] == 0x01; }
    static bool isLength(const Frame& f) { return f.size() == 6 && f[0] == 0x5A && f[1] == 0x03; }
    static bool isData(const Frame& f) { return f.size() == 2054 && f[0] == 0x31; }
    static bool isFinish(const Frame& f) { return f.size() == 2 && f[0] == 0x5A && f[1] == 0x02; }
    static std::uint32_t bigEndian32(const unsigned char* at);

private:
    void serve();
    bool readFrame(int fd, Frame& frame);
    bool fill(int fd, std::size_t size);

    Listener listener_;
    Policy policy_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> accepted_{false};
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::vector<Frame> frames_;
    std::atomic<bool> keepFrames_{true};
    std::string payload_;
    std::int64_t announced_ = -1;
    std::vector<unsigned char> inbox_;  // received, frames not yet taken
    std::size_t consumed_ = 0;
};

}  // namespace testsupport
