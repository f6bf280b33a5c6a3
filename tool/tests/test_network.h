#pragma once
// Network plumbing for tests. Everything here acts on the network namespace
// of the calling process, so it is only used inside the camera sandbox, which
// gives every test case a fresh namespace holding nothing but loopback and
// the camera's address.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// The address the sandbox puts on loopback for the camera.
inline const char kCameraAddress[] = "192.168.100.100";

bool inSandbox();

// Adds a link whose far end swallows every packet and returns an address on
// it: a connect there neither succeeds nor fails, it just waits.
std::string silentAddress();

// Runs a program from an argument vector and returns its exit status.
int run(std::vector<std::string> argv);

// A listening TCP socket.
class Listener {
public:
    Listener(const std::string& address, std::uint16_t port);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::uint16_t port() const { return port_; }
    // The next connection, or -1 when none arrives in time.
    int accept(int timeoutMs);

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace testsupport

#define REQUIRE_SANDBOX()                                                  \
    do {                                                                   \
        if (!::testsupport::inSandbox())                                   \
            GTEST_SKIP() << "runs only inside the camera sandbox";         \
    } while (0)
