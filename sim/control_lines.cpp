/*
 * Tracks the three control lines by watching their nodes with inotify. open registers the watches
 * and hands the inotify descriptor to the event loop, which calls drain when events are queued.
 * drain keeps a holder count per line from open and close events and checks it against a /proc
 * scan when a close leaves holders. It calls the change handler only when a line flips between
 * asserted and released. The destructor unregisters the descriptor from the loop before closing
 * it.
 */
#include "control_lines.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr const char *line_nodes[SIM_LINE_COUNT] = {"/dev/btpoweroff", "/dev/btreset", "/dev/btwake"};
constexpr const char *line_names[SIM_LINE_COUNT] = {"power-off", "reset", "wake"};

// How many descriptors of any process are open on path now. inotify merges
// identical events that follow each other unread, so a count kept from
// events alone can miss a close when two holders overlap.
int count_holders(const std::string &path)
{
    // Returns -1 when /proc cannot be opened. Processes that exit or deny access during the scan
    // are skipped.
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    int holders = 0;
    while (dirent *process = readdir(proc)) {
        if (process->d_name[0] < '0' || process->d_name[0] > '9')
            continue;
        const std::string fd_dir = std::string("/proc/") + process->d_name + "/fd";
        DIR *fds = opendir(fd_dir.c_str());
        if (fds == nullptr)
            continue;
        while (dirent *fd = readdir(fds)) {
            char target[PATH_MAX];
            const std::string link = fd_dir + "/" + fd->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            // The link target is compared whole with path, so path must be the resolved form that
            // open stores.
            if (n > 0 && static_cast<size_t>(n) == path.size() && path.compare(0, path.size(), target, static_cast<size_t>(n)) == 0)
                ++holders;
        }
        closedir(fds);
    }
    closedir(proc);
    return holders;
}

} // namespace

const char *sim_line_name(sim_line line)
{
    return line_names[line];
}

sim_control_lines::~sim_control_lines()
{
    if (fd_ >= 0) {
        // Unwatching first keeps the loop from polling a closed descriptor. After a failed open,
        // loop_ is still null and only the descriptor is closed.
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
        char resolved[PATH_MAX];
        // Resolved paths match the targets that /proc fd links show; if realpath fails, the joined
        // path is kept.
        paths_[line] = realpath(path.c_str(), resolved) != nullptr ? resolved : path;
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
        // The descriptor is nonblocking, so the first empty or failed read means the queue is
        // drained.
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0)
            return;
        // Events vary in length, a header plus len name bytes; memcpy avoids reading the header at
        // an unaligned offset.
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
                // A close with no counted holder, such as one for a descriptor opened before the
                // watch, is ignored so the count never goes negative.
                if ((event.mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && holders_[line] > 0) {
                    --holders_[line];
                    if (holders_[line] > 0) {
                        // The scan only lowers the count, catching closes lost when inotify merged
                        // events. A failed scan returns -1 and leaves the count as it is.
                        const int truth = count_holders(paths_[line]);
                        if (truth >= 0 && truth < holders_[line])
                            holders_[line] = truth;
                    }
                }
                const bool now = holders_[line] > 0;
                if (was != now && on_change_)
                    on_change_(static_cast<sim_line>(line), now);
            }
        }
    }
}
