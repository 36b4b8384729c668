#pragma once
// Poll-based run loops. The main run loop runs on the main thread and also
// serves the main queue; a private loop serves only its own sources, so a
// wait inside a command never runs queued service work.
#include <cstdint>
#include <memory>

// A descriptor watched by a loop. prepare is asked before every wait for the
// descriptor (or -1 for none this time), the poll events and a deadline in
// CLOCK_MONOTONIC microseconds (UINT64_MAX for none); dispatch runs when the
// descriptor is ready (revents) or the deadline has passed (revents 0).
struct os_run_loop_source {
    void *context;
    int (*prepare)(void *context, short *events, uint64_t *deadline_us);
    void (*dispatch)(void *context, short revents);
};

struct os_run_loop;

os_run_loop *os_run_loop_main();
os_run_loop *os_run_loop_create(); // null when no wake descriptor can be had
void os_run_loop_release(os_run_loop *loop);

// Sources are added and removed on the loop's own thread (a dispatch may
// remove any source, itself too). The id is >= 0, or -1 on failure.
int os_run_loop_add_source(os_run_loop *loop, const os_run_loop_source &source);
void os_run_loop_remove_source(os_run_loop *loop, int id);

// Runs until stopped: 0, or -1 when the wait itself fails.
int os_run_loop_run(os_run_loop *loop);
// From any thread: the loop returns after its current dispatch.
void os_run_loop_stop(os_run_loop *loop);
// From any thread: the loop looks at its sources and queue again.
void os_run_loop_wake(os_run_loop *loop);

struct os_run_loop_releaser {
    void operator()(os_run_loop *loop) const { os_run_loop_release(loop); }
};
using os_run_loop_ptr = std::unique_ptr<os_run_loop, os_run_loop_releaser>;
