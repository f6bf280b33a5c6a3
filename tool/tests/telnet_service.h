#pragma once
// Starts the camera's telnet service stand-in (real `login` on a
// pseudo-terminal) on the camera's address, with a root password of the
// test's choosing. Sandbox only: the service mounts its own /etc/shadow.

#include <string>
#include <sys/types.h>

namespace testsupport {

class TelnetService {
public:
    explicit TelnetService(const std::string& rootPassword);
    ~TelnetService();
    TelnetService(const TelnetService&) = delete;
    TelnetService& operator=(const TelnetService&) = delete;

private:
    pid_t pid_ = -1;
    std::string shadow_;
};

}  // namespace testsupport
