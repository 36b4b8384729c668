// Queues, run loops, one-shot timers and the continuous clock.
#include "os/clock.h"
#include "os/queue.h"
#include "os/run_loop.h"
#include "os/timer.h"
#include "os/unique_fd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Shared record of callback runs; the lock is needed because queue threads append while the test
// thread may read, and order and threads grow together so index i of each describes the same run.
struct trail {
    std::mutex lock;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
};

// Gives each posted callback its own value while all write into one trail, so the test can tell
// the runs apart.
struct step {
    trail *into;
    int value;
};

// Callback in the void* form the queues take: appends the step's value and the calling thread's id
// under one lock, keeping the two vectors the same length.
void record(void *context)
{
    auto *s = static_cast<step *>(context);
    std::lock_guard hold(s->into->lock);
    s->into->order.push_back(s->value);
    s->into->threads.push_back(std::this_thread::get_id());
}

// Posted last, so the main run loop returns only after everything queued before it on the main
// queue has run.
void stop_main(void *) { os_run_loop_stop(os_run_loop_main()); }

TEST(MainQueue, RunsWorkFromOtherThreadsInOrderOnTheMainRunLoop)
{
    trail seen;
    std::vector<step> steps;
    // steps is filled before any pointer into it is posted, so no later push_back can move the
    // elements the callbacks use.
    for (int i = 0; i < 5; ++i)
        steps.push_back({&seen, i});
    std::thread producer([&] {
        for (step &s : steps)
            os_queue_async(os_queue_main(), record, &s);
        os_queue_async(os_queue_main(), stop_main, nullptr);
    });
    // The test thread runs the main loop itself, so every record must carry this thread's id; the
    // loop returns 0 once stop_main runs.
    EXPECT_EQ(os_run_loop_run(os_run_loop_main()), 0);
    producer.join();
    EXPECT_EQ(seen.order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (std::thread::id id : seen.threads)
        EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(SerialQueue, RunsInOrderOnItsOwnThreadAndFinishesQueuedWorkOnRelease)
{
    trail seen;
    std::vector<step> steps;
    for (int i = 0; i < 50; ++i)
        steps.push_back({&seen, i});
    os_queue_ptr queue(os_queue_create_serial("com.orvex.Strelkit.pcie"));
    ASSERT_NE(queue, nullptr);
    EXPECT_STREQ(os_queue_label(queue.get()), "com.orvex.Strelkit.pcie");
    for (step &s : steps)
        ASSERT_EQ(os_queue_async(queue.get(), record, &s), 0);
    // Releasing the last reference is expected to let the queued work finish first: the checks
    // below read seen without waiting or locking.
    queue.reset();
    ASSERT_EQ(seen.order.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(seen.order[i], i);
        // All 50 runs share the first run's thread, which is not the test thread.
        EXPECT_EQ(seen.threads[i], seen.threads[0]);
    }
    EXPECT_NE(seen.threads[0], std::this_thread::get_id());
}

struct self_release {
    os_queue *queue;
    std::atomic<bool> done{false};
};

TEST(SerialQueue, CanBeReleasedFromItsOwnWork)
{
    self_release state{os_queue_create_serial("self")};
    ASSERT_NE(state.queue, nullptr);
    os_queue_async(
        state.queue,
        [](void *context) {
            auto *s = static_cast<self_release *>(context);
            os_queue_release(s->queue);
            s->done = true;
        },
        &state);
    // Ends only once the work has released its own queue; if that release could not return from
    // inside the queue's work, the test would hang here.
    while (!state.done)
        std::this_thread::yield();
}

TEST(OneShotTimer, FiresOnceOnItsQueueAndACancelledOneNever)
{
    trail seen;
    step cancelled{&seen, 1};
    step fired{&seen, 2};
    os_queue_ptr queue(os_queue_create_serial("timers"));
    ASSERT_NE(queue, nullptr);
    // Both land on one serial queue in deadline order, so once the later one
    // has run the earlier would have run before it.
    os_timer *early = os_timer_oneshot(queue.get(), 1000000, 1000000, record, &cancelled);
    os_timer_ptr late(os_timer_oneshot(queue.get(), 20000000, 1000000, record, &fired));
    ASSERT_NE(early, nullptr);
    ASSERT_NE(late, nullptr);
    // Cancelled before its deadline, so its record, value 1, must never appear.
    os_timer_cancel(early);
    // Spins under the lock until any record appears, then releases the timer and the queue before
    // checking that the one record is 2.
    for (;;) {
        {
            std::lock_guard hold(seen.lock);
            if (!seen.order.empty())
                break;
        }
        std::this_thread::yield();
    }
    late.reset();
    queue.reset();
    EXPECT_EQ(seen.order, std::vector<int>{2});
}

// Each new earliest timer wakes the timer thread while the one it waited
// for has just been cancelled (a use after free before, seen under ASan).
TEST(OneShotTimer, ArmingAndCancellingInTurnLeavesNothingBehind)
{
    std::atomic<int> runs{0};
    for (int i = 0; i < 200; ++i) {
        // Each pass gives a second argument 1000 lower than the last, e.g. 1000000000 then
        // 999999000, so every new timer is the earliest one armed.
        os_timer *timer = os_timer_oneshot(
            os_queue_global(), 1000000000u - static_cast<uint64_t>(i) * 1000u, 1000000000u,
            [](void *count) { ++*static_cast<std::atomic<int> *>(count); }, &runs);
        ASSERT_NE(timer, nullptr);
        std::this_thread::sleep_for(std::chrono::microseconds(500)); // let the timer thread wait on it
        os_timer_cancel(timer);
    }
    // Every timer was cancelled, so the counter must still be zero.
    EXPECT_EQ(runs, 0);
}

// Context of the pipe source: the read end to watch, how many bytes were read, and the loop to
// stop after one dispatch.
struct pipe_watch {
    int fd;
    int reads = 0;
    os_run_loop *loop;
};

TEST(PrivateRunLoop, ServesItsOwnSourcesAndNotTheMainQueue)
{
    int fds[2];
    // Non-blocking, so the one-byte read in the handler cannot block if no byte were there.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    os_unique_fd reader(fds[0]), writer(fds[1]);
    os_run_loop_ptr loop(os_run_loop_create());
    ASSERT_NE(loop, nullptr);
    pipe_watch watch{reader.get(), 0, loop.get()};
    // The first callback asks for POLLIN on the read end; the second reads a byte and stops the
    // loop, so run returns after one dispatch.
    const os_run_loop_source source{
        &watch,
        [](void *context, short *events, uint64_t *) {
            *events = POLLIN;
            return static_cast<pipe_watch *>(context)->fd;
        },
        [](void *context, short revents) {
            auto *w = static_cast<pipe_watch *>(context);
            char byte;
            if ((revents & POLLIN) != 0 && read(w->fd, &byte, 1) == 1)
                ++w->reads;
            os_run_loop_stop(w->loop);
        },
    };
    ASSERT_GE(os_run_loop_add_source(loop.get(), source), 0);
    std::atomic<bool> main_work_ran{false};
    // Posted before the private loop runs; the false check below shows the private loop does not
    // serve the main queue.
    os_queue_async(os_queue_main(), [](void *flag) { *static_cast<std::atomic<bool> *>(flag) = true; }, &main_work_ran);
    ASSERT_EQ(write(writer.get(), "x", 1), 1);
    EXPECT_EQ(os_run_loop_run(loop.get()), 0);
    EXPECT_EQ(watch.reads, 1);
    EXPECT_FALSE(main_work_ran);
    // The main loop serves it later.
    os_queue_async(os_queue_main(), stop_main, nullptr);
    os_run_loop_run(os_run_loop_main());
    EXPECT_TRUE(main_work_ran);
}

TEST(PrivateRunLoop, DispatchesASourceWhoseDeadlineHasPassed)
{
    os_run_loop_ptr loop(os_run_loop_create());
    ASSERT_NE(loop, nullptr);
    struct deadline_watch {
        os_run_loop *loop;
        // Starts at -1 so that 0 afterwards shows the handler did run and got no descriptor
        // events.
        short revents = -1;
    } watch{loop.get()};
    const os_run_loop_source source{
        &watch,
        [](void *, short *, uint64_t *deadline_us) {
            *deadline_us = 0;
            return -1;
        },
        [](void *context, short revents) {
            auto *w = static_cast<deadline_watch *>(context);
            w->revents = revents;
            os_run_loop_stop(w->loop);
        },
    };
    const int id = os_run_loop_add_source(loop.get(), source);
    ASSERT_GE(id, 0);
    EXPECT_EQ(os_run_loop_run(loop.get()), 0);
    EXPECT_EQ(watch.revents, 0);
    os_run_loop_remove_source(loop.get(), id);
}

TEST(ContinuousClock, UptimeIsBootTimeInMilliseconds)
{
    EXPECT_EQ(os_continuous_timebase().numerator, 1u);
    EXPECT_EQ(os_continuous_timebase().denominator, 1u);
    timespec before{};
    clock_gettime(CLOCK_BOOTTIME, &before);
    const uint64_t uptime = get_uptime_ms();
    timespec after{};
    clock_gettime(CLOCK_BOOTTIME, &after);
    // Bracketed by two CLOCK_BOOTTIME readings turned into milliseconds; for instance 12 s and
    // 345678901 ns give 12345.
    EXPECT_GE(uptime, static_cast<uint64_t>(before.tv_sec) * 1000u + before.tv_nsec / 1000000);
    EXPECT_LE(uptime, static_cast<uint64_t>(after.tv_sec) * 1000u + after.tv_nsec / 1000000);
}

} // namespace
