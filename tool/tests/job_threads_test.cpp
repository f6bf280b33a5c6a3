/*
 * Checks JobThreads. Each start runs its job on a thread of its own, and running() counts the jobs
 * that have not yet ended. waitForAll waits up to a bound and reports whether all jobs ended, and
 * the destructor waits for jobs still running. A throwing job ends only itself, once its error is
 * written to stderr. Gate lets a test hold jobs mid-run: jobs block in passWhenOpen, the test
 * waits in waitForWaiting until enough have arrived, checks the state and then calls open.
 */
#include "job_threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "test_network.h"

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Holds the jobs that wait on it until it is opened, with a bound, so that a
// fault of the owner fails a test instead of holding its jobs for ever.
class Gate {
public:
    // Sets the flag under the lock and wakes every waiter, so blocked jobs and waitForWaiting both
    // recheck their conditions.
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Counts itself before blocking and wakes waitForWaiting; after 10 s it returns even if the
    // gate stayed shut, and the caller cannot tell which happened.
    void passWhenOpen()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
    }
    // waiting_ is never lowered, so this counts arrivals so far, not jobs still blocked; false
    // means fewer than count arrived within 5 s.
    bool waitForWaiting(int count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return waiting_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

}  // namespace

TEST(JobThreads, JobsRunSideBySideAndTheWaitEndsWithTheLast)
{
    JobThreads threads;
    Gate gate;
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i)
        threads.start([&] {
            gate.passWhenOpen();
            ++done;
        });
    // All three wait at the gate at once: none waits for another to end.
    ASSERT_TRUE(gate.waitForWaiting(3));
    EXPECT_EQ(threads.running(), 3);
    gate.open();
    EXPECT_TRUE(threads.waitForAll(milliseconds(5000)));
    EXPECT_EQ(done, 3);
    EXPECT_EQ(threads.running(), 0);
}

TEST(JobThreads, TheWaitEndsAtItsBoundWhileAJobRunsOn)
{
    JobThreads threads;
    Gate gate;
    threads.start([&] { gate.passWhenOpen(); });
    ASSERT_TRUE(gate.waitForWaiting(1));
    const auto start = Clock::now();
    // With the one job held at the gate, the 200 ms wait must time out; 150 to 2999 ms counts as
    // ending near the bound rather than with the job.
    EXPECT_FALSE(threads.waitForAll(milliseconds(200)));
    const long waited = msSince(start);
    EXPECT_GE(waited, 150);
    EXPECT_LT(waited, 3000);
    EXPECT_EQ(threads.running(), 1);
    gate.open();
    EXPECT_TRUE(threads.waitForAll(milliseconds(5000)));
}

TEST(JobThreads, TheThreadsOfEndedJobsAreJoinedNotLetGo)
{
    // A thread's own end comes after its job's: only a join waits for it.
    struct Case {
        const char* when;
        bool byNextStart;
    };
    for (const Case c : {Case{"the owner waits", false}, Case{"the next job starts", true}}) {
        SCOPED_TRACE(c.when);
        // Static so the capture-less job can reach it; each case resets it before its JobThreads
        // is made.
        static std::atomic<bool> threadEnded;
        threadEnded = false;
        JobThreads threads;
        threads.start([] {
            thread_local testsupport::ThreadEndMark mark;
            mark.ended = &threadEnded;
        });
        if (c.byNextStart) {
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            // Polls for up to 5 s until running() drops to 0, so the following start is what must
            // deal with the already finished thread.
            while (threads.running() > 0 && Clock::now() < deadline)
                std::this_thread::sleep_for(milliseconds(5));
            ASSERT_EQ(threads.running(), 0);
            threads.start([] {});
        } else {
            ASSERT_TRUE(threads.waitForAll(milliseconds(5000)));
        }
        if (testsupport::kJoinWaitsForThreadLocals)
            EXPECT_TRUE(threadEnded) << "the thread of an ended job was still ending";
    }
}

TEST(JobThreads, TheOwnerWaitsForItsJobsWhenItGoes)
{
    std::atomic<bool> finished{false};
    {
        testsupport::Watchdog bound("the owner's end", 5000);
        JobThreads threads;
        threads.start([&] {
            std::this_thread::sleep_for(milliseconds(200));
            finished = true;
        });
    }
    // finished is only true if leaving the block waited out the 200 ms job.
    EXPECT_TRUE(finished);
}

TEST(JobThreads, AJobThatThrowsEndsOnlyItsOwnRun)
{
    JobThreads threads;
    testing::internal::CaptureStderr();
    // One job throws a std::exception and the next an int; both must be logged, and neither may
    // keep the later start from running.
    threads.start([] { throw std::runtime_error("no camera"); });
    threads.start([] { throw 7; });
    EXPECT_TRUE(threads.waitForAll(milliseconds(5000)));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("Error: job thread: no camera\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Error: job thread: unknown exception\n"), std::string::npos) << errors;
    std::atomic<bool> ran{false};
    threads.start([&] { ran = true; });
    EXPECT_TRUE(threads.waitForAll(milliseconds(5000)));
    EXPECT_TRUE(ran);
}
