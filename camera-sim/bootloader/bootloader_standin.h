#pragma once
// The far end of a controller's serial line for tests: a stand-in for the
// bootloader of the camera's microcontroller or autofocus-lens controller on a
// pseudo-terminal. The daemon opens the pty's slave by name as if it were
// "/dev/ttyS1"; the stand-in reads the frames of the firmware transfer
// protocol on the master, records them and answers CC DD, as the controller
// does. It can be told to answer late, wrongly or not at all, frame by frame,
// or to stop answering after a given frame.
//
// By default bytes cross the pty at once and answers leave the moment a frame
// is complete. Given a Line, the stand-in behaves like a real line and
// controller instead: every byte, in either direction, takes its 10 bits at
// the line's bit rate behind the bytes before it; a frame is answered only
// once its last byte has crossed; each data packet is written into flash
// before its answer leaves (or, when told, right after), and a frame whose
// first byte arrives while the controller writes (the finish frame
// included) is refused with 00 00, lost byte by byte on a controller that is
// deaf while it writes, or held and answered once the write is done; and a
// data packet that follows the previous one sooner than the controller's
// flash pause is refused with 00 00. It can also erase its flash on the
// start frame (deaf until the erase is done, then it answers), answer every
// frame twice, or send a stray pair some time after an answer.
//
// The line's bit rate is the stand-in's own: the pty carries no rate, and
// the rate the writer configures plays no part. A test sets it apart from
// the configured one for a line that runs a few percent fast or slow, as a
// UART's divisor leaves a real one.
//
// The frames it knows (hexadecimal):
//   lens download request  81 00 00 00 07 1E A6
//   reboot command         81 0C 03 00 FF        (not answered unless told)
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
        bool too_soon = false;      // data packets: came within the flash pause
        bool while_busy = false;    // began to arrive while the controller wrote flash
        // The download it belongs to, counted from 0 over the stand-in's
        // life (a lens request, or a handshake without one, begins the
        // next); -1 before the first. A writer's tries are its downloads.
        int download = -1;
        // When the frame's first byte was handed to the line (taken off the
        // pty), and when its last byte had crossed it.
        std::chrono::steady_clock::time_point handed;
        std::chrono::steady_clock::time_point at;
    };

    // What the stand-in sent: an answer, or a stray pair that answers
    // nothing, and when its last byte had crossed the line.
    struct Sent {
        std::string bytes;
        bool stray = false;
        std::chrono::steady_clock::time_point at;
    };

    // What the stand-in sends back for a frame: `bytes` (nothing when empty),
    // `delay_ms` after the frame has arrived; then, when `stray` is not
    // empty, those bytes `stray_after_ms` after the answer was ready to
    // leave, answering nothing.
    struct Answer {
        std::string bytes = std::string("\xCC\xDD", 2);
        int delay_ms = 0;
        std::string stray = {};
        int stray_after_ms = 0;
    };

    // How the line and the controller take their time. A bit rate of 0: bytes
    // cross at once, nothing is checked.
    struct Line {
        // What happens to the bytes that arrive while the controller writes
        // flash: the frame they begin is answered 00 00, they are lost, or
        // the frame is taken and answered once the write is done.
        enum class Busy { Refuses, Deaf, Holds };

        int bit_rate = 0;
        // After each data packet, before its answer: the controller is busy
        // writing it into flash.
        std::chrono::milliseconds flash_write{0};
        // The shortest gap between two data packets of one download that the
        // controller takes; 0: any gap.
        std::chrono::milliseconds flash_pause{0};
        Busy busy = Busy::Refuses;
        // After the start frame, before its answer: the controller erases
        // its flash and loses whatever arrives meanwhile.
        std::chrono::milliseconds erase{0};
        // Every answer goes out twice, the second right behind the first.
        bool answers_twice = false;
        // A data packet is answered as soon as its last byte is in, and
        // written into flash after the answer has left.
        bool answers_at_once = false;
    };
    // A line at `bit_rate` to a controller that writes a packet in 30 ms and
    // needs a pause between packets: at 115200 bit/s a writer that sends the
    // next packet as soon as the answer comes (about 210 ms after the one
    // before) is refused, one that keeps its 320 ms pause is taken, with
    // room for the scheduling of both sides on a busy machine.
    static Line serial_line(int bit_rate = 115200);

    // Bytes cross at once.
    BootloaderStandin();
    explicit BootloaderStandin(Line line);
    ~BootloaderStandin();
    BootloaderStandin(const BootloaderStandin&) = delete;
    BootloaderStandin& operator=(const BootloaderStandin&) = delete;

    // The slave's path, for the device configuration's "devname".
    const std::string& device() const { return device_; }

    // Every frame of `kind` from now on gets `answer`. The reboot command and
    // unknown bytes get none unless a test sets one, as a controller's
    // chatter while it restarts.
    void answer(Frame kind, Answer answer);
    // Only the `nth` frame of `kind` (counted from 0 over the stand-in's life)
    // gets `answer`; it takes precedence over the rule for the kind. Counted
    // over every download, so a stray or a late answer comes once in a
    // writer's whole download with its tries.
    void answer(Frame kind, int nth, Answer answer);
    void silent(Frame kind) { answer(kind, Answer{"", 0}); }
    // Within each download (counted from the lens request or, without one,
    // from the handshake), the `nth` frame of `kind` (from 0) is the last one
    // answered, until the next download begins.
    void stop_after(Frame kind, int nth);

    // Everything received so far, in order.
    std::vector<Received> received() const;
    // Every answer and stray pair that has left the controller so far, in
    // order, with when its last byte crosses the line.
    std::vector<Sent> sent() const;
    std::vector<Frame> kinds() const;
    // The frames of the `download`th download (see Received::download).
    std::vector<Received> received_in(int download) const;
    // How many frames of `kind` have arrived.
    int count(Frame kind) const;
    // How many bytes a controller deaf while it writes flash has missed.
    int lost() const;
    // Waits until `n` frames of `kind` have arrived; false after the time-out.
    bool wait_for(Frame kind, int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until `n` frames of any kind have arrived. A writer may be done
    // with the line before its last frame has crossed it: read the record
    // after this.
    bool wait_for_frames(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    using clock_type = std::chrono::steady_clock;

    void run();
    // Takes the complete frames off the front of `bytes`, handed to the line
    // at `handed[i]`, whose last byte crossed at `crossed[i]`; returns how
    // many bytes it used.
    std::size_t parse(const std::string& bytes, const std::vector<clock_type::time_point>& handed,
                      const std::vector<clock_type::time_point>& crossed);
    void record(Received frame);
    // The bytes that are due leave the controller and cross the line.
    void send_due(clock_type::time_point now);
    // The earliest moment the loop has something to do.
    clock_type::time_point next_event(const std::vector<clock_type::time_point>& crossing) const;

    Line line_;
    clock_type::duration byte_time_{0};
    clock_type::time_point inbound_free_{};
    clock_type::time_point outbound_free_{};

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
    std::map<Frame, int> in_download_;
    int downloads_ = 0;
    std::pair<Frame, int> stop_after_{Frame::Unknown, -1};
    bool stopped_ = false;
    clock_type::time_point last_packet_{};
    // Until then the controller writes the last packet into flash.
    clock_type::time_point busy_until_{};
    // Until then the controller erases its flash.
    clock_type::time_point erasing_until_{};
    int lost_ = 0;
    bool packet_in_download_ = false;
    // Answers the controller has made, by when they are ready to leave.
    std::multimap<clock_type::time_point, Sent> due_;
    std::vector<Sent> sent_;
    // Bytes on their way to the daemon, by when they have crossed the line.
    std::vector<std::pair<clock_type::time_point, char>> outbound_;
    bool stop_ = false;
    std::thread thread_;
};

const char* to_string(BootloaderStandin::Frame kind);

}  // namespace camera_testing
