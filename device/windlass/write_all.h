#pragma once
// Writes all of a buffer to a descriptor, through short writes and
// interruptions.

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// False when a write fails (errno tells why) or writes nothing.
inline bool write_all(int fd, const char* data, std::size_t n)
{
    while (n > 0) {
        const ssize_t written = ::write(fd, data, n);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        n -= static_cast<std::size_t>(written);
    }
    return true;
}
