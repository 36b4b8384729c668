/*
 * Sends a whole byte span on a socket, retrying after interruptions and waiting up to a second for
 * room whenever the socket would block.
 */
#include "socket_send.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

bool sim_send_all(int fd, std::span<const uint8_t> bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE; an error or a
        // zero-byte send returns false.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0)
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
