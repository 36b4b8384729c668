#include "control_lines.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr const char *line_nodes[SIM_LINE_COUNT] = {"/dev/btpoweroff", "/dev/btreset", "/dev/btwake"};
constexpr const char *line_names[SIM_LINE_COUNT] = {"power-off", "reset", "wake"};

} // namespace

const char *sim_line_name(sim_line line)
{
    return line_names[line];
}

sim_control_lines::~sim_control_lines()
{
    if (fd_ >= 0) {
        if (loop_ != nullptr)
            loop_->unwatch(fd_);
        close(fd_);
    }
}

bool sim_control_lines::open(const std::string &root, sim_event_loop &loop, change_handler on_change, std::string &error)
{
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        error = std::string("inotify: ") + strerror(errno);
        return false;
    }
    for (int line = 0; line < SIM_LINE_COUNT; ++line) {
        const std::string path = root + line_nodes[line];
        watches_[line] = inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
        if (watches_[line] < 0) {
            error = "cannot watch " + path + ": " + strerror(errno);
            return false;
        }
    }
    on_change_ = std::move(on_change);
    loop_ = &loop;
    loop.watch(fd_, POLLIN, [this](short) { drain(); });
    return true;
}

void sim_control_lines::drain()
{
    if (fd_ < 0)
        return;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0)
            return;
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            memcpy(&event, buffer + offset, sizeof event);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            for (int line = 0; line < SIM_LINE_COUNT; ++line) {
                if (event.wd != watches_[line])
                    continue;
                const bool was = holders_[line] > 0;
                if (event.mask & IN_OPEN) {
                    ++holders_[line];
                    ++opens_[line];
                }
                if ((event.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && holders_[line] > 0)
                    --holders_[line];
                const bool now = holders_[line] > 0;
                if (was != now && on_change_)
                    on_change_(static_cast<sim_line>(line), now);
            }
        }
    }
}
