/*
 * Loops over read and write until a buffer is moved whole, resuming after EINTR and polling
 * through EAGAIN, and stops at a deadline when one is set. The read-all and write-all calls report
 * the count they moved through an optional out parameter, even when they fail.
 */
#include "os/fd_io.h"

#include "os/fd_wait.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

ssize_t os_read_some(int fd, void *data, size_t length)
{
    ssize_t got;
    do {
        got = ::read(fd, data, length);
    } while (got < 0 && errno == EINTR);
    return got;
}

ssize_t os_read_all(int fd, void *data, size_t length, os_deadline deadline, size_t *got)
{
    auto *at = static_cast<uint8_t *>(data);
    size_t done = 0;
    auto finish = [&](ssize_t result) {
        if (got != nullptr)
            *got = done;
        return result;
    };
    while (done < length) {
        // A blocking read without a deadline needs no poll before it.
        if (deadline.at_ns != 0 && !os_wait_ready(fd, POLLIN, deadline))
            return finish(-1);
        const ssize_t n = ::read(fd, at + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        // Without a deadline, os_wait_ready blocks until the descriptor is ready. With a deadline,
        // it can fail with ETIMEDOUT, which ends the call.
        if (errno == EAGAIN && os_wait_ready(fd, POLLIN, deadline))
            continue;
        return finish(-1);
    }
    return finish(static_cast<ssize_t>(done));
}

ssize_t os_write_some(int fd, const void *data, size_t length)
{
    ssize_t put;
    do {
        put = ::write(fd, data, length);
    } while (put < 0 && errno == EINTR);
    return put;
}

bool os_write_all(int fd, const void *data, size_t length, os_deadline deadline, size_t *written)
{
    const auto *at = static_cast<const uint8_t *>(data);
    size_t done = 0;
    auto finish = [&](bool ok) {
        if (written != nullptr)
            *written = done;
        return ok;
    };
    while (done < length) {
        // The poll runs before every write, so a peer that stops reading ends the call at the
        // deadline.
        if (deadline.at_ns != 0 && !os_wait_ready(fd, POLLOUT, deadline))
            return finish(false);
        const ssize_t put = ::write(fd, at + done, length - done);
        if (put > 0) {
            done += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno == EAGAIN && os_wait_ready(fd, POLLOUT, deadline))
            continue;
        // A write that takes nothing sets no errno, so EIO is set to give the caller a reason.
        if (put == 0)
            errno = EIO;
        return finish(false);
    }
    return finish(true);
}
