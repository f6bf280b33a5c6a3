#include "uitaskscheduler.h"

#include <QCoreApplication>
#include <QEvent>

#include <vector>

std::atomic<int> uiTaskEventType{0};

namespace {

// The process-wide scheduler, and the lock that guards it. A post holds the
// lock for the whole call, so the scheduler's destructor cannot finish while
// a worker is inside post().
std::mutex uiTaskSchedulerMutex;
UiTaskScheduler *uiTaskScheduler = nullptr;

// A queue this long means the GUI thread is falling behind; a task with the
// same non-zero id as a new one is then stale and gives way.
constexpr std::size_t coalesceThreshold = 25;

} // namespace

UiTaskScheduler::UiTaskScheduler(QObject *parent) : QObject(parent)
{
    static std::once_flag registered;
    std::call_once(registered, [] { uiTaskEventType = QEvent::registerEventType(); });
}

UiTaskScheduler::~UiTaskScheduler()
{
    std::lock_guard<std::mutex> lock(uiTaskSchedulerMutex);
    if (uiTaskScheduler == this)
        uiTaskScheduler = nullptr;
    // The queued tasks go with the deque, unrun; Qt drops the pending wake-up.
}

bool UiTaskScheduler::post(int id, std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (id != 0 && queue.size() > coalesceThreshold) {
            for (auto it = queue.begin(); it != queue.end(); ++it) {
                if (it->id == id) {
                    queue.erase(it);
                    break;
                }
            }
        }
        queue.push_back(UiTask{id, std::move(fn)});
    }
    wake();
    return true;
}

void UiTaskScheduler::wake()
{
    int expected = 0;
    if (posted.compare_exchange_strong(expected, 1))
        QCoreApplication::postEvent(this, new QEvent(static_cast<QEvent::Type>(uiTaskEventType.load())),
                                    Qt::NormalEventPriority);
}

int UiTaskScheduler::runPending()
{
    std::vector<UiTask> batch;
    {
        std::lock_guard<std::mutex> lock(mutex);
        batch.reserve(queue.size());
        while (!queue.empty()) {
            batch.push_back(std::move(queue.front()));
            queue.pop_front();
        }
    }
    for (auto &task : batch) {
        // A failing task ends only itself; an empty one throws bad_function_call.
        try {
            task.fn();
        } catch (...) {
        }
    }
    posted.store(0);
    bool more;
    {
        std::lock_guard<std::mutex> lock(mutex);
        more = !queue.empty();
    }
    // Tasks posted while the batch ran found the flag set and posted no event.
    if (more)
        wake();
    return static_cast<int>(batch.size());
}

bool UiTaskScheduler::event(QEvent *e)
{
    if (e->type() == uiTaskEventType.load()) {
        runPending();
        return true;
    }
    return QObject::event(e);
}

void publishUiTaskScheduler(UiTaskScheduler *scheduler)
{
    std::lock_guard<std::mutex> lock(uiTaskSchedulerMutex);
    uiTaskScheduler = scheduler;
}

UiTaskScheduler *currentUiTaskScheduler()
{
    std::lock_guard<std::mutex> lock(uiTaskSchedulerMutex);
    return uiTaskScheduler;
}

bool postUiTask(int id, std::function<void()> fn)
{
    std::lock_guard<std::mutex> lock(uiTaskSchedulerMutex);
    if (!uiTaskScheduler)
        return false;
    return uiTaskScheduler->post(id, std::move(fn));
}
