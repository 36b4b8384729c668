#pragma once
// The power-off, reset and wake lines: plain files below dev/ whose opens and
// closes are watched with inotify. A line is asserted while any descriptor
// on its node is open.
#include "event_loop.h"

#include <array>
#include <functional>
#include <string>

enum sim_line { SIM_LINE_POWER_OFF, SIM_LINE_RESET, SIM_LINE_WAKE, SIM_LINE_COUNT };

const char *sim_line_name(sim_line line);

class sim_control_lines {
public:
    using change_handler = std::function<void(sim_line line, bool asserted)>;

    sim_control_lines() = default;
    ~sim_control_lines();
    sim_control_lines(const sim_control_lines &) = delete;
    sim_control_lines &operator=(const sim_control_lines &) = delete;

    // Watches <root>/dev/btpoweroff, btreset, btwake (they must exist).
    bool open(const std::string &root, sim_event_loop &loop, change_handler on_change, std::string &error);
    // Takes every queued open and close now; run before the UART's input so
    // that a line change made before bytes were written is seen first.
    void drain();

    bool asserted(sim_line line) const { return holders_[line] > 0; }
    // Opens seen; inotify merges overlapping ones, so this is a lower bound.
    unsigned opens(sim_line line) const { return opens_[line]; }

private:
    int fd_ = -1;
    sim_event_loop *loop_ = nullptr;
    std::array<int, SIM_LINE_COUNT> watches_{-1, -1, -1};
    std::array<std::string, SIM_LINE_COUNT> paths_;
    std::array<int, SIM_LINE_COUNT> holders_{};
    std::array<unsigned, SIM_LINE_COUNT> opens_{};
    change_handler on_change_;
};
