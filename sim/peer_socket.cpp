/*
 * Writes a whole buffer to a non-blocking socket, and appends each read to a buffer up to a bound;
 * both report a gone or failing peer so the caller can close it.
 */
#include "peer_socket.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

bool sim_send_all(int fd, std::span<const uint8_t> bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A full socket gets up to one second per wait to make room.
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

int sim_receive_bounded(int fd, std::vector<uint8_t> &input, size_t most)
{
    uint8_t buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0)
        return n < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    // A read that would pass most keeps none of its bytes: 10 held, 8 read and most 16 gives -1.
    if (input.size() + static_cast<size_t>(n) > most)
        return -1;
    input.insert(input.end(), buffer, buffer + n);
    return 1;
}
