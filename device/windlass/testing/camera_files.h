#pragma once
// What the daemon's tests arrange and read on the sandbox's camera paths:
// the calls the stand-in programs recorded, the device configuration and the
// listing the `lsof` stand-in prints.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace windlass_testing {

// The file the stand-ins record their calls in.
std::string standin_log();

// The recorded calls, one per line: the program and its arguments,
// tab-separated, in the order they ran.
std::vector<std::string> standin_calls();
// Only the calls of `program`.
std::vector<std::string> standin_calls_of(const std::string& program);
// Forgets the calls recorded so far.
void clear_standin_calls();
// When the last call was recorded (as the program started).
std::chrono::system_clock::time_point last_standin_call();

// Writes the camera's device configuration with the two serial lines.
void write_device_config(const std::string& uart, const std::string& uart_af, int baudrate = 115200);

// What the `lsof` stand-in prints from now on.
void set_lsof_listing(const std::string& listing);

// While it lives, `reboot` records its call like the stand-in, then fails:
// a folder ahead of the stand-ins on PATH holds such a `reboot`. Programs
// started meanwhile (the daemon among them) inherit it.
class FailingReboot {
public:
    FailingReboot();
    ~FailingReboot();
    FailingReboot(const FailingReboot&) = delete;
    FailingReboot& operator=(const FailingReboot&) = delete;

private:
    std::string path_;
};

// Whether the cipher stand-in's decryptions hang (see the stand-in).
void stall_cipher(bool stall);
// While it lives, the cipher stand-in's decryptions copy their input
// unchanged, as a cipher that writes an output for any input would (see the
// stand-in).
class CopyingCipher {
public:
    CopyingCipher();
    ~CopyingCipher();
    CopyingCipher(const CopyingCipher&) = delete;
    CopyingCipher& operator=(const CopyingCipher&) = delete;
};

// While it lives, the sandbox's "/var" holds at most `bytes` (a RAM file
// system as small as a camera's), and what it holds stays. It must hold no
// more than that already.
class SmallVar {
public:
    explicit SmallVar(std::size_t bytes);
    ~SmallVar();
    SmallVar(const SmallVar&) = delete;
    SmallVar& operator=(const SmallVar&) = delete;

    bool made() const { return made_; }

private:
    bool made_ = false;
};

}  // namespace windlass_testing
