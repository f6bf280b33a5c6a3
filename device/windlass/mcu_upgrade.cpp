#include "mcu_upgrade.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "download.h"
#include "libcommon/json/system_json.h"
#include "libcommon/t_common.h"
#include "libuart/uart.h"
#include "libvisca/unpacking.h"
#include "libvisca/visca_func.h"
#include "logger/logger.h"
#include "run_program.h"
#include "upgrade.h"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kTries = 5;
// The lens controller only enters its bootloader when asked to.
constexpr unsigned char AF_DOWNLOAD_REQUEST[] = {0x81, 0x00, 0x00, 0x00, 0x07, 0x1E, 0xA6};
constexpr int kLensCycles = 120;
constexpr int kLensAttempts = 500;
constexpr int kFrameAttempts = 10;
constexpr int kSendTries = 900;
// The bootloader writes a whole packet into flash before it takes the next:
// the writer pauses this long after every full packet.
constexpr milliseconds kFlashPause{320};
constexpr int kLsofLineMax = 127;
// An answer counts no sooner than this share of the line time of its frame
// and of itself: room for a line up to about 5 % fast, the most a UART link
// tolerates.
constexpr int kSoonestPercent = 95;
// The line time an answer's bound counts is taken at this share of the
// configured rate: on a line up to 5 % slow the frame itself takes longer to
// cross, and the controller keeps the same room as on a nominal line.
constexpr int kSlowLinePercent = 95;
// How long an answer may take beyond the line time of its frame and of
// itself: a flash write, and slack for a controller, or a daemon, that is
// slow to be scheduled.
constexpr milliseconds kFlashWrite{320};
constexpr milliseconds kAnswerMargin{1000};
constexpr milliseconds kAnswerRoom = kFlashWrite + kAnswerMargin;
// The room left to an answer that may come late for good reason: the start
// frame's, which may set off an erase of the flash, and the lens
// controller's handshake answer, which it may give late or not at all. Once
// the writer has moved on, such an answer could pass for a later frame's.
constexpr seconds kSlowAnswerRoom{5};
// After a failed try the line settles before the next try's handshake: what
// the try sent has crossed (the output is drained) and whatever comes back
// for it is discarded, until nothing has come for an answer room, and no
// sooner than the room of the frame still owed an answer past that frame's
// bound. A controller that chatters without end holds the download at most
// this long past that.
constexpr seconds kChatterLimit{10};
// The slowest rate the port sets: the timing of a line whose configured
// rate the port cannot set.
constexpr int kSlowestRate = 9600;
constexpr int kAnswerSize = 2;

using Clock = std::chrono::steady_clock;

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// The "uart" or "uart_af" record, read afresh each time. false when the
// configuration file exists but cannot be parsed: the line it would name is
// unknown then, and nothing is sent anywhere.
bool serial_line(int type, std::string& device, int& baudrate)
{
    try {
        tamvel_system::system_config config(kDeviceConfigFile);
        const auto& info = config.get_data().SystemInfo;
        if (type == FILE_TYPE_AF) {
            device = info.uart_af.devname;
            baudrate = info.uart_af.baudrate;
        } else {
            device = info.uart.devname;
            baudrate = info.uart.baudrate;
        }
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR("device configuration {} unreadable: {}", kDeviceConfigFile, e.what());
        return false;
    }
}

// The rate the line runs at once the port is open at `baudrate`. A rate the
// port cannot set leaves the line at some earlier speed, unknown here: its
// answers are then timed as on the slowest line, so that a controller that
// falls silent is given up on within seconds, not hours.
int line_rate(const std::string& device, int baudrate)
{
    if (Uart::settable(baudrate))
        return baudrate;
    LOG_ERROR("bit rate {} cannot be set on {}: answers are timed as at {} bit/s", baudrate, device, kSlowestRate);
    return kSlowestRate;
}

// How long `bytes` take on a line at `rate`: 10 bits a byte.
microseconds line_time(long long bytes, long long rate)
{
    return microseconds(bytes * 10 * 1000 * 1000 / rate);
}

