#pragma once
// Starts one of the camera's programs and waits for it. The program is found
// on the executable search path and gets its arguments one by one, never
// through a shell, so text from a request, a file or a package can never
// become a command.

#include <string>
#include <vector>

// argv[0] is the program's name. The exit status, 128 + the signal number
// when a signal ended it, or -1 when it could not be started.
int run_program(const std::vector<std::string>& argv);

// The same, with the program's standard output collected into `output`
// (replaced; the whole output, however long). Standard error stays the
// daemon's.
int run_program(const std::vector<std::string>& argv, std::string& output);

// Runs "reboot -d <delay_seconds>". Only a reboot that the program reports
// as done counts as commanded (g_reboot_commanded: no install starts after
// it); one that fails is logged and leaves the daemon open for the next
// install. True when done.
bool command_reboot(int delay_seconds);
