#pragma once
// The camera's telnet service as the closing tests need it: it logs the
// tool in with kCameraPassword, answers the version query with a sys.config
// of the given version, and from the login on keeps sending shell text,
// every few milliseconds, as a camera whose log scrolls by does. Sandbox
// only (it listens on the camera's address).

#include <atomic>
#include <string>
#include <thread>

#include "test_network.h"

namespace closingtest {

inline constexpr char kCameraPassword[] = "Qx7mR2vK9pL4sT1";

class ChattyCamera {
public:
    explicit ChattyCamera(std::string version);
    ~ChattyCamera();
    ChattyCamera(const ChattyCamera&) = delete;
    ChattyCamera& operator=(const ChattyCamera&) = delete;

    // Whether a client logged in and got text after its login.
    bool talked() const { return talked_; }

private:
    void serve();
    void talkTo(int connection);

    std::string version_;
    testsupport::Listener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> talked_{false};
    std::thread thread_;
};

}  // namespace closingtest
