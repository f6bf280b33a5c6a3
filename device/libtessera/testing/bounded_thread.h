#pragma once
// A thread a test starts and must get back within a bound. A plain join
// waits for as long as the thread runs: when the code under test fails to
// end it (a stop request it ignores, a wait of its own without an end), the
// test would hang until ctest's time-out. This join fails the test once the
// bound has passed, then tries the caller's way of unblocking the thread
// (closing what it waits on, say) and waits as long again; a thread that
// still runs then ends the test program with a message, since returning
// would free what the thread still uses.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "testing/emulation.h"

namespace tessera_test {

class BoundedThread {
public:
    // Generous for a loaded 2-core machine, and well inside ctest's time-out
    // for a sandboxed case (120 s; under the emulator, where everything runs
    // several times slower, 300 s).
    static std::chrono::milliseconds default_bound()
    {
        return std::chrono::seconds(emulator_name() ? 90 : 30);
    }

    BoundedThread() = default;

    template <typename Body>
    BoundedThread(std::string what, Body body) : what_(std::move(what)), state_(std::make_shared<State>())
    {
        thread_ = std::thread([state = state_, body = std::move(body)]() mutable {
            body();
            std::lock_guard<std::mutex> lock(state->mutex);
            state->ended = true;
            state->changed.notify_all();
        });
    }

    BoundedThread(BoundedThread&&) = default;
    BoundedThread& operator=(BoundedThread&& other)
    {
        join();
        what_ = std::move(other.what_);
        state_ = std::move(other.state_);
        thread_ = std::move(other.thread_);
        return *this;
    }
    BoundedThread(const BoundedThread&) = delete;
    BoundedThread& operator=(const BoundedThread&) = delete;

    // A test that returns early (a failed ASSERT) still gets its thread back.
    ~BoundedThread() { join(); }

    bool joinable() const { return thread_.joinable(); }

    // Joins once the thread has ended; after `bound` without an end, fails
    // the test and calls `unblock` (if any) before waiting `bound` again.
    void join(std::chrono::milliseconds bound = default_bound(), const std::function<void()>& unblock = {})
    {
        if (!thread_.joinable())
            return;
        if (!ended_within(bound)) {
            ADD_FAILURE() << what_ << " did not end within " << bound.count() << " ms"
                          << (unblock ? "; unblocking it" : "");
            if (unblock)
                unblock();
            if (!ended_within(bound)) {
                std::fprintf(stderr, "%s still runs %lld ms after it was due to end; ending the test program\n",
                             what_.c_str(), static_cast<long long>(2 * bound.count()));
                std::fflush(stdout);
                std::abort();
            }
        }
        thread_.join();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool ended = false;
    };

    bool ended_within(std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, bound, [this] { return state_->ended; });
    }

    std::string what_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace tessera_test