// The answers of one try. The writer sends a frame only once the frame
// before it has been answered, so at most one frame is owed an answer; only
// the lens controller's handshake may be set aside unanswered, and only
// until the start frame goes out.
//
// An answer cannot outrun its frame: a pair that arrives sooner after the
// frame's first byte was handed to the port than the frame and the answer
// take to cross the line cannot be that frame's answer. The line time is
// taken at the configured rate less 5 %: the divisor of a UART leaves a real
// line a few percent off its nominal rate, and a controller may answer as
// soon as the frame's last byte is in. A CC DD that no frame can own (one
// that comes while no frame is owed, or sooner than the owed frame could be
// answered) is a repeated answer or line noise; the try cannot tell which
// frame the controller answered, nor whether it took the frames since, so
// the try fails, as on a pair other than CC DD. Only the set-aside lens
// handshake may still take such a pair, until the start frame goes out.
// The bound of an answer counts the line time on a line 5 % slow, so that
// the controller has the same room on such a line as on a nominal one.
// What stays open: a CC DD late enough to be the owed frame's answer is
// taken as such, so a repeat or a late answer that comes after the owed
// frame could have been answered cannot be told from that frame's answer.
class Answers {
public:
    enum class Kind { Handshake, Start, Data, Finish };
    struct Frame {
        Kind kind;
        int sent;  // bytes of the frame that went out
        Clock::time_point earliest;  // no answer can have crossed before
        Clock::time_point bound;     // its answer is given up on after
        Clock::duration room;        // what the bound leaves beyond the line
    };

    Answers(Uart& port, int rate) : port_(port), rate_(rate) {}

    // A fresh try: nothing owed, the buffer all zero.
    void clear()
    {
        std::memset(bytes_, 0, sizeof(bytes_));
        shown_[0] = shown_[1] = 0;
        owed_.reset();
        last_.reset();
        failed_.reset();
        handshake_aside_ = false;
        half_ = false;
    }

    // Takes whatever has come in so far, before a frame goes out, so that it
    // is judged against the frames sent before it.
    void drain()
    {
        for (;;) {
            const int n = port_.recv(bytes_, size(), 1, true);
            if (n <= 0)
                return;
            take(n);
        }
    }

    // `kind` went out with `sent` bytes, its first byte handed to the port
    // at `handed`; its answer is due within the line time of both, on a
    // line up to 5 % slow, and `room`. The answer shown is this frame's
    // from now on.
    void sent(Kind kind, int sent, Clock::time_point handed, Clock::duration room)
    {
        const auto crossing = line_time(sent + kAnswerSize, rate_);
        const auto slow_crossing =
            line_time(sent + kAnswerSize, static_cast<long long>(rate_) * kSlowLinePercent / 100);
        owed_ = Frame{kind, sent, handed + crossing * kSoonestPercent / 100, handed + slow_crossing + room, room};
        last_ = owed_;
        shown_[0] = shown_[1] = 0;
        // Once the start frame is out, a late handshake answer could no
        // longer be told from the start frame's or a later one's.
        if (kind != Kind::Handshake)
            handshake_aside_ = false;
    }

    // The short wait after a frame: up to `attempts` receive calls until its
    // answer is in; each call may go on for as many passes as attempts
    // remain after it, and a 1 ms pause follows each call that leaves the
    // answer missing. The bytes received.
    int wait(int attempts)
    {
        int got = 0;
        for (int k = 0; k < attempts && !settled(); ++k) {
            const int n = port_.recv(bytes_, still_wanted(), attempts - 1 - k, true);
            if (n > 0) {
                got += n;
                take(n);
            }
            if (!settled())
                std::this_thread::sleep_for(milliseconds(1));
        }
        return got;
    }

    // Reads, without spinning, until the frame owed is answered or its bound
    // has passed, or a pair fails the try. The bytes received.
    int settle()
    {
        return owed_ ? watch_until(owed_->bound, true) : 0;
    }

    // Reads what comes until `until`, or a pair fails the try: while the
    // writer pauses no frame is owed, and any pair that comes fails it.
    void watch(Clock::time_point until) { watch_until(until, false); }

