#pragma once
// Starting the helper programs the tool carries. A child gets its arguments
// one by one, never through a command interpreter, starts without a window,
// reads the null device as its standard input (a question it asks meets the
// end of its input at once, so it ends instead of waiting for an answer
// nobody gives), and is waited for without a limit.
//
// Each helper runs in a group of its own with whatever it starts: on POSIX a
// process group, on Windows a job object whose processes the system kills
// once the tool's handle on it closes, also when the tool itself ends some
// other way. endChildProcesses ends those groups, so no helper outlives the
// tool.

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// The longest command line the system can hand to a new process, counted
// with the zero byte that ends it (in bytes on POSIX, in the UTF-16 units
// Windows receives there). A longer one is never cut short: running it is
// refused.
constexpr std::size_t kMaxCommandLine = 32767;

// True when line and its terminating zero fit within kMaxCommandLine.
bool fitsCommandLine(const std::string& line);

// The command line that Windows receives for argv: each argument that needs
// it in double quotes, by the rules the C runtime uses to split it again.
std::string quotedCommandLine(const std::vector<std::string>& argv);

struct RunResult {
    bool ran;   // started and has ended (its exit status is not judged here)
    int error;  // system error code when it could not be started
};

// argv[0] is the program's full path; the program and every argument are
// UTF-8. On Windows a console program gets no console window, and inherits
// the null device (as all three standard handles) and nothing else. A
// helper with a plain main() receives its command line in the system's
// 8-bit code page there, so an absolute path argument outside it (a file or
// folder, or a new file in a folder that exists) goes by its short 8.3 name,
// where the volume keeps one; any other argument goes as it is, even one
// that names a file in the current folder. Text that is not UTF-8 is
// refused there (ERROR_NO_UNICODE_TRANSLATION).
RunResult runHiddenAndWait(const std::vector<std::string>& argv);

// For the end of the program: ends every helper still running, with
// whatever it started, and refuses every later start (error ECANCELED, on
// Windows ERROR_CANCELLED). A run waiting for a helper that is ended
// returns as after the helper's own end.
void endChildProcesses();

}  // namespace platform
