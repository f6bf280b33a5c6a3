/*
 * Tests a scheduler that accepts tasks from any thread through post(id, task) and runs them on the
 * GUI thread in batches, woken by events of type uiTaskEventType. Each SchedulerTest case gets a
 * fresh scheduler parented to the application, with a WakeCounter filter that counts the wake-ups
 * it receives. Tasks run either when the event loop delivers a wake-up or when runPending is
 * called directly. Beyond batching and ordering, the cases check that posting an id can drop an
 * older queued task with the same id. The lifetime cases use publishUiTaskScheduler,
 * currentUiTaskScheduler and postUiTask, which post through whichever scheduler is currently
 * published.
 */
#include "uitaskscheduler.h"

#include "gui_test_support.h"

#include <QPointer>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts the wake-up events that reach the scheduler.
class WakeCounter : public QObject
{
public:
    int wakes = 0;
    // It returns false so the wake-up still reaches the scheduler and runs its batch; the filter
    // only counts.
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == uiTaskEventType.load())
            ++wakes;
        return false;
    }
};

class SchedulerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        scheduler = new UiTaskScheduler(QCoreApplication::instance());
        // The counter is a member, so it outlives the scheduler that TearDown deletes.
        scheduler->installEventFilter(&counter);
    }
    void TearDown() override { delete scheduler; }

    // The predicate never holds, so this runs the event loop for the full 50 and delivers every
    // pending wake-up.
    void drain() { processEventsUntil([] { return false; }, 50); }

    UiTaskScheduler *scheduler = nullptr;
    WakeCounter counter;
};

TEST_F(SchedulerTest, ManyPostsFromAWorkerRunInOneBatchInPostingOrder)
{
    std::vector<int> ran;
    std::thread worker([&] {
        for (int i = 0; i < 1000; ++i)
            scheduler->post(0, [&ran, i] { ran.push_back(i); });
    });
    // Joining first guarantees all 1000 posts are queued before the test thread has processed any
    // event.
    worker.join();
    EXPECT_TRUE(ran.empty()) << "tasks must wait for the GUI thread";

    drain();
    ASSERT_EQ(ran.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(ran[i], i);
    // A single wake-up for 1000 posts shows that posting while a wake-up is already pending adds
    // no new event.
    EXPECT_EQ(counter.wakes, 1);
}

TEST_F(SchedulerTest, TaskPostedByATaskRunsInTheNextBatchWithOneNewEvent)
{
    std::vector<std::string> ran;
    scheduler->post(0, [&] {
        ran.push_back("first");
        // This is posted while the first batch is running, so it waits for a second wake-up; that
        // is why counter.wakes later reaches 2.
        scheduler->post(0, [&] { ran.push_back("posted by first"); });
        ran.push_back("first done");
    });
    scheduler->post(0, [&] { ran.push_back("second"); });

    // Deliver exactly one wake-up: the first batch must not pick up the new task.
    QCoreApplication::sendPostedEvents(scheduler, uiTaskEventType.load());
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "first done", "second"}));
    EXPECT_EQ(counter.wakes, 1);

    drain();
    EXPECT_EQ(ran.back(), "posted by first");
    EXPECT_EQ(counter.wakes, 2);
}

