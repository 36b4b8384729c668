/*
 * Runs a poll loop over an eventfd and the registered sources. Each pass of os_run_loop_run serves
 * the main queue when this is the main loop, drops removed sources, and asks every source's
 * prepare for a descriptor and deadline. It then polls with the nearest deadline as the timeout
 * and dispatches each source that is ready or overdue. Other threads reach the loop only through
 * the atomic stopped flag and a write to the eventfd, which ends the poll.
 */
#include "os/run_loop.h"

#include "os/queue.h"
#include "os/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <mutex>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <vector>

namespace {

struct source_slot {
    os_run_loop_source source;
    int id;
    bool active;
};

} // namespace

struct os_run_loop {
    bool is_main;
    os_unique_fd wake;
    // Set from any thread by os_run_loop_stop; the loop reads it between passes and between
    // dispatches.
    std::atomic<bool> stopped{false};
    std::vector<source_slot> sources;
    int next_id = 0;
};

namespace {

struct run_loop_state {
    std::once_flag once;
    os_run_loop *main;
};

constinit run_loop_state loops{};

os_run_loop *run_loop_new(bool is_main)
{
    // Non-blocking, so drain_wake can read until empty and os_run_loop_wake never blocks on a full
    // counter.
    os_unique_fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake)
        return nullptr;
    auto *loop = new (std::nothrow) os_run_loop{is_main, std::move(wake)};
    return loop;
}

uint64_t monotonic_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

void drain_wake(os_run_loop *loop)
{
    uint64_t count = 0;
    while (read(loop->wake.get(), &count, sizeof count) > 0) {
    }
}

} // namespace

os_run_loop *os_run_loop_main()
{
    std::call_once(loops.once, [] { loops.main = run_loop_new(true); });
    return loops.main;
}

os_run_loop *os_run_loop_create() { return run_loop_new(false); }

void os_run_loop_release(os_run_loop *loop)
{
    // The main loop is shared and never freed.
    if (loop != nullptr && !loop->is_main)
        delete loop;
}

int os_run_loop_add_source(os_run_loop *loop, const os_run_loop_source &source)
{
    if (loop == nullptr || source.prepare == nullptr || source.dispatch == nullptr)
        return -1;
    try {
        loop->sources.push_back({source, loop->next_id, true});
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return loop->next_id++;
}

// Only marks the slot inactive; it is erased at the top of the next pass, so a dispatch can remove
// sources while the loop walks the vector.
void os_run_loop_remove_source(os_run_loop *loop, int id)
{
    if (loop == nullptr)
        return;
    for (source_slot &slot : loop->sources) {
        if (slot.id == id)
            slot.active = false;
    }
}

void os_run_loop_stop(os_run_loop *loop)
{
    if (loop == nullptr)
        return;
    loop->stopped.store(true);
    os_run_loop_wake(loop);
}

void os_run_loop_wake(os_run_loop *loop)
{
    if (loop == nullptr)
        return;
    const uint64_t one = 1;
    ssize_t written = write(loop->wake.get(), &one, sizeof one);
    (void)written; // a full counter wakes the loop just as well
}

int os_run_loop_run(os_run_loop *loop)
{
    if (loop == nullptr)
        return -1;
    // Cleared on entry, so a stop requested before run starts does not end this run.
    loop->stopped.store(false);
    std::vector<pollfd> polled;
    std::vector<size_t> owners; // index into sources for polled[1..]
    while (!loop->stopped.load()) {
        if (loop->is_main)
            os_queue_serve_main();
        if (loop->stopped.load())
            break;

        std::erase_if(loop->sources, [](const source_slot &slot) { return !slot.active; });
        polled.assign(1, pollfd{loop->wake.get(), POLLIN, 0});
        owners.clear();
        uint64_t deadline = UINT64_MAX;
        std::vector<uint64_t> deadlines(loop->sources.size(), UINT64_MAX);
        for (size_t i = 0; i < loop->sources.size(); ++i) {
            const os_run_loop_source &source = loop->sources[i].source;
            short events = 0;
            const int fd = source.prepare(source.context, &events, &deadlines[i]);
            if (fd >= 0) {
                polled.push_back(pollfd{fd, events, 0});
                owners.push_back(i);
            }
            if (deadlines[i] < deadline)
                deadline = deadlines[i];
        }
        int timeout_ms = -1;
        if (deadline != UINT64_MAX) {
            const uint64_t now = monotonic_us();
            const uint64_t wait_us = deadline > now ? deadline - now : 0;
            // Rounded up so poll never returns before the deadline: 1500 microseconds left gives 2
            // ms; waits of INT_MAX ms or more are clamped to INT_MAX.
            timeout_ms = wait_us / 1000u >= INT_MAX ? INT_MAX : static_cast<int>((wait_us + 999u) / 1000u);
        }
        if (poll(polled.data(), polled.size(), timeout_ms) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // Emptying the eventfd keeps it from reporting ready on every later poll.
        if (polled[0].revents != 0)
            drain_wake(loop);

        // Dispatch by id: a dispatch may add or remove sources.
        std::vector<std::pair<int, short>> due;
        const uint64_t now = monotonic_us();
        for (size_t i = 0; i < loop->sources.size(); ++i) {
            short revents = 0;
            // owners maps each polled entry after the first back to a source index; a source whose
            // prepare gave -1 has no entry and keeps revents 0.
            for (size_t k = 0; k < owners.size(); ++k) {
                if (owners[k] == i)
                    revents = polled[k + 1].revents;
            }
            if (revents != 0 || deadlines[i] <= now)
                due.emplace_back(loop->sources[i].id, revents);
        }
        for (const auto &[id, revents] : due) {
            for (size_t i = 0; i < loop->sources.size(); ++i) {
                // A source removed by an earlier dispatch in this pass is skipped; one added
                // during the pass has no entry in due and waits for the next pass.
                if (loop->sources[i].id == id && loop->sources[i].active) {
                    // Copied before the call, since a dispatch that adds a source may reallocate
                    // the vector.
                    const os_run_loop_source source = loop->sources[i].source;
                    source.dispatch(source.context, revents);
                    break;
                }
            }
            if (loop->stopped.load())
                break;
        }
    }
    return 0;
}