    // After the try has failed, with the port's output drained: reads and
    // discards until the line has been quiet for an answer room, and no
    // sooner than the room of the frame still owed an answer past its bound,
    // so that nothing this try set off reaches the next one. Gives up
    // kChatterLimit after that. Whether the line fell quiet.
    bool discard_until_quiet()
    {
        auto quiet_from = Clock::now() + kAnswerRoom;
        if (owed_)
            quiet_from = std::max(quiet_from, owed_->bound + owed_->room);
        const auto give_up = quiet_from + kChatterLimit;
        long long discarded = 0;
        unsigned char scratch[size()];
        for (;;) {
            const auto now = Clock::now();
            if (now >= quiet_from) {
                LOG_INFO("line quiet before the next try: {} bytes discarded", discarded);
                return true;
            }
            if (now >= give_up) {
                LOG_WARN("line not quiet before the next try: {} bytes discarded", discarded);
                return false;
            }
            const int n = read_within(std::min(quiet_from, give_up), scratch, size());
            if (n > 0) {
                discarded += n;
                quiet_from = std::max(quiet_from, Clock::now() + kAnswerRoom);
            }
        }
    }

    // The frame a pair that fails the try came to (or after), if one did: a
    // pair other than CC DD, or a CC DD that no frame can own.
    const Frame* wrong() const { return failed_ ? &*failed_ : nullptr; }
    // The frame still owed its answer; null when none is.
    const Frame* missing() const { return owed_ ? &*owed_ : nullptr; }
    // The lens controller's handshake goes unanswered: its answer may still
    // come until the start frame goes out.
    void set_handshake_aside()
    {
        owed_.reset();
        handshake_aside_ = true;
    }

    // The answer of the frame sent last, or the pair that was not CC DD; 0 0
    // while none has come.
    unsigned char first() const { return shown_[0]; }
    unsigned char second() const { return shown_[1]; }

    // The lens controller's answer to the download request: up to `wanted`
    // bytes from the buffer's start, taken as they are, in up to `attempts`
    // receive calls as in wait(). The bytes received.
    int wait_raw(int wanted, int attempts)
    {
        int got = 0;
        for (int k = 0; k < attempts && got < wanted; ++k) {
            const int n = port_.recv(bytes_ + got, wanted - got, attempts - 1 - k, true);
            if (n > 0)
                got += n;
            if (got < wanted)
                std::this_thread::sleep_for(milliseconds(1));
        }
        return got;
    }

    // Looks for a CC DD among the first `got` raw bytes; false when there is
    // none.
    bool find_ack_pair(int got) const
    {
        for (int i = 0; i + 1 < got; ++i)
            if (transfer::is_ack(bytes_ + i))
                return true;
        return false;
    }

    const unsigned char* data() const { return bytes_; }
    static constexpr int size() { return 64; }

private:
    bool settled() const { return failed_ || !owed_; }

    // An answer is a pair: never read past it, so that each pair is judged
    // by when it was read.
    int still_wanted() const { return half_ ? 1 : kAnswerSize; }

    int watch_until(Clock::time_point until, bool until_answered)
    {
        int got = 0;
        while (!failed_ && !(until_answered && !owed_) && Clock::now() < until) {
            const int n = read_within(until, bytes_, still_wanted());
            if (n > 0) {
                got += n;
                take(n);
            }
        }
        return got;
    }

    // Waits, without spinning, up to 100 ms and no later than `until` for
    // bytes, and reads up to `size` of them into `into`. The bytes read.
    int read_within(Clock::time_point until, unsigned char* into, int size)
    {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero())
            return 0;
        const auto wait_us =
            std::min<long long>(std::chrono::duration_cast<microseconds>(left).count() + 999, 100 * 1000);
        if (port_.wait_data(static_cast<int>(wait_us)) != 0)
            return 0;
        const int n = port_.recv(into, size, 1, true);
        if (n <= 0) {
            // Readable without data (a line that hung up): do not spin.
            std::this_thread::sleep_for(milliseconds(1));
        }
        return std::max(n, 0);
    }

    // Judges the pairs among the `got` bytes just read into the buffer; a
    // pair's first byte may have come with an earlier read.
    void take(int got)
    {
        const auto now = Clock::now();
        for (int i = 0; i < got; ++i) {
            if (!half_) {
                held_ = bytes_[i];
                half_ = true;
                continue;
            }
            half_ = false;
            const unsigned char pair[2] = {held_, bytes_[i]};
            if (failed_)
                continue;  // the first wrong answer is the one shown
            if (!transfer::is_ack(pair)) {
                // Owed or not: the frame sent last is the one it fails.
                shown_[0] = pair[0];
                shown_[1] = pair[1];
                failed_ = last_;
                continue;
            }
            if (owed_ && now >= owed_->earliest) {
                shown_[0] = pair[0];
                shown_[1] = pair[1];
                owed_.reset();
            } else if (handshake_aside_) {
                handshake_aside_ = false;
                LOG_INFO("lens controller handshake answered late");
            } else {
                // A repeated answer or noise: which frame the controller
                // took last is unknown, and the try ends on the frame sent
                // last, with the pair shown as the answer that failed it.
                if (owed_)
                    LOG_ERROR("answer {:x} {:x} to no frame: it came sooner than the frame owed one could be "
                              "answered",
                              pair[0], pair[1]);
                else
                    LOG_ERROR("answer {:x} {:x} to no frame: none was owed one", pair[0], pair[1]);
                shown_[0] = pair[0];
                shown_[1] = pair[1];
                failed_ = last_;
            }
        }
    }

    Uart& port_;
    const int rate_;
    unsigned char bytes_[64] = {};
    unsigned char shown_[2] = {};
    unsigned char held_ = 0;
    bool half_ = false;
    std::optional<Frame> owed_;
    // The frame sent last, answered or not.
    std::optional<Frame> last_;
    std::optional<Frame> failed_;
    bool handshake_aside_ = false;
};

