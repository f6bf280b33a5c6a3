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
