#include "mcu_upgrade.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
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
#include "install_steps.h"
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
// How long an answer may take beyond the line time of what is still owed:
// a flash write (or the erase a start frame may set off) and slack for a
// controller, or a daemon, that is slow to be scheduled.
constexpr milliseconds kFlashWrite{320};
constexpr milliseconds kAnswerMargin{1000};
// For a line whose configured rate makes no sense.
constexpr int kSlowestRate = 9600;
constexpr int kAnswerSize = 2;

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

// How long `bytes` take on a line at `baudrate`: 10 bits a byte.
microseconds line_time(long long bytes, int baudrate)
{
    const long long rate = baudrate > 0 ? baudrate : kSlowestRate;
    return microseconds(bytes * 10 * 1000 * 1000 / rate);
}

// The answers of one try. The controller answers every frame with CC DD in
// the order the frames were sent, but an answer may lag far behind its
// frame: a data packet crosses a slow line for seconds and is written into
// flash before its answer leaves, and a start frame may set off an erase.
// So a try keeps the frames still owed an answer in order, each with a bound
// worked out from the line's bit rate, and pairs every answer that comes
// with the oldest of them. An old CC DD never stands in for an answer that
// did not come.
class Answers {
public:
    enum class Kind { Handshake, Start, Data, Finish };
    struct Owed {
        Kind kind;
        int sent;  // bytes of the frame that went out
        std::chrono::steady_clock::time_point bound;
    };

    Answers(Uart& port, int baudrate) : port_(port), baudrate_(baudrate) {}

    // A fresh try: nothing owed, the buffer all zero.
    void clear()
    {
        std::memset(bytes_, 0, sizeof(bytes_));
        shown_[0] = shown_[1] = 0;
        owed_.clear();
        forgiven_.clear();
        half_ = false;
        failed_.reset();
    }

    // Takes whatever has come in so far before a frame goes out, so that an
    // answer to a frame no longer owed one is not paired with the new frame.
    void drain()
    {
        for (;;) {
            const int n = port_.recv(bytes_, size(), 1, true);
            if (n <= 0)
                return;
            take(n);
        }
    }

    // `kind` went out with `sent` bytes. Its answer is due once the line has
    // carried everything still owed, this frame and their answers, plus a
    // flash write and the margin.
    void sent(Kind kind, int sent)
    {
        long long on_line = sent + kAnswerSize;
        for (const Owed& o : owed_)
            on_line += o.sent + kAnswerSize;
        owed_.push_back({kind, sent,
                         std::chrono::steady_clock::now() + line_time(on_line, baudrate_) + kFlashWrite + kAnswerMargin});
    }

    // The short wait after a frame: up to `attempts` receive calls until
    // every answer owed is in; each call may go on for as many passes as
    // attempts remain after it, and a 1 ms pause follows each call that
    // leaves the answers incomplete. The bytes received.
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

    // Reads answers, without spinning, until every frame is answered, an
    // answer is not CC DD, or `until` has come. The bytes received.
    int wait_until(std::chrono::steady_clock::time_point until)
    {
        int got = 0;
        while (!settled()) {
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= milliseconds(0))
                break;
            const auto wait_us = std::min<long long>(
                std::chrono::duration_cast<microseconds>(left).count() + 999, 100 * 1000);
            if (port_.wait_data(static_cast<int>(wait_us)) != 0)
                continue;
            const int n = port_.recv(bytes_, still_wanted(), 1, true);
            if (n > 0) {
                got += n;
                take(n);
            } else {
                // Readable without data (a line that hung up): do not spin.
                std::this_thread::sleep_for(milliseconds(1));
            }
        }
        return got;
    }

    // Reads until every frame is answered, an answer is not CC DD, or the
    // bound of the oldest frame still owed has passed. The bytes received.
    int settle()
    {
        int got = 0;
        while (!settled()) {
            const auto bound = owed_.front().bound;
            if (std::chrono::steady_clock::now() >= bound)
                break;
            got += wait_until(bound);
        }
        return got;
    }

    // The frame whose answer was not CC DD, if one was not.
    const Owed* wrong() const { return failed_ ? &*failed_ : nullptr; }
    // The oldest frame still owed an answer; null when none is.
    const Owed* missing() const { return owed_.empty() ? nullptr : &owed_.front(); }
    // The oldest frame still owed, whose answer the controller may leave
    // out: the next answer belongs to the frame after it. Should its own
    // answer still come while nothing else is owed, it is taken as such.
    void forgive()
    {
        forgiven_.push_back(owed_.front());
        owed_.pop_front();
    }

    // The last answer read, or the one that was not CC DD.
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
    bool find_ack_pair(int got)
    {
        for (int i = 0; i + 1 < got; ++i) {
            if (transfer::is_ack(bytes_ + i)) {
                shown_[0] = bytes_[i];
                shown_[1] = bytes_[i + 1];
                return true;
            }
        }
        return false;
    }

    const unsigned char* data() const { return bytes_; }
    static constexpr int size() { return 64; }