// Sends the whole packet, giving a full output queue time to drain.
int send_packet(Uart& port, const unsigned char* packet, int size)
{
    int sent = 0;
    for (int attempt = 0; attempt < kSendTries; ++attempt) {
        const int n = port.send(packet + sent, size - sent);
        if (n > 0)
            sent += n;
        if (sent >= size)
            break;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return sent;
}

// `lsof` prints the holder's program path, one separator and the device
// path. The device must stand as a whole word at the line's end: "/dev/ttyS1"
// inside "/dev/ttyS10" belongs to another line's holder.
std::string holder_in(const std::string& listing, const std::string& device)
{
    std::size_t begin = 0;
    while (begin < listing.size()) {
        std::size_t end = listing.find('\n', begin);
        if (end == std::string::npos)
            end = listing.size();
        std::string line = listing.substr(begin, std::min<std::size_t>(end - begin, kLsofLineMax));
        begin = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        const auto at = line.rfind(device);
        if (device.empty() || at == std::string::npos || at + device.size() != line.size())
            continue;
        std::string name = line.substr(0, at);
        if (!name.empty())
            name.pop_back();
        const auto slash = name.rfind('/');
        if (slash != std::string::npos)
            name = name.substr(slash + 1);
        return name;
    }
    return {};
}

}  // namespace

std::string get_mcucomm_process_name(const std::string& device)
{
    char cmd[256];
    std::snprintf(cmd, sizeof cmd, "lsof | grep %s", device.c_str());
    LOG_INFO("cmd {}", cmd);
    // The device path never goes into a command line: the listing is
    // searched here.
    std::string listing;
    run_program({"lsof"}, listing);
    return holder_in(listing, device);
}

