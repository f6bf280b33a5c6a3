#pragma once
// Waits for something the daemon does on a thread or in a process of its own.

#include <chrono>
#include <functional>
#include <thread>

#include "testing/emulation.h"

namespace windlass_testing {

// The usual bound: generous for a busy 2-core machine. Under the emulator
// every step of the daemon runs several times slower, so three times that.
inline int eventually_bound_ms() { return tessera_test::emulator_name() ? 30000 : 10000; }

// True as soon as `condition` holds, false when it still does not after
// `timeout_ms`. Checks every 20 ms.
inline bool eventually(const std::function<bool()>& condition, int timeout_ms = eventually_bound_ms())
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
