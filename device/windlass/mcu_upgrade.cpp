#include "mcu_upgrade.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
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
constexpr int kHandshakeAttempts = 500;
constexpr int kFrameAttempts = 10;
constexpr int kSendTries = 900;
// The bootloader writes a whole packet into flash before it takes the next.
constexpr milliseconds kFlashPause{320};
constexpr int kLsofLineMax = 127;
// After the finish frame, the answers still owed (the last data packet's and
// the finish frame's) need the line time of up to two data packets, the
// controller's flash write and a busy writer's slack.
constexpr int kOwedPackets = 2;
constexpr milliseconds kOwedMargin{500};
// For a line whose configured rate makes no sense.
constexpr int kSlowestRate = 9600;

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

// The answers of one try. The controller answers every frame with CC DD,
// but a data packet takes longer to cross the line and to be written into
// flash than the short wait after it: its answer comes during the pause
// after it, or after the finish frame when it was the last, and is read by a
// later wait. So a try counts what it sent against what was answered: a
// frame may stay unanswered while the next one goes out, never longer, and
// once the finish frame is out every frame must have been answered. An old
// CC DD never stands in for an answer that did not come.
class Answers {
public:
    // A fresh try: nothing sent, nothing answered, the buffer all zero.
    void clear()
    {
        std::memset(bytes_, 0, sizeof(bytes_));
        shown_[0] = shown_[1] = 0;
        owed_ = 0;
        half_ = false;
        wrong_ = false;
    }

    void sent() { ++owed_; }

    // The answer wait: up to `attempts` receive calls until every answer
    // owed is in. The bytes received.
    int wait(Uart& port, int attempts)
    {
        const int got = receive(port, still_wanted(), attempts);
        take(got);
        return got;
    }

    // Reads until every answer owed is in, or until `deadline`.
    void wait_until(Uart& port, std::chrono::steady_clock::time_point deadline)
    {
        while (owed_ > 0 && !wrong_ && std::chrono::steady_clock::now() < deadline) {
            const int n = port.recv(bytes_, still_wanted(), 1, true);
            if (n > 0)
                take(n);
            else
                std::this_thread::sleep_for(milliseconds(1));
        }
    }

    // Every answer so far was CC DD, and at most `may_owe` frames wait for
    // theirs.
    bool acknowledged(int may_owe) const { return !wrong_ && owed_ <= may_owe; }

    // The answer to show in messages: the last one read, or the one that
    // was not CC DD.
    unsigned char first() const { return shown_[0]; }
    unsigned char second() const { return shown_[1]; }

    // The lens controller's answer to the download request: up to `wanted`
    // bytes from the buffer's start, taken as they are. The bytes received.
    int wait_raw(Uart& port, int wanted, int attempts) { return receive(port, wanted, attempts); }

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
    // Up to `attempts` receive calls into the buffer's start until `wanted`
    // bytes are in; each call may go on for as many passes as attempts
    // remain after it, and a 1 ms pause follows each call that leaves the
    // answer incomplete.
    int receive(Uart& port, int wanted, int attempts)
    {
        int got = 0;
        for (int k = 0; k < attempts && got < wanted; ++k) {
            const int n = port.recv(bytes_ + got, wanted - got, attempts - 1 - k, true);
            if (n > 0)
                got += n;
            if (got < wanted)
                std::this_thread::sleep_for(milliseconds(1));
        }
        return got;
    }

    int still_wanted() const { return std::min(size(), 2 * owed_ - (half_ ? 1 : 0)); }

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
            if (wrong_)
                continue;  // the first wrong answer is the one shown
            shown_[0] = pair[0];
            shown_[1] = pair[1];
            if (!transfer::is_ack(pair))
                wrong_ = true;
            else if (owed_ > 0)
                --owed_;
        }
    }

    unsigned char bytes_[64] = {};
    unsigned char shown_[2] = {};
    unsigned char held_ = 0;
    bool half_ = false;
    int owed_ = 0;
    bool wrong_ = false;
};

// How long `bytes` take on a line at `baudrate`: 10 bits a byte.
std::chrono::microseconds line_time(long long bytes, int baudrate)
{
    const long long rate = baudrate > 0 ? baudrate : kSlowestRate;
    return std::chrono::microseconds(bytes * 10 * 1000 * 1000 / rate);
}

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

    Answers answers;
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
            got = answers.wait_raw(port, Answers::size(), kLensAttempts);
            T_comm_printx(answers.data(), got, 2);
            found = got > 0 && answers.find_ack_pair(got);
        }
        if (!found) {
            g_mcu_upgrade_status = MCU_UPGRADE_FAIL;
            LOG_ERROR("start fail! {} {} {} {}", got, sent, answers.data()[0], answers.data()[1]);
            return -1;
        }
    }

    // The handshake is answered within its own long wait.
    const int handshake_sent = port.send(transfer::kHandshakeFrame, transfer::kShortFrameSize);
    answers.sent();
    int got = answers.wait(port, kHandshakeAttempts);
    if (!answers.acknowledged(0)) {
        g_mcu_upgrade_status = MCU_UPGRADE_FAIL;
        LOG_ERROR("start fail! {} {}", got, handshake_sent);
        return -1;
    }
    std::this_thread::sleep_for(microseconds(80));

    port.send(transfer::kStartFrame, transfer::kShortFrameSize);
    answers.sent();
    answers.wait(port, kFrameAttempts);
    if (!answers.acknowledged(1)) {
        g_mcu_upgrade_status = MCU_UPGRADE_FAIL;
        LOG_ERROR("start fail!");
        return -1;
    }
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
            break;  // no empty packet: the finish frame follows at once
        transfer::make_data_packet(packet, transfer::kSerialFlashBase + transfer::kPayloadSize * index, data,
                                   count, transfer::kSerialFill);

        const int sent = send_packet(port, packet, static_cast<int>(sizeof(packet)));
        answers.sent();
        answers.wait(port, kFrameAttempts);
        LOG_INFO("downloading send_len {} {:x} {:x}", sent, answers.first(), answers.second());
        if (!answers.acknowledged(1)) {
            g_mcu_upgrade_status = MCU_UPGRADE_FAIL;
            LOG_ERROR("downloading fail! send_len {} {:x} {:x}", sent, answers.first(), answers.second());
            return -1;
        }
        if (count < transfer::kPayloadSize) {
            LOG_INFO("send data finish.");
            break;
        }
        g_mcu_upgrade_pos = static_cast<int>(position * 100 / image_size);
        std::this_thread::sleep_for(kFlashPause);
    }

    port.send(transfer::kFinishFrame, transfer::kShortFrameSize);
    const auto owed_by = std::chrono::steady_clock::now() +
                         line_time(kOwedPackets * static_cast<long long>(transfer::kDataPacketSize), baudrate) +
                         kOwedMargin;
    answers.sent();
    answers.wait(port, kFrameAttempts);
    answers.wait_until(port, owed_by);
    if (!answers.acknowledged(0)) {
        g_mcu_upgrade_status = MCU_UPGRADE_FAIL;
        LOG_ERROR("downloaded fail!");
        return -1;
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
