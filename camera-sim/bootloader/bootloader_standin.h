#pragma once
// The far end of a controller's serial line for tests: a stand-in for the
// bootloader of the camera's microcontroller or autofocus-lens controller on a
// pseudo-terminal. The daemon opens the pty's slave by name as if it were
// "/dev/ttyS1"; the stand-in reads the frames of the firmware transfer
// protocol on the master, records them and answers CC DD, as the controller
// does. It can be told to answer late, wrongly or not at all, frame by frame.
//
// The frames it knows (hexadecimal):
//   lens download request  81 00 00 00 07 1E A6
//   reboot command         81 0C 03 00 FF        (never answered)
//   handshake 5A A5, start 5A 01, finish 5A 02
//   data packet            31, 32-bit big-endian flash address, 2048 bytes, 8-bit sum
// Any other byte is recorded as Unknown and skipped.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace camera_testing {

class BootloaderStandin {
public:
    enum class Frame { LensRequest, Reboot, Handshake, Start, Data, Finish, Unknown };

    struct Received {
        Frame kind = Frame::Unknown;
        std::uint32_t address = 0;  // data packets only
        std::string data;           // data packets: the 2048 data bytes
        bool sum_ok = true;         // data packets: the sum byte matches
    };

    // What the stand-in sends back for a frame: `bytes` (nothing when empty),
    // `delay_ms` after the frame has arrived.
    struct Answer {
        std::string bytes = std::string("\xCC\xDD", 2);
        int delay_ms = 0;
    };

    BootloaderStandin();
    ~BootloaderStandin();
    BootloaderStandin(const BootloaderStandin&) = delete;
    BootloaderStandin& operator=(const BootloaderStandin&) = delete;

    // The slave's path, for the device configuration's "devname".
    const std::string& device() const { return device_; }

    // Every frame of `kind` from now on gets `answer` (the reboot command and
    // unknown bytes are never answered).
    void answer(Frame kind, Answer answer);
    // Only the `nth` frame of `kind` (counted from 0 over the stand-in's life)
    // gets `answer`; it takes precedence over the rule for the kind.
    void answer(Frame kind, int nth, Answer answer);
    void silent(Frame kind) { answer(kind, Answer{"", 0}); }

    // Everything received so far, in order.
    std::vector<Received> received() const;
    std::vector<Frame> kinds() const;
    // How many frames of `kind` have arrived.
    int count(Frame kind) const;
    // Waits until `n` frames of `kind` have arrived; false after the time-out.
    bool wait_for(Frame kind, int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    void run();
    // Takes complete frames off the front of `pending_`; returns how many
    // bytes it used.
    std::size_t parse(const std::string& bytes, std::chrono::steady_clock::time_point now);
    void record(Received frame, std::chrono::steady_clock::time_point now);
    void send_due(std::chrono::steady_clock::time_point now);

    int master_ = -1;
    // Kept open so that the line keeps its settings and the master never sees
    // a hang-up while the daemon has the port closed between tries.
    int slave_ = -1;
    int wake_[2] = {-1, -1};
    std::string device_;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Received> received_;
    std::map<Frame, int> seen_;
    std::map<Frame, Answer> by_kind_;
    std::map<std::pair<Frame, int>, Answer> by_index_;
    std::multimap<std::chrono::steady_clock::time_point, std::string> due_;
    bool stop_ = false;
    std::thread thread_;
};

const char* to_string(BootloaderStandin::Frame kind);

}  // namespace camera_testing
