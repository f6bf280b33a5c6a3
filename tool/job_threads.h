#pragma once
// The threads that the window's jobs run on. Each is owned here and joined,
// never let go: a thread let go is not certain to run at all under every
// threads library, and nothing could tell that it never did. A job may start
// beside others that still run; the threads of ended jobs are joined when
// the next job starts and whenever the owner waits.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

class JobThreads {
public:
    JobThreads() = default;
    // Waits for every job: an owner that goes away takes its threads along.
    ~JobThreads();
    JobThreads(const JobThreads&) = delete;
    JobThreads& operator=(const JobThreads&) = delete;

    // Runs job on a thread of its own. Throws std::system_error when no
    // thread can be started (the job has not run then). What job throws ends
    // only its own run, with a line on standard error.
    void start(std::function<void()> job);

    // Waits at most timeout for the running jobs to end and joins every
    // thread whose job has ended. True when no job runs any more.
    bool waitForAll(std::chrono::milliseconds timeout);

    // Jobs started and not yet ended.
    int running() const;

private:
    struct Job {
        std::thread thread;
        bool ended = false;
    };

    void joinEnded(std::unique_lock<std::mutex>& lock);
    // Jobs not yet ended; the caller holds the mutex.
    int runningLocked() const;

    mutable std::mutex mutex;
    std::condition_variable jobEnded;
    std::list<Job> jobs;
};
