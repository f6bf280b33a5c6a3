// Time of the controller download over a line that takes its time.
//
//   camera-sandbox mcu_download_bench [KiB] [bit/s]   (default 64 and 115200;
//                                                      target run_mcu_download_bench)
//
// Downloads an image of KiB kibibytes to the microcontroller's bootloader
// stand-in running at the line's speed (every byte takes its 10 bits, each
// packet a flash write), one try, and prints its time beside the floor set
// by the fixed pauses and the line: after each full packet, the longer of
// the writer's pause and the line time of the packet and its answer with
// the controller's flash write between them (the next packet waits for
// both); then the line time of what no pause covers
// (the handshake, start and finish frames and their answers; a short last
// packet, its flash write and its answer). At 115200 bit/s a packet crosses during the pause
// after it; at 57600 it takes longer than the pause, and the line sets the
// pace. For reference it also times the same download against a stand-in
// on the same line that writes flash in no time and needs no pause between
// packets (no real line answers at once, and the download takes no answer
// sooner than the line could carry it). It needs the camera sandbox: it writes under "/var"
// and "/customer" and runs the `killall` and `lsof` stand-ins.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bootloader_standin.h"
#include "camera_files.h"
#include "sandbox_guard.h"
#include "libcommon/t_common.h"
#include "log_watch.h"
#include "mcu_upgrade.h"
#include "package_builder.h"
#include "serial_guard.h"
#include "upgrade.h"

namespace {

using Clock = std::chrono::steady_clock;
using camera_testing::BootloaderStandin;

constexpr double kFlashPause = 0.320;  // the writer's pause after a full packet
constexpr double kPacketBytes = 2054 + 2;       // a data packet and its answer
constexpr double kShortFrames = 3 * (2 + 2);  // handshake, start, finish and their answers

// One try against `line`, configured at `rate`; its time in seconds, or a
// negative time when it failed.
double download(BootloaderStandin& line, BootloaderStandin& lens, int rate)
{
    windlass_testing::write_device_config(line.device(), lens.device(), rate);
    const auto start = Clock::now();
    const int result = mcu_upgrade_sub(false, FILE_TYPE_MCU);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    return result == 0 ? took : -took;
}

}  // namespace

int main(int argc, char** argv)
{
    windlass_testing::refuse_to_run_outside_camera_sandbox(argv[0], "[KiB] [bit/s]");
    const long kib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 64;
    const int rate = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 115200;
    if (kib < 0 || rate <= 0) {
        std::fprintf(stderr, "usage: %s [KiB] [bit/s]\n", argv[0]);
        return 2;
    }
    windlass_testing::cover_host_serial_ports();
    windlass_testing::use_test_log();

    const std::size_t size = static_cast<std::size_t>(kib) * 1024;
    T_comm_mkdir(kControllerImage);
    camera_testing::write_file(kControllerImage, camera_testing::noise(size, 7));

    // The line's bit rate is the stand-in's: the pty itself has none.
    const double byte_time = 10.0 / rate;
    const std::size_t full = size / 2048;
    const bool short_last = size % 2048 != 0;
    const BootloaderStandin::Line settings = BootloaderStandin::serial_line(rate);
    const double flash_write = std::chrono::duration<double>(settings.flash_write).count();
    const double packet_time = kPacketBytes * byte_time + flash_write;
    const double floor = static_cast<double>(full) * std::max(kFlashPause, packet_time) +
                         kShortFrames * byte_time + (short_last ? packet_time : 0.0);
    const double all_bytes = (static_cast<double>(full + short_last) * kPacketBytes + kShortFrames) * byte_time;

    BootloaderStandin line(settings);
    BootloaderStandin idle_lens;
    const double measured = download(line, idle_lens, rate);
    BootloaderStandin instant_flash(BootloaderStandin::Line{rate});
    const double reference = download(instant_flash, idle_lens, rate);
    if (measured < 0 || reference < 0) {
        std::fprintf(stderr, "the download failed (line %.3f s, instant flash %.3f s)\n", -measured, -reference);
        return 1;
    }

    std::printf("controller download of %ld KiB at %d bit/s (%zu full packets%s)\n", kib, rate, full,
                short_last ? " and a short one" : "");
    std::printf("  measured, line-speed stand-in    %7.3f s\n", measured);
    const double per_packet = std::max(kFlashPause, packet_time);
    std::printf("  floor, pauses, line and writes   %7.3f s  (%zu x %.0f ms, %.1f ms of line time outside them;"
                " %.0f ms flash write a packet)\n",
                floor, full, per_packet * 1000, (floor - static_cast<double>(full) * per_packet) * 1000,
                flash_write * 1000);
    std::printf("  ratio measured / floor           %7.3f\n", measured / floor);
    std::printf("  line time of all bytes           %7.3f s%s\n", all_bytes,
                packet_time < kFlashPause ? "  (the packets cross and are written during the pauses)" : "");
    std::printf("  reference, instant flash         %7.3f s  (ratio measured / reference %.3f)\n", reference,
                measured / reference);
    return 0;
}
