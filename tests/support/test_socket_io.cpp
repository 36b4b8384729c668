#include "test_socket_io.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

bool test_wait_readable(int fd, int stop_fd)
{
    pollfd entries[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        int ready = poll(entries, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (entries[1].revents & POLLIN))
            return false;
        if (entries[0].revents)
            return true;
    }
}

bool test_read_exact(int fd, int stop_fd, void *buffer, size_t length)
{
    auto *at = static_cast<uint8_t *>(buffer);
    while (length > 0) {
        if (!test_wait_readable(fd, stop_fd))
            return false;
        ssize_t n = recv(fd, at, length, 0);
        if (n <= 0)
            return false;
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool test_write_exact(int fd, const void *buffer, size_t length)
{
    const auto *at = static_cast<const uint8_t *>(buffer);
    while (length > 0) {
        ssize_t n = send(fd, at, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}