TEST_F(SchedulerTest, ThrowingOrEmptyTaskDoesNotStopTheBatch)
{
    std::vector<int> ran;
    scheduler->post(0, [&] { ran.push_back(1); });
    scheduler->post(0, [] { throw std::runtime_error("task failed"); });
    scheduler->post(0, std::function<void()>());
    scheduler->post(0, [] { throw 42; });
    scheduler->post(0, [&] { ran.push_back(2); });
    // Five tasks were posted and runPending returns 5, so the empty task and both throwing ones
    // are counted as well.
    EXPECT_EQ(scheduler->runPending(), 5);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST_F(SchedulerTest, CoalescingDropsOnlyTheOldestMatchOfALongQueue)
{
    struct Case {
        const char *name;
        std::vector<int> queuedIds; // oldest first
        int newId;
        std::vector<int> expectRun; // indexes into queuedIds, then -1 for the new task
    };
    auto range = [](int from, int to) {
        std::vector<int> v;
        for (int i = from; i < to; ++i)
            v.push_back(i);
        return v;
    };
    auto concat = [](std::vector<int> a, const std::vector<int> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Worked case: 26 queued ids, [7, 7, then 24 threes]; posting 7 removes only index 0, so
    // indexes 1 to 25 run, followed by -1. With 25 queued ids nothing is removed, even when every
    // one matches.
    const std::vector<Case> cases = {
        {"25 queued: nothing removed", std::vector<int>(25, 7), 7, concat(range(0, 25), {-1})},
        {"26 queued, oldest two match: only the oldest goes",
         concat({7, 7}, std::vector<int>(24, 3)), 7, concat(range(1, 26), {-1})},
        {"26 queued, a match in the middle", concat(std::vector<int>(10, 3), concat({7}, std::vector<int>(15, 3))),
         7, concat(concat(range(0, 10), range(11, 26)), {-1})},
        {"26 queued, no match", std::vector<int>(26, 3), 7, concat(range(0, 26), {-1})},
        {"id 0 is never coalesced", std::vector<int>(40, 0), 0, concat(range(0, 40), {-1})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> ran;
        for (std::size_t i = 0; i < c.queuedIds.size(); ++i)
            scheduler->post(c.queuedIds[i], [&ran, i] { ran.push_back(static_cast<int>(i)); });
        scheduler->post(c.newId, [&ran] { ran.push_back(-1); });
        // The batch runs synchronously on this thread, so the next case starts with no leftover
        // tasks.
        scheduler->runPending();
        EXPECT_EQ(ran, c.expectRun);
    }
}

TEST_F(SchedulerTest, OtherEventsGetTheNormalObjectHandling)
{
    // Another custom event runs no task: it gets QObject's answer for user events.
    bool ran = false;
    scheduler->post(0, [&] { ran = true; });
    QEvent otherType(static_cast<QEvent::Type>(QEvent::registerEventType()));
    QObject plain;
    // An unrelated registered event type gets the same return value as a plain QObject would give,
    // and it does not run the queued task.
    EXPECT_EQ(QCoreApplication::sendEvent(scheduler, &otherType), QCoreApplication::sendEvent(&plain, &otherType));
    EXPECT_FALSE(ran);
    drain();
    EXPECT_TRUE(ran);

    // Deferred deletion is QObject's own handling.
    auto *other = new UiTaskScheduler(QCoreApplication::instance());
    QPointer<UiTaskScheduler> guard(other);
    other->deleteLater();
    // deleteLater still destroys the scheduler, so deferred deletion is not swallowed by the
    // scheduler's own event handling.
    EXPECT_TRUE(processEventsUntil([&] { return guard.isNull(); }));
}

TEST_F(SchedulerTest, PostsFromManyThreadsAllRunAndKeepEachThreadsOrder)
{
    constexpr int threads = 4;
    constexpr int perThread = 500;
    std::vector<std::vector<int>> ran(threads);
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                scheduler->post(0, [&ran, t, i] { ran[t].push_back(i); });
                // Yielding every 64 posts lets the GUI thread run batches between one worker's
                // posts.
                if (i % 64 == 0)
                    std::this_thread::yield();
            }
            ++done;
        });
    }
    // The GUI thread runs batches while the workers still post.
    const bool allRan = processEventsUntil([&] {
        // Waiting for every worker to finish first means the total below is compared only after
        // all posts have been made.
        if (done.load() < threads)
            return false;
        std::size_t total = 0;
        for (const auto &r : ran)
            total += r.size();
        return total == threads * perThread;
    });
    for (auto &w : workers)
        w.join();
    ASSERT_TRUE(allRan);
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(ran[t].size(), static_cast<std::size_t>(perThread));
        for (int i = 0; i < perThread; ++i)
            ASSERT_EQ(ran[t][i], i);
    }
    // The bound holds only if each post produces at most one wake-up.
    EXPECT_LE(counter.wakes, threads * perThread);
}

TEST(SchedulerLifetime, DestroyedSchedulerDropsItsQueuedTasksUnrun)
{
    auto *scheduler = new UiTaskScheduler(QCoreApplication::instance());
    auto token = std::make_shared<int>(0);
    bool ran = false;
    scheduler->post(0, [token, &ran] { ran = true; });
    // The second reference is the copy held by the queued task.
    EXPECT_EQ(token.use_count(), 2);
    delete scheduler;
    // Deleting the scheduler releases the task's copy, so queued tasks are destroyed rather than
    // just skipped.
    EXPECT_EQ(token.use_count(), 1);
    processEventsUntil([] { return false; }, 20);
    EXPECT_FALSE(ran);
}

TEST(SchedulerLifetime, PostAfterTheSchedulerIsGoneIsDropped)
{
    auto *scheduler = new UiTaskScheduler(QCoreApplication::instance());
    publishUiTaskScheduler(scheduler);
    EXPECT_EQ(currentUiTaskScheduler(), scheduler);

    // A worker keeps posting while the GUI thread destroys the scheduler.
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0}, dropped{0};
    std::thread worker([&] {
        while (!stop.load()) {
            // postUiTask returns false once no scheduler is published, which this worker counts as
            // dropped.
            if (postUiTask(0, [] {}))
                ++accepted;
            else
                ++dropped;
        }
    });
    processEventsUntil([&] { return accepted.load() > 100; });
    // Deleting the published scheduler unpublishes it, so later posts from the worker are dropped.
    delete scheduler;
    processEventsUntil([&] { return dropped.load() > 100; });
    stop = true;
    worker.join();

    EXPECT_EQ(currentUiTaskScheduler(), nullptr);
    EXPECT_GT(dropped.load(), 0);
    auto token = std::make_shared<int>(0);
    EXPECT_FALSE(postUiTask(0, [token] {}));
    EXPECT_EQ(token.use_count(), 1) << "a dropped task is destroyed, not kept";
}

TEST(SchedulerLifetime, AnOlderSchedulerLeavesTheNewerOnePublished)
{
    auto *older = new UiTaskScheduler(QCoreApplication::instance());
    publishUiTaskScheduler(older);
    auto *newer = new UiTaskScheduler(QCoreApplication::instance());
    publishUiTaskScheduler(newer);
    // Deleting a scheduler that is no longer the published one leaves the newer scheduler
    // published.
    delete older;
    EXPECT_EQ(currentUiTaskScheduler(), newer);
    bool ran = false;
    EXPECT_TRUE(postUiTask(0, [&] { ran = true; }));
    EXPECT_TRUE(processEventsUntil([&] { return ran; }));
    delete newer;
    EXPECT_EQ(currentUiTaskScheduler(), nullptr);
}

} // namespace
