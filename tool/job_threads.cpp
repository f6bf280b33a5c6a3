#include "job_threads.h"

#include <cstdio>
#include <exception>
#include <vector>

JobThreads::~JobThreads()
{
    std::unique_lock<std::mutex> lock(mutex);
    jobEnded.wait(lock, [this] { return runningLocked() == 0; });
    joinEnded(lock);
}

void JobThreads::start(std::function<void()> job)
{
    std::unique_lock<std::mutex> lock(mutex);
    joinEnded(lock);
    // The entry exists before the thread does, so the thread finds it; it
    // goes again when no thread could be started.
    auto entry = jobs.emplace(jobs.end());
    try {
        entry->thread = std::thread([this, entry, job = std::move(job)] {
            try {
                job();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "Error: job thread: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "Error: job thread: unknown exception\n");
            }
            // Notified under the lock: an owner that sees the last job end
            // may go away at once.
            std::lock_guard<std::mutex> ended(mutex);
            entry->ended = true;
            jobEnded.notify_all();
        });
    } catch (...) {
        jobs.erase(entry);
        throw;
    }
}

bool JobThreads::waitForAll(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    const bool allEnded = jobEnded.wait_for(lock, timeout, [this] { return runningLocked() == 0; });
    joinEnded(lock);
    return allEnded;
}

int JobThreads::running() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return runningLocked();
}

int JobThreads::runningLocked() const
{
    int count = 0;
    for (const Job& job : jobs)
        count += job.ended ? 0 : 1;
    return count;
}

void JobThreads::joinEnded(std::unique_lock<std::mutex>& lock)
{
    // Taken out of the list first: a thread being joined has only its last
    // step left, which is over before the join returns, but the list must
    // not change under the threads that still look for their entries.
    std::vector<std::thread> ended;
    for (auto it = jobs.begin(); it != jobs.end();) {
        if (it->ended) {
            ended.push_back(std::move(it->thread));
            it = jobs.erase(it);
        } else {
            ++it;
        }
    }
    lock.unlock();
    for (std::thread& thread : ended)
        thread.join();
    lock.lock();
}
