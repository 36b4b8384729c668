#pragma once
// Work queues: the main queue (served by the main run loop on the main
// thread), the default-priority global queue (concurrent, on threads of its
// own) and serial queues (one thread each, first in first out).
#include <memory>

using os_work = void (*)(void *context);

struct os_queue;

os_queue *os_queue_main();
os_queue *os_queue_global();

// A serial queue with its own thread; null when no thread can be had.
os_queue *os_queue_create_serial(const char *label);
// Runs what is queued, then ends the queue's thread. Work already queued
// still runs; when called from the queue's own work the thread ends after it.
void os_queue_release(os_queue *queue);
const char *os_queue_label(const os_queue *queue);

// Queues work; 0, or -1 when the queue cannot take it (released, or no
// memory). Work runs in the order queued on the main and serial queues.
int os_queue_async(os_queue *queue, os_work work, void *context);

// For the main run loop: runs the work queued on the main queue before the
// call and returns how much it ran.
unsigned os_queue_serve_main();

struct os_queue_releaser {
    void operator()(os_queue *queue) const { os_queue_release(queue); }
};
using os_queue_ptr = std::unique_ptr<os_queue, os_queue_releaser>;
