#pragma once
// The daemon's tests read what the daemon code logged: the logger goes to a
// file on the sandbox's /tmp, and a LogWatch sees what was added after it was
// made.

#include <string>

namespace windlass_testing {

constexpr const char* kTestLogFile = "/tmp/windlass-test/upgrade.log";

// Points the process's logger at kTestLogFile (level trace). Call first.
void use_test_log();

class LogWatch {
public:
    LogWatch();
    // Everything logged since the watch was made (flushes the logger first).
    std::string text() const;
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

private:
    std::size_t start_;
};

}  // namespace windlass_testing
