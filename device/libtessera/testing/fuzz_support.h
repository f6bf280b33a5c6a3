#pragma once
// Shared by the library's fuzz targets and their seed replays.

#include <cstdlib>

#include "logger/logger.h"

// The parsers log what they refuse; a fuzzer would spend its time writing a
// log file, so the logger goes to /dev/null with every level off.
inline void fuzzQuietLogger()
{
    static const bool done = [] {
        Logger::set_log_file("/dev/null", "fuzz", "off", 0, 0);
        Logger::get_logger();
        return true;
    }();
    (void)done;
}

// A broken invariant must end the run where the fuzzer can see it.
inline void fuzzCheck(bool condition)
{
    if (!condition)
        std::abort();
}
