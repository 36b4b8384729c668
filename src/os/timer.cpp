/*
 * One-shot timers are run by a single background thread that sleeps on a time-ordered schedule
 * and, at each deadline, queues the handler onto the timer's queue. Each timer's state lives in a
 * shared core held by the caller's handle, the schedule entry and the queued job, so whichever
 * lets go last frees it. The phase field settles the race between firing and cancelling: a
 * compare-and-swap from armed lets only one of timer_job and os_timer_cancel win.
 */
#include "os/timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

using timer_clock = std::chrono::steady_clock;

enum timer_phase : int { TIMER_ARMED, TIMER_STARTED, TIMER_CANCELLED };

} // namespace

// Shared by the owner, the timer thread and the queued job; the last one frees it.
struct os_timer_core {
    os_queue *queue;
    os_work handler;
    void *context;
    uint64_t leeway_ns;
    // Leaves ARMED once: to STARTED when the job runs the handler, or to CANCELLED when the owner
    // cancels first.
    std::atomic<int> phase{TIMER_ARMED};
};

using timer_core_ptr = std::shared_ptr<os_timer_core>;
using timer_schedule = std::multimap<timer_clock::time_point, timer_core_ptr>;

struct os_timer {
    timer_core_ptr core;
    // The schedule key, kept so that cancel can find this timer's entry with equal_range.
    timer_clock::time_point deadline;
};

namespace {

struct timer_service {
    std::mutex lock;
    std::condition_variable changed;
    timer_schedule schedule;
};

struct timer_state {
    std::once_flag once;
    timer_service *service; // null when its thread could not start
};

constinit timer_state timers{};

void timer_job(void *context)
{
    // Takes ownership of the heap copy of the shared pointer made by timer_thread, so that
    // reference is dropped when the job ends, whether the handler runs or not.
    std::unique_ptr<timer_core_ptr> core(static_cast<timer_core_ptr *>(context));
    int armed = TIMER_ARMED;
    if ((*core)->phase.compare_exchange_strong(armed, TIMER_STARTED))
        (*core)->handler((*core)->context);
}

void timer_thread(timer_service *service)
{
    std::unique_lock hold(service->lock);
    for (;;) {
        if (service->schedule.empty()) {
            // Woken by os_timer_oneshot when a new timer becomes the earliest.
            service->changed.wait(hold);
            continue;
        }
        const auto first = service->schedule.begin();
        // A copy: a cancel may erase the entry while this thread waits.
        const timer_clock::time_point deadline = first->first;
        if (timer_clock::now() < deadline) {
            // Wakes early when an earlier timer is added; the loop then reads the first entry
            // again.
            service->changed.wait_until(hold, deadline);
            continue;
        }
        timer_core_ptr core = std::move(first->second);
        service->schedule.erase(first);
        auto *job = new (std::nothrow) timer_core_ptr(core);
        // Queuing fails when the queue has been released or memory runs out; the timer is then
        // retried every 10 ms.
        if (job != nullptr && os_queue_async(core->queue, timer_job, job) != 0) {
            delete job;
            job = nullptr;
        }
        if (job == nullptr) {
            // Could not queue: try again shortly rather than lose the timer.
            service->schedule.emplace(timer_clock::now() + std::chrono::milliseconds(10), std::move(core));
        }
    }
}

timer_service *timer_service_get()
{
    std::call_once(timers.once, [] {
        auto *service = new (std::nothrow) timer_service;
        if (service == nullptr)
            return;
        try {
            // Detached and never stopped. If it cannot start, timers.service stays null and every
            // later os_timer_oneshot returns null, since call_once has completed and does not
            // retry.
            std::thread(timer_thread, service).detach();
        } catch (const std::system_error &) {
            delete service;
            return;
        }
        timers.service = service;
    });
    return timers.service;
}

} // namespace

os_timer *os_timer_oneshot(os_queue *queue, uint64_t delay_ns, uint64_t leeway_ns, os_work handler, void *context)
{
    timer_service *service = timer_service_get();
    if (service == nullptr || queue == nullptr || handler == nullptr)
        return nullptr;
    try {
        auto core = std::make_shared<os_timer_core>();
        core->queue = queue;
        core->handler = handler;
        core->context = context;
        core->leeway_ns = leeway_ns;
        auto timer = std::make_unique<os_timer>();
        timer->core = core;
        // Computed before the lock is taken; a delay of 0 is due at once.
        timer->deadline = timer_clock::now() + std::chrono::nanoseconds(delay_ns);
        std::lock_guard hold(service->lock);
        const auto slot = service->schedule.emplace(timer->deadline, std::move(core));
        // Only a new earliest entry needs to wake the thread, which otherwise already waits for an
        // earlier deadline.
        if (slot == service->schedule.begin())
            service->changed.notify_one();
        return timer.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void os_timer_cancel(os_timer *timer)
{
    if (timer == nullptr)
        return;
    int armed = TIMER_ARMED;
    // The exchange fails when the job has already started the handler; the schedule entry is still
    // searched for below.
    timer->core->phase.compare_exchange_strong(armed, TIMER_CANCELLED);
    if (timer_service *service = timers.service; service != nullptr) {
        std::lock_guard hold(service->lock);
        // Still waiting in the schedule: take it out so cancelled timers never pile up.
        auto [at, end] = service->schedule.equal_range(timer->deadline);
        for (; at != end; ++at) {
            if (at->second == timer->core) {
                service->schedule.erase(at);
                break;
            }
        }
    }
    // Frees only the handle; a queued job still holds the core and finds it cancelled.
    delete timer;
}
