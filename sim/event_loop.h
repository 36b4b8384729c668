#pragma once
// The simulator's one poll loop: descriptors with handlers and one-shot
// timers, all served on the simulator thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

using sim_clock = std::chrono::steady_clock;

class sim_event_loop {
public:
    using fd_handler = std::function<void(short revents)>;
    using timer_handler = std::function<void()>;

    sim_event_loop();
    ~sim_event_loop();
    sim_event_loop(const sim_event_loop &) = delete;
    sim_event_loop &operator=(const sim_event_loop &) = delete;

    bool ok() const { return wake_fd_ >= 0; }
    void watch(int fd, short events, fd_handler handler);
    void set_events(int fd, short events);
    void unwatch(int fd);

    uint64_t add_timer(sim_clock::time_point due, timer_handler handler);
    uint64_t add_timer_after(std::chrono::microseconds delay, timer_handler handler);
    void cancel_timer(uint64_t id);

    // Waits for at most max_wait (less when a timer is due) and serves what
    // became ready. before_dispatch runs after the wait, before any handler.
    void run_once(std::chrono::microseconds max_wait, const std::function<void()> &before_dispatch);
    // Makes a waiting run_once return; safe from any thread.
    void wake();

private:
    struct watched {
        int fd;
        short events;
        fd_handler handler;
    };
    struct timer {
        uint64_t id;
        sim_clock::time_point due;
        timer_handler handler;
    };
    int wake_fd_ = -1;
    std::vector<watched> watched_;
    std::vector<timer> timers_;
    uint64_t next_timer_id_ = 1;
};
