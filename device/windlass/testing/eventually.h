#pragma once
// Waits for something the daemon does on a thread or in a process of its own.

#include <chrono>
#include <functional>
#include <thread>

namespace windlass_testing {

// True as soon as `condition` holds, false when it still does not after
// `timeout_ms`. Checks every 20 ms.
inline bool eventually(const std::function<bool()>& condition, int timeout_ms = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace windlass_testing
