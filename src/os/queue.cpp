/*
 * Implements three queue kinds over one struct. The main queue's jobs are run by
 * os_queue_serve_main from the main run loop. The global queue starts detached worker threads on
 * demand, up to 64. Each serial queue is drained in order by one dedicated thread. os_queue_async
 * appends a job under the queue's lock and wakes a waiting thread, or the main run loop for the
 * main queue. The main and global queues are made once, on first use, and never freed. Serial
 * queues are freed through os_queue_release, either after joining their thread or, when released
 * from their own work, by that thread as it ends.
 */
#include "os/queue.h"

#include "os/run_loop.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

namespace {

enum queue_kind { QUEUE_MAIN, QUEUE_GLOBAL, QUEUE_SERIAL };

struct queue_job {
    os_work work;
    void *context;
};

// Enough threads that a timer on the global queue still fires while other
// global work blocks.
constexpr unsigned GLOBAL_THREADS_MAX = 64;

} // namespace

struct os_queue {
    queue_kind kind;
    std::string label;
    std::mutex lock;
    std::condition_variable ready;
    std::deque<queue_job> jobs;
    bool closing = false;
    unsigned idle = 0;    // global: threads waiting for work
    unsigned threads = 0; // global: threads started
    std::thread worker;   // serial
    bool detached = false; // serial: released from its own work
};

namespace {

struct queue_state {
    std::once_flag once;
    os_queue *main;
    os_queue *global;
};

constinit queue_state queues{};

void queues_init()
{
    std::call_once(queues.once, [] {
        queues.main = new os_queue{QUEUE_MAIN, "com.orvex.main-queue"};
        queues.global = new os_queue{QUEUE_GLOBAL, "com.orvex.global-queue.default"};
    });
}

void global_worker(os_queue *queue)
{
    std::unique_lock hold(queue->lock);
    for (;;) {
        // idle counts this thread while it waits, so os_queue_async starts a new thread only when
        // none is waiting.
        ++queue->idle;
        queue->ready.wait(hold, [queue] { return !queue->jobs.empty(); });
        --queue->idle;
        const queue_job job = queue->jobs.front();
        queue->jobs.pop_front();
        // The lock is dropped while the job runs, so other threads can queue and take work
        // meanwhile.
        hold.unlock();
        job.work(job.context);
        hold.lock();
    }
}

void serial_worker(os_queue *queue)
{
    std::unique_lock hold(queue->lock);
    for (;;) {
        queue->ready.wait(hold, [queue] { return !queue->jobs.empty() || queue->closing; });
        // Reached only with closing set, and only once nothing is left, so queued work drains
        // before the thread ends.
        if (queue->jobs.empty())
            break;
        const queue_job job = queue->jobs.front();
        queue->jobs.pop_front();
        hold.unlock();
        job.work(job.context);
        hold.lock();
    }
    // Released from its own work: nobody joins this thread, so it frees the queue.
    if (queue->detached) {
        hold.unlock();
        delete queue;
    }
}

} // namespace

os_queue *os_queue_main()
{
    queues_init();
    return queues.main;
}

os_queue *os_queue_global()
{
    queues_init();
    return queues.global;
}

os_queue *os_queue_create_serial(const char *label)
{
    auto *queue = new (std::nothrow) os_queue{QUEUE_SERIAL, label != nullptr ? label : ""};
    if (queue == nullptr)
        return nullptr;
    try {
        queue->worker = std::thread(serial_worker, queue);
    } catch (const std::system_error &) {
        delete queue;
        return nullptr;
    }
    return queue;
}

void os_queue_release(os_queue *queue)
{
    if (queue == nullptr || queue->kind != QUEUE_SERIAL)
        return;
    std::thread worker;
    {
        std::lock_guard hold(queue->lock);
        queue->closing = true;
        // Released from inside its own job: joining would wait on itself, so the thread is
        // detached and the worker frees the queue when it leaves.
        if (queue->worker.get_id() == std::this_thread::get_id()) {
            queue->worker.detach();
            queue->detached = true;
        } else {
            worker = std::move(queue->worker);
        }
        queue->ready.notify_all();
    }
    if (worker.joinable()) {
        worker.join();
        delete queue;
    }
}

const char *os_queue_label(const os_queue *queue) { return queue->label.c_str(); }

int os_queue_async(os_queue *queue, os_work work, void *context)
{
    if (queue == nullptr || work == nullptr)
        return -1;
    {
        std::lock_guard hold(queue->lock);
        if (queue->closing)
            return -1;
        try {
            queue->jobs.push_back({work, context});
            // A thread is started only when no worker is idle and fewer than 64 exist; past that,
            // jobs wait for a busy thread to free up.
            if (queue->kind == QUEUE_GLOBAL && queue->idle == 0 && queue->threads < GLOBAL_THREADS_MAX) {
                std::thread(global_worker, queue).detach();
                ++queue->threads;
            }
        } catch (const std::exception &) {
            // Without a thread of its own the job still runs once a busy one frees.
            if (queue->threads == 0) {
                queue->jobs.pop_back();
                return -1;
            }
        }
        queue->ready.notify_one();
    }
    if (queue->kind == QUEUE_MAIN)
        os_run_loop_wake(os_run_loop_main());
    return 0;
}

unsigned os_queue_serve_main()
{
    os_queue *queue = os_queue_main();
    std::unique_lock hold(queue->lock);
    // Only the jobs present at the start run; work queued by a job waits for the next pass, so the
    // loop polls its sources in between.
    size_t count = queue->jobs.size();
    unsigned ran = 0;
    while (count-- > 0 && !queue->jobs.empty()) {
        const queue_job job = queue->jobs.front();
        queue->jobs.pop_front();
        hold.unlock();
        job.work(job.context);
        ++ran;
        hold.lock();
    }
    return ran;
}
