#pragma once

#include <QObject>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

// One piece of GUI work handed over by a worker thread.
struct UiTask {
    // Coalescing key: 0 is never coalesced.
    int id = 0;
    std::function<void()> fn;
};

// Carries work from worker threads to the GUI thread. Tasks queue under a
// mutex and run on the GUI thread in posting order; one custom event wakes
// the GUI thread per batch, however many tasks the batch holds.
class UiTaskScheduler : public QObject
{
    Q_OBJECT
public:
    explicit UiTaskScheduler(QObject *parent = nullptr);
    ~UiTaskScheduler() override;

    // Any thread. Always returns true.
    bool post(int id, std::function<void()> fn);

    // GUI thread only: runs one batch and returns how many tasks it held.
    int runPending();

    bool event(QEvent *e) override;

private:
    void wake();

    std::mutex mutex;
    std::deque<UiTask> queue;
    // 1 while a wake-up event is outstanding or its batch still runs.
    std::atomic<int> posted{0};
};

// The custom event type of the wake-up event; registered with Qt by the first
// scheduler of the process.
extern std::atomic<int> uiTaskEventType;

// Publishes the process-wide scheduler that workers post to. A scheduler that
// is destroyed withdraws itself, so a late post finds none.
void publishUiTaskScheduler(UiTaskScheduler *scheduler);
UiTaskScheduler *currentUiTaskScheduler();

// Posts to the published scheduler. Workers outlive the window and may post
// while the application shuts down: with no scheduler left the task is
// destroyed unrun and false is returned.
bool postUiTask(int id, std::function<void()> fn);
