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

// The one answer buffer of a try. A wait reads into it from its start; a
// wait in which nothing arrives leaves the last answer in place, so a
// controller that answers a frame only after its wait has ended is not
// failed: its late CC DD is read by the wait of the next frame. That grace
// covers one quiet wait; two in a row mean the controller has stopped
// answering, and an old CC DD must not pass for the answer to either frame.
class AnswerBuffer {
public:
    void clear() { std::memset(bytes_, 0, sizeof(bytes_)); }

    // Up to `attempts` receive calls until `wanted` bytes are in; each call
    // may go on for as many passes as attempts remain after it. The bytes
    // received.
    int wait(Uart& port, int wanted, int attempts)
    {
        int got = 0;
        for (int k = 0; k < attempts; ++k) {
            const int n = port.recv(bytes_ + got, wanted - got, attempts - 1 - k, true);
            if (n > 0) {
                got += n;
                if (got >= wanted)
                    break;
            }
            std::this_thread::sleep_for(milliseconds(1));
        }
        quiet_waits_ = got > 0 ? 0 : quiet_waits_ + 1;
        return got;
    }

    bool acknowledged() const { return transfer::is_ack(bytes_) && quiet_waits_ < 2; }

    // Moves the first CC DD among the first `got` bytes to the front; false
    // when there is none.
    bool take_ack_pair(int got)
    {
        for (int i = 0; i + 1 < got; ++i) {
            if (transfer::is_ack(bytes_ + i)) {
                std::memmove(bytes_, bytes_ + i, static_cast<std::size_t>(got - i));
                return true;
            }
        }
        return false;
    }

    unsigned char* data() { return bytes_; }
    static constexpr int size() { return 64; }

private:
    unsigned char bytes_[64] = {};
    int quiet_waits_ = 0;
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

    AnswerBuffer answer;
    if (type == FILE_TYPE_AF) {
        const int sent = port.send(AF_DOWNLOAD_REQUEST, sizeof(AF_DOWNLOAD_REQUEST));
        T_comm_printx(AF_DOWNLOAD_REQUEST, sent, 2);
        int got = 0;
        bool found = false;
        // The controller may chatter before its CC DD; a pair split over two
        // cycles is not taken.
        for (int cycle = 0; cycle < kLensCycles && !found; ++cycle) {
            answer.clear();
            got = answer.wait(port, AnswerBuffer::size(), kLensAttempts);
            T_comm_printx(answer.data(), got, 2);
            found = got > 0 && answer.take_ack_pair(got);
        }
        if (!found) {
            g_mcu_upgrade_status = MCU_UPGRADE_FAIL;
            LOG_ERROR("start fail! {} {} {} {}", got, sent, answer.data()[0], answer.data()[1]);
            return -1;
        }
    }

    const int handshake_sent = port.send(transfer::kHandshakeFrame, transfer::kShortFrameSize);
    int got = answer.wait(port, 2, kHandshakeAttempts);
    if (!answer.acknowledged()) {
        g_mcu_upgrade_status = MCU_UPGRADE_FAIL;
        LOG_ERROR("start fail! {} {}", got, handshake_sent);
        return -1;
    }
    std::this_thread::sleep_for(microseconds(80));

    port.send(transfer::kStartFrame, transfer::kShortFrameSize);
    answer.wait(port, 2, kFrameAttempts);
    if (!answer.acknowledged()) {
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
        answer.wait(port, 2, kFrameAttempts);
        LOG_INFO("downloading send_len {} {:x} {:x}", sent, answer.data()[0], answer.data()[1]);
        if (!answer.acknowledged()) {
            g_mcu_upgrade_status = MCU_UPGRADE_FAIL;
            LOG_ERROR("downloading fail! send_len {} {:x} {:x}", sent, answer.data()[0], answer.data()[1]);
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
    got = answer.wait(port, 2, kFrameAttempts);
    if (!answer.acknowledged()) {
        g_mcu_upgrade_status = MCU_UPGRADE_FAIL;
        LOG_ERROR("downloaded fail!");
        return -1;
    }

    g_mcu_upgrade_status = MCU_UPGRADE_FINISH;
    if (reboot) {
        LOG_INFO("ready to reboot.");
        run_program({"reboot", "-d", "4"});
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
