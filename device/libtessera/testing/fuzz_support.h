#pragma once
// Shared by the library's fuzz targets and their seed replays.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <sys/socket.h>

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

// Queues `size` bytes on a local stream socket, as the peer would have sent
// them before the reader starts; returns how many went in.
inline std::size_t fuzzSendAll(int fd, const uint8_t* data, std::size_t size)
{
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::send(fd, data + written, size - written, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    return written;
}
