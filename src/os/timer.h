#pragma once
// One-shot timers: the handler runs once on the given queue, no sooner than
// the delay after arming and, load permitting, within the leeway after that.
#include "os/queue.h"

#include <cstdint>
#include <memory>

struct os_timer;

// Null when the timer cannot be made.
os_timer *os_timer_oneshot(os_queue *queue, uint64_t delay_ns, uint64_t leeway_ns, os_work handler,
                           void *context);
// Cancels and releases the timer: once this returns the handler will not
// start (one that has already started runs on).
void os_timer_cancel(os_timer *timer);

struct os_timer_canceller {
    void operator()(os_timer *timer) const { os_timer_cancel(timer); }
};
using os_timer_ptr = std::unique_ptr<os_timer, os_timer_canceller>;
