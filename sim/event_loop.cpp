/*
 * Runs a single-threaded poll loop in which watched descriptors call their handlers with revents,
 * one-shot timers fire once they are due, and an eventfd lets another thread cut the wait short.
 * Each run_once shortens its wait to the nearest timer, polls the wake descriptor together with
 * every watched one, runs before_dispatch, drains the wake counter, calls the handlers of ready
 * descriptors, and then fires due timers earliest first. Handlers may watch, unwatch, add or
 * cancel during dispatch, so each descriptor is looked up again and each handler is copied or
 * moved out before it runs.
 */
#include "event_loop.h"

#include <algorithm>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// EFD_NONBLOCK lets the drain loop in run_once stop once the counter is empty instead of blocking;
// if eventfd fails, wake_fd_ is -1 and ok() is false.
sim_event_loop::sim_event_loop() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

sim_event_loop::~sim_event_loop()
{
    if (wake_fd_ >= 0)
        close(wake_fd_);
}

void sim_event_loop::watch(int fd, short events, fd_handler handler)
{
    // Removing first keeps at most one entry per descriptor, so watching again replaces the events
    // and the handler.
    unwatch(fd);
    watched_.push_back({fd, events, std::move(handler)});
}

void sim_event_loop::set_events(int fd, short events)
{
    for (auto &w : watched_)
        if (w.fd == fd)
            w.events = events;
}

void sim_event_loop::unwatch(int fd)
{
    std::erase_if(watched_, [fd](const watched &w) { return w.fd == fd; });
}

uint64_t sim_event_loop::add_timer(sim_clock::time_point due, timer_handler handler)
{
    // Ids start at 1 and only grow, so cancelling an id that already fired or was cancelled
    // removes nothing.
    const uint64_t id = next_timer_id_++;
    timers_.push_back({id, due, std::move(handler)});
    return id;
}

uint64_t sim_event_loop::add_timer_after(std::chrono::microseconds delay, timer_handler handler)
{
    return add_timer(sim_clock::now() + delay, std::move(handler));
}

void sim_event_loop::cancel_timer(uint64_t id)
{
    std::erase_if(timers_, [id](const timer &t) { return t.id == id; });
}

void sim_event_loop::wake()
{
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
        // the counter is saturated: a wake-up is already pending
    }
}

void sim_event_loop::run_once(std::chrono::microseconds max_wait, const std::function<void()> &before_dispatch)
{
    auto now = sim_clock::now();
    auto wait = max_wait;
    // For example, a max_wait of 100 ms with a timer due in 30 ms waits 30 ms; an overdue timer
    // gives a negative wait, which is clamped to 0 below.
    for (const auto &t : timers_)
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::microseconds>(t.due - now));
    if (wait.count() < 0)
        wait = std::chrono::microseconds(0);

    std::vector<pollfd> fds;
    fds.push_back({wake_fd_, POLLIN, 0});
    for (const auto &w : watched_)
        fds.push_back({w.fd, w.events, 0});
    // Splits microseconds into seconds and nanoseconds: 1,500,000 µs becomes 1 s and 500,000,000
    // ns.
    const timespec limit{static_cast<time_t>(wait.count() / 1000000), static_cast<long>((wait.count() % 1000000) * 1000)};
    // On a ppoll error such as an interrupt, every revents is cleared so no handler runs, but due
    // timers are still served below.
    if (ppoll(fds.data(), fds.size(), &limit, nullptr) < 0)
        for (auto &p : fds)
            p.revents = 0;

    if (before_dispatch)
        before_dispatch();
    // Reading resets the eventfd counter, so the next ppoll does not return at once for a wake-up
    // that has already been served.
    if (fds[0].revents & POLLIN) {
        uint64_t count;
        while (read(wake_fd_, &count, sizeof count) > 0) {
        }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0)
            continue;
        // A handler may have removed or replaced this descriptor meanwhile.
        auto it = std::find_if(watched_.begin(), watched_.end(), [&](const watched &w) { return w.fd == fds[i].fd; });
        if (it == watched_.end())
            continue;
        // The copy keeps the handler alive if it unwatches its own descriptor, which erases the
        // entry that holds the original.
        auto handler = it->handler;
        handler(fds[i].revents);
    }

    now = sim_clock::now();
    for (;;) {
        // The earliest timer is found again on every pass and erased before it runs, so a handler
        // may add or cancel timers freely; timers it adds run in this pass only if they are due by
        // the time taken just above.
        auto due = std::min_element(timers_.begin(), timers_.end(),
                                    [](const timer &a, const timer &b) { return a.due < b.due; });
        if (due == timers_.end() || due->due > now)
            break;
        auto handler = std::move(due->handler);
        timers_.erase(due);
        handler();
    }
}
