#pragma once
// How the program ends once its window has closed while jobs may still run.

#include <chrono>

// How long the closed program waits for its running jobs: a job between two
// steps ends in moments, a transfer in progress may take minutes.
inline constexpr std::chrono::seconds kJobsAtExit{3};
// How long it then waits for an unpack in progress to take away what it made.
inline constexpr std::chrono::seconds kUnpackAtExit{5};

// Called once the window has closed, while the application object still
// exists. Returns once no job runs any more (at most kJobsAtExit later): the
// program then ends as usual. Otherwise it ends the program itself, with
// status: the helper programs end, an unpack in progress takes away what it
// made, the settings are written, and the program ends at once, without the
// teardown of its static objects, which the jobs that still run (a
// transfer, its telnet client) go on using until the end.
void finishJobsOrExit(int status);