int mcu_upgrade_sub(bool reboot, int type)
{
    std::string device;
    int baudrate = 0;
    if (!serial_line(type, device, baudrate)) {
        g_mcu_upgrade_status = MCU_UPGRADE_FAIL;
        return -1;
    }
    LOG_INFO("uart:devname {},uart:baudrate {}", device, baudrate);

    // Bellwether and whatever else holds the line would read the
    // bootloader's answers or write into the download.
    run_program({"killall", "Bellwether"});
    const std::string holder = get_mcucomm_process_name(device);
    if (!holder.empty()) {
        if (holder[0] == '-') {
            LOG_ERROR("process name {} not stopped: it reads as an option", holder);
        } else {
            run_program({"killall", holder});
            std::this_thread::sleep_for(seconds(1));
        }
    }

    // A port that did not open transfers nothing; the handshake then fails.
    Uart port(device, baudrate);
    g_mcu_upgrade_status = MCU_UPGRADE_START;

    File image(std::fopen(kControllerImage, "rb"));
    if (!image) {
        LOG_ERROR("open {} fail!", kControllerImage);
        g_mcu_upgrade_status = MCU_UPGRADE_FAIL;
        return -1;
    }

    // Whatever waited on the line before this try (late answers of a failed
    // try, a controller's chatter while it restarted) answers nothing here.
    port.flush_input();

    const int rate = line_rate(device, baudrate);
    Answers answers(port, rate);
    // A failed try has at most one frame on its way: the drain of its output
    // waits for a data packet's crossing of a line 5 % slow, and its room.
    const int drain_ms = static_cast<int>(
        std::chrono::duration_cast<milliseconds>(
            line_time(transfer::kDataPacketSize, static_cast<long long>(rate) * kSlowLinePercent / 100) + kAnswerRoom)
            .count());
    answers.clear();
    if (type == FILE_TYPE_AF) {
        const int sent = port.send(AF_DOWNLOAD_REQUEST, sizeof(AF_DOWNLOAD_REQUEST));
        T_comm_printx(AF_DOWNLOAD_REQUEST, sent, 2);
        int got = 0;
        bool found = false;
        // The controller may chatter before its CC DD; a pair split over two
        // cycles is not taken.
        for (int cycle = 0; cycle < kLensCycles && !found; ++cycle) {
            answers.clear();
            got = answers.wait_raw(Answers::size(), kLensAttempts);
            T_comm_printx(answers.data(), got, 2);
            found = got > 0 && answers.find_ack_pair(got);
        }
        if (!found) {
            g_mcu_upgrade_status = MCU_UPGRADE_FAIL;
            LOG_ERROR("start fail! {} {} {} {}", got, sent, answers.data()[0], answers.data()[1]);
            return -1;
        }
        answers.clear();
    }

    // Sends a frame that the controller owes an answer to, once what came
    // before it has been judged; nothing goes out after a pair that fails
    // the try. The bytes sent.
    const auto send_frame = [&](Answers::Kind kind, const unsigned char* frame, int size,
                                Clock::duration room) {
        answers.drain();
        if (answers.wrong())
            return 0;
        const auto handed = Clock::now();
        const int sent = kind == Answers::Kind::Data ? send_packet(port, frame, size) : port.send(frame, size);
        answers.sent(kind, sent, handed, room);
        return sent;
    };
    // The try fails on `frame`: logged with the message of its step, a
    // packet's with the answer that failed it, or 0 0 when none came. What
    // the try set off on the line is let go by before the next try.
    const auto fail = [&](const Answers::Frame& frame, int got) {
        g_mcu_upgrade_status = MCU_UPGRADE_FAIL;
        switch (frame.kind) {
        case Answers::Kind::Handshake: LOG_ERROR("start fail! {} {}", got, frame.sent); break;
        case Answers::Kind::Start: LOG_ERROR("start fail!"); break;
        case Answers::Kind::Data:
            LOG_ERROR("downloading fail! send_len {} {:x} {:x}", frame.sent, answers.first(), answers.second());
            break;
        case Answers::Kind::Finish: LOG_ERROR("downloaded fail!"); break;
        }
        port.drain_output(drain_ms);
        answers.discard_until_quiet();
        return -1;
    };
    // The frame that fails the try, if one does: a pair other than CC DD, a
    // CC DD that no frame can own, or an answer that did not come.
    const auto failed = [&]() { return answers.wrong() ? answers.wrong() : answers.missing(); };

    // Bytes already waiting when the handshake goes out are judged after
    // it: chatter after the lens controller's answer to its request fails
    // the try, and so does a CC DD among them: it came too soon to be the
    // handshake's answer.
    const auto handshake_handed = Clock::now();
    const int handshake_sent = port.send(transfer::kHandshakeFrame, transfer::kShortFrameSize);
    // What the lens controller does with the handshake after the request is
    // its own affair: the CC DD that answered the request stands for the
    // handshake's answer. It gets as much room as the start frame's: an
    // answer that comes after the writer has moved on could pass for a later
    // frame's.
    const bool lens = type == FILE_TYPE_AF;
    answers.sent(Answers::Kind::Handshake, handshake_sent, handshake_handed,
                 lens ? Clock::duration(kSlowAnswerRoom) : Clock::duration(kFlashWrite + kAnswerMargin));
    int got = answers.wait(kFrameAttempts);
    got += answers.settle();
    if (lens && answers.missing() && !answers.wrong()) {
        LOG_INFO("lens controller handshake unanswered: the answer to its download request stands for it");
        answers.set_handshake_aside();
    }
    if (const Answers::Frame* frame = failed())
        return fail(*frame, got);
    std::this_thread::sleep_for(microseconds(80));

    // The start frame may set off an erase of the flash: no data goes out
    // until it has been answered.
    send_frame(Answers::Kind::Start, transfer::kStartFrame, transfer::kShortFrameSize, kSlowAnswerRoom);
    if (const Answers::Frame* frame = answers.wrong())
        return fail(*frame, 0);
    answers.wait(kFrameAttempts);
    answers.settle();
    if (const Answers::Frame* frame = failed())
        return fail(*frame, 0);
    std::this_thread::sleep_for(microseconds(80));

    ::fseeko(image.get(), 0, SEEK_END);
    const long long image_size = ::ftello(image.get());
    ::fseeko(image.get(), 0, SEEK_SET);

    unsigned char packet[transfer::kDataPacketSize] = {};
    unsigned char data[transfer::kPayloadSize];
    long long position = 0;
    for (std::uint32_t index = 0;; ++index) {
        g_mcu_upgrade_status = MCU_UPGRADE_DOWNLOADING;
        const std::size_t count = std::fread(data, 1, sizeof(data), image.get());
        position += static_cast<long long>(count);
        LOG_INFO("read_len {} {}", count, index + 1);
        if (count == 0)
            break;  // no empty packet: the finish frame follows
        transfer::make_data_packet(packet, transfer::kSerialFlashBase + transfer::kPayloadSize * index, data,
                                   count, transfer::kSerialFill);

        const int sent = send_frame(Answers::Kind::Data, packet, static_cast<int>(sizeof(packet)),
                                    kFlashWrite + kAnswerMargin);
        if (const Answers::Frame* frame = answers.wrong())
            return fail(*frame, 0);
        answers.wait(kFrameAttempts);
        // The pause runs while the packet crosses the line and is written:
        // on a slow line its answer comes after the pause.
        const auto paused = Clock::now() + kFlashPause;
        answers.settle();
        LOG_INFO("downloading send_len {} {:x} {:x}", sent, answers.first(), answers.second());
        if (const Answers::Frame* frame = failed())
            return fail(*frame, 0);
        if (count < transfer::kPayloadSize) {
            LOG_INFO("send data finish.");
            break;
        }
        g_mcu_upgrade_pos = static_cast<int>(position * 100 / image_size);
        answers.watch(paused);
        if (const Answers::Frame* frame = failed())
            return fail(*frame, 0);
        std::this_thread::sleep_until(paused);
    }

    send_frame(Answers::Kind::Finish, transfer::kFinishFrame, transfer::kShortFrameSize,
               kFlashWrite + kAnswerMargin);
    if (const Answers::Frame* frame = answers.wrong())
        return fail(*frame, 0);
    answers.wait(kFrameAttempts);
    answers.settle();
    if (const Answers::Frame* frame = answers.wrong())
        return fail(*frame, 0);
    if (answers.missing()) {
        // Every packet has been answered: the image is in the controller's
        // flash, whatever became of the finish frame's answer.
        LOG_WARN("no answer to the finish frame; every packet was answered");
    }

    g_mcu_upgrade_status = MCU_UPGRADE_FINISH;
    if (reboot) {
        LOG_INFO("ready to reboot.");
        command_reboot(4);
    }
    return 0;
}

int mcu_upgrade(bool reboot, int type)
{
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const int ret = mcu_upgrade_sub(reboot, type);
        if (ret == 0) {
            LOG_INFO("mcu upgrade success!!");
            return 0;
        }
        std::printf("mcu upgrade failed !\n");
        std::fflush(stdout);
        LOG_ERROR("mcu upgrade failed retry!!  ret={}", ret);
        // A half-written controller is left waiting in its bootloader; the
        // restart brings it back for the next try. Always the
        // microcontroller, also after a lens-controller try.
        send_to_mcu_reboot();
        std::this_thread::sleep_for(seconds(1));
    }
    return 0;
}

void* mcu_upgrade(void*)
{
    mcu_upgrade(true, g_file_type.load());
    return nullptr;
}

void send_to_mcu_reboot()
{
    unsigned char command[32] = {};
    int len = 0;
    T_visca_packing_command(MCU_REBOOT_COMMAND, 0, command, &len);
    std::string device;
    int baudrate = 0;
    if (!serial_line(FILE_TYPE_MCU, device, baudrate))
        return;
    Uart port(device, baudrate);
    port.send(command, len);
}
