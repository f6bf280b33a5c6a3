#pragma once
// The command-line uses of a program that is otherwise a window.

namespace platform {

// A window program on Windows starts without a console, so what it writes
// to standard output and standard error reaches nobody, even when it was
// typed at a command prompt. This attaches the program to the console of
// the program that started it, when that one has a console, and sends
// standard output and standard error there; a stream the caller redirected
// (to a file or a pipe) stays where it was sent. Elsewhere a program writes
// to the terminal it was started from anyway, and this does nothing.
void useStartingConsole();

}  // namespace platform
