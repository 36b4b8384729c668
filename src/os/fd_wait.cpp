#include "os/fd_wait.h"

#include "os/clock.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>

bool os_wait_ready(int fd, short events, uint64_t deadline_ns)
{
    for (;;) {
        int wait = -1;
        if (deadline_ns != 0) {
            const uint64_t now = os_continuous_ticks();
            if (now >= deadline_ns) {
                errno = ETIMEDOUT;
                return false;
            }
            // Rounded up, so that a poll never wakes just short of the deadline.
            wait = static_cast<int>(std::min<uint64_t>((deadline_ns - now + 999999u) / 1000000u, 60000u));
        }
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, wait);
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return true;
    }
}
