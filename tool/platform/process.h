#pragma once
// Starting the helper programs the tool carries. A child gets its arguments
// one by one, never through a command interpreter, starts without a window
// and without the tool's standard input, and is waited for without a limit.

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
// UTF-8. On Windows a console program gets no console window.
RunResult runHiddenAndWait(const std::vector<std::string>& argv);

}  // namespace platform
