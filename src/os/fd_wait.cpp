/*
 * Polls a descriptor in slices of at most a minute until it is ready or the deadline passes.
 */
#include "os/fd_wait.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>

namespace {

constexpr int POLL_SLICE_MS = 60000;

} // namespace

int os_poll_timeout_ms(os_deadline deadline)
{
    const int left = os_deadline_left_ms(deadline);
    // A negative time left means there is no deadline, so poll is given -1 and waits without
    // limit.
    return left < 0 ? -1 : std::min(left, POLL_SLICE_MS);
}

bool os_wait_ready(int fd, short events, os_deadline deadline)
{
    for (;;) {
        const int wait = os_poll_timeout_ms(deadline);
        if (wait == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, wait);
        // On EINTR the loop runs again and works out the time left afresh.
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return true;
    }
}
