/*
 * Arranges and reads the sandbox files that the camera's programs share with tests. Paths come
 * from environment variables with fixed defaults, so tests and programs agree on them. Switches
 * are files whose presence is the signal, a PATH prefix or a /var remount; each class sets its
 * switch in its constructor and undoes it in its destructor, so a scope bounds the change.
 */
#include "camera_files.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "libcommon/t_common.h"
#include "mcu_upgrade.h"
#include "package_builder.h"

namespace windlass_testing {

std::string standin_log()
{
    const char* log = std::getenv("CAMERA_STANDIN_LOG");
    return log ? log : "/run/camera-sim/calls.log";
}

namespace {

std::string lsof_listing_file()
{
    const char* file = std::getenv("CAMERA_LSOF_OUTPUT");
    return file ? file : "/run/camera-sim/lsof.out";
}

}  // namespace

std::vector<std::string> standin_calls()
{
    // A log not yet written opens as a failed stream, so the loop adds nothing and the result is
    // empty.
    std::ifstream in(standin_log());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> standin_calls_of(const std::string& program)
{
    std::vector<std::string> matching;
    // The tab after the name keeps "lsof" from matching a call of "lsofx", and the exact
    // comparison catches a call made with no arguments.
    for (const auto& line : standin_calls())
        if (line.compare(0, program.size() + 1, program + "\t") == 0 || line == program)
            matching.push_back(line);
    return matching;
}

std::chrono::system_clock::time_point last_standin_call()
{
    struct stat written {};
    if (::stat(standin_log().c_str(), &written) != 0)
        return {};
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(written.st_mtim.tv_sec) + std::chrono::nanoseconds(written.st_mtim.tv_nsec)));
}

// Removing the log rather than emptying it makes standin_calls empty and last_standin_call the
// epoch until the next call.
void clear_standin_calls()
{
    ::unlink(standin_log().c_str());
}

void write_device_config(const std::string& uart, const std::string& uart_af, int baudrate)
{
    // Both lines get the same rate, e.g. 115200 gives "baudrate": 115200 in each.
    const std::string baud = std::to_string(baudrate);
    T_comm_mkdir(kDeviceConfigFile);
    camera_testing::write_file(kDeviceConfigFile,
                               "{\"SystemInfo\": {\"uart\": {\"devname\": \"" + uart + "\", \"baudrate\": " + baud +
                                   "}, \"uart_af\": {\"devname\": \"" + uart_af + "\", \"baudrate\": " + baud +
                                   "}}}\n");
}

void set_lsof_listing(const std::string& listing)
{
    const std::string file = lsof_listing_file();
    T_comm_mkdir(file);
    camera_testing::write_file(file, listing);
}

FailingReboot::FailingReboot() : path_(std::getenv("PATH"))
{
    // Taken from PATH's first folder before PATH changes, so the script calls that reboot by full
    // path and never itself.
    const std::string stand_in = path_.substr(0, path_.find(':')) + "/reboot";
    T_comm_mkdir("/tmp/failing/");
    camera_testing::write_file("/tmp/failing/reboot", "#!/bin/sh\n" + stand_in + " \"$@\"\nexit 1\n");
    ::chmod("/tmp/failing/reboot", 0755);
    ::setenv("PATH", ("/tmp/failing:" + path_).c_str(), 1);
}

FailingReboot::~FailingReboot() { ::setenv("PATH", path_.c_str(), 1); }

namespace {

// The cipher stand-in acts as told while the file named by `variable`, or by
// default `fallback`, exists.
void tell_cipher(const char* variable, const char* fallback, bool on)
{
    const char* file = std::getenv(variable);
    const std::string path = file ? file : fallback;
    // The file's presence is the whole message, so it is written empty.
    if (on)
        camera_testing::write_file(path, "");
    else
        ::unlink(path.c_str());
}

}  // namespace

void stall_cipher(bool stall) { tell_cipher("CAMERA_CIPHER_STALL", "/run/camera-sim/cipher.stall", stall); }

CopyingCipher::CopyingCipher() { tell_cipher("CAMERA_CIPHER_COPY", "/run/camera-sim/cipher.copy", true); }

CopyingCipher::~CopyingCipher() { tell_cipher("CAMERA_CIPHER_COPY", "/run/camera-sim/cipher.copy", false); }

// A new size for the sandbox's own tmpfs: a remount keeps its files, and
// whatever the process holds open there (the daemon code's unpack record).
SmallVar::SmallVar(std::size_t bytes)
{
    // E.g. 8 MiB gives "size=8388608".
    const std::string options = "size=" + std::to_string(bytes);
    made_ = ::mount(nullptr, "/var", nullptr, MS_REMOUNT, options.c_str()) == 0;
}

SmallVar::~SmallVar()
{
    // Only a remount that took is undone, back to size=50%.
    if (made_)
        ::mount(nullptr, "/var", nullptr, MS_REMOUNT, "size=50%");
}

}  // namespace windlass_testing
