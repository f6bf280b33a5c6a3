#pragma once
// Starts one of the camera's programs and waits for it. The program is found
// on the executable search path and gets its arguments one by one, never
// through a shell, so text from a request, a file or a package can never
// become a command.
//
// No wait is open-ended: a program that hangs (a decryption stuck on a pipe,
// a `killall` that never returns) would hold the install lock, and with it
// every later install, for ever. One that outlives its bound is killed with
// everything it started, and logged; the caller sees it fail.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The bound of programs whose work does not grow with a package: `killall`,
// `lsof`, the chip check, `sync` of a few files, `reboot`.
constexpr std::chrono::milliseconds kProgramBound = std::chrono::seconds(60);

// A generous bound for a program that reads or writes `bytes` (`cipher` on a
// package, `mv` of a file): a fixed floor plus time for the bytes at the
// slowest rate the camera's flash and cipher are expected to keep.
std::chrono::milliseconds bound_for_bytes(std::uint64_t bytes);

// argv[0] is the program's name. The exit status, 128 + the signal number
// when a signal ended it, or -1 when it could not be started or was killed
// at its bound.
int run_program(const std::vector<std::string>& argv, std::chrono::milliseconds bound = kProgramBound);

// The same, with the program's standard output collected into `output`
// (replaced; the whole output, however long). Standard error stays the
// daemon's. Something the program started may keep its output open after it
// has ended: the output is then read for about a second more, and whatever
// is left of the program's process group is killed once it has ended. (The
// status-only forms leave such children be: `reboot -d` may count its delay
// in one.)
int run_program(const std::vector<std::string>& argv, std::string& output,
                std::chrono::milliseconds bound = kProgramBound);

// The same, with the open file `fd` handed to the program, which reaches it
// by the path kHandedFilePath: the program reads the very file the daemon
// opened and checked, whatever has since been put at its name.
extern const char* const kHandedFilePath;
int run_program_on_file(const std::vector<std::string>& argv, int fd, std::chrono::milliseconds bound);

// Runs "reboot -d <delay_seconds>", marked as commanded before it runs
// (g_reboot_commanded: no install starts after it). A reboot that the
// program does not report as done is logged and withdraws the mark, leaving
// the daemon open for the next install. True when done.
bool command_reboot(int delay_seconds);