private:
    bool settled() const { return failed_ || owed_.empty(); }

    // Never more than the answers owed: the bytes after them answer frames
    // not sent yet, or are strays that drain() looks at.
    int still_wanted() const
    {
        return static_cast<int>(std::min<std::size_t>(size(), kAnswerSize * owed_.size() - (half_ ? 1 : 0)));
    }

    // Answers are pairs; one whose second byte has not come yet waits in
    // `held_`.
    void take(int got)
    {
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
            shown_[0] = pair[0];
            shown_[1] = pair[1];
            std::deque<Owed>& answered = owed_.empty() ? forgiven_ : owed_;
            if (answered.empty()) {
                // Nothing was sent that this could answer.
                LOG_WARN("answer {:x} {:x} to no frame", pair[0], pair[1]);
                continue;
            }
            if (!transfer::is_ack(pair))
                failed_ = answered.front();
            answered.pop_front();
        }
    }

    Uart& port_;
    const int baudrate_;
    unsigned char bytes_[64] = {};
    unsigned char shown_[2] = {};
    unsigned char held_ = 0;
    bool half_ = false;
    std::deque<Owed> owed_;
    std::deque<Owed> forgiven_;
    std::optional<Owed> failed_;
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

    Answers answers(port, baudrate);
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

    // Sends a frame that the controller owes an answer.
    const auto send_frame = [&](Answers::Kind kind, const unsigned char* frame, int size) {
        answers.drain();
        const int sent = kind == Answers::Kind::Data ? send_packet(port, frame, size) : port.send(frame, size);
        answers.sent(kind, sent);
        return sent;
    };

    const int handshake_sent = send_frame(Answers::Kind::Handshake, transfer::kHandshakeFrame,
                                          transfer::kShortFrameSize);
    int got = answers.wait(kFrameAttempts);
    got += answers.settle();
    if (answers.missing() && !answers.wrong() && type == FILE_TYPE_AF) {
        // What the lens controller does with the handshake after the request
        // is its own affair: the CC DD that answered the request stands for
        // the handshake's answer.
        LOG_INFO("lens controller handshake unanswered: the answer to its download request stands for it");
        answers.forgive();
    }
    if (answers.wrong() || answers.missing()) {
        g_mcu_upgrade_status = MCU_UPGRADE_FAIL;
        LOG_ERROR("start fail! {} {}", got, handshake_sent);
        return -1;
    }
    std::this_thread::sleep_for(microseconds(80));

    send_frame(Answers::Kind::Start, transfer::kStartFrame, transfer::kShortFrameSize);
    answers.wait(kFrameAttempts);
    if (answers.wrong()) {
        g_mcu_upgrade_status = MCU_UPGRADE_FAIL;
        LOG_ERROR("start fail!");
        return -1;
    }
    std::this_thread::sleep_for(microseconds(80));

    // Before the next frame goes out, every frame before it must have been
    // answered: a controller that cannot receive while it writes flash would
    // lose it otherwise. A data packet whose answer has not come within its
    // bound fails the try; a start frame may be left unanswered.
    const auto all_answered = [&]() {
        answers.settle();
        const Answers::Owed* start = answers.missing();
        if (start && start->kind == Answers::Kind::Start && !answers.wrong()) {
            LOG_WARN("no answer to the start frame");
            answers.forgive();
            answers.settle();
        }
        const Answers::Owed* failed = answers.wrong() ? answers.wrong() : answers.missing();
        if (!failed)
            return true;
        g_mcu_upgrade_status = MCU_UPGRADE_FAIL;
        const unsigned char first = answers.wrong() ? answers.first() : 0;
        const unsigned char second = answers.wrong() ? answers.second() : 0;
        if (failed->kind == Answers::Kind::Data)
            LOG_ERROR("downloading fail! send_len {} {:x} {:x}", failed->sent, first, second);
        else
            LOG_ERROR("start fail!");
        return false;
    };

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
        if (!all_answered())
            return -1;

        const int sent = send_frame(Answers::Kind::Data, packet, static_cast<int>(sizeof(packet)));
        answers.wait(kFrameAttempts);
        LOG_INFO("downloading send_len {} {:x} {:x}", sent, answers.first(), answers.second());
        if (answers.wrong()) {
            g_mcu_upgrade_status = MCU_UPGRADE_FAIL;
            LOG_ERROR("downloading fail! send_len {} {:x} {:x}", answers.wrong()->sent, answers.first(),
                      answers.second());
            return -1;
        }
        if (count < transfer::kPayloadSize) {
            LOG_INFO("send data finish.");
            break;
        }
        g_mcu_upgrade_pos = static_cast<int>(position * 100 / image_size);
        // The packet's answer may come during the pause; the next packet
        // waits for the pause and for that answer.
        const auto paused = std::chrono::steady_clock::now() + kFlashPause;
        answers.wait_until(paused);
        std::this_thread::sleep_until(paused);
    }
    // Every data packet must have been answered before the finish frame:
    // a controller that fell silent has not taken the image.
    if (!all_answered())
        return -1;

    send_frame(Answers::Kind::Finish, transfer::kFinishFrame, transfer::kShortFrameSize);
    answers.wait(kFrameAttempts);
    answers.settle();
    if (answers.wrong()) {
        g_mcu_upgrade_status = MCU_UPGRADE_FAIL;
        LOG_ERROR("downloaded fail!");
        return -1;
    }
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
