#include "daemon_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

bool take_daemon_lock(std::string& why_not)
{
    const std::string path = std::string("/var/") + kDaemonLockName;
    // Never through a link planted at the name, and without waiting on a
    // FIFO put there. Close-on-exec: a program the daemon runs must not hold
    // the lock after the daemon has ended.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Without the lock no daemon could tell it is the only one.
        why_not = "cannot open " + path + ": " + std::strerror(errno) + "; not started.";
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            why_not = "another upgrade daemon is running (" + path + " is locked); not started.";
        else
            why_not = "cannot lock " + path + ": " + std::strerror(error) + "; not started.";
        return false;
    }
    // Left open for the rest of the process's life: closing it would end the
    // claim.
    return true;
}
