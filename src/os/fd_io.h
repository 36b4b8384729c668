#pragma once
// Reading and writing a buffer on a descriptor. Every call resumes after
// EINTR. One rule for all of them: a short count means that the file or
// stream ended, never that a call failed; a read or write that fails fails
// the whole call (-1, errno tells), whatever it moved before. The bytes read
// before such a failure stay in the buffer, uncounted, so a broken file is
// never taken for a short one.
#include "os/deadline.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// What is there: one read of at most `length` bytes. The count, 0 at the
// end, or -1 (EAGAIN too: a descriptor that is not ready is not waited for).
ssize_t os_read_some(int fd, void *data, size_t length);

// Reads until `length` bytes are in or the end comes: the count, or -1.
// With a deadline (none by default) every piece is waited for until
// then, and ETIMEDOUT tells that it passed; a descriptor that is not ready
// (EAGAIN) is waited for in any case. `got`, when given, receives the count
// that came, a failure's too.
ssize_t os_read_all(int fd, void *data, size_t length, os_deadline deadline = {}, size_t *got = nullptr);

// One write of at most `length` bytes: the count taken, or -1.
ssize_t os_write_some(int fd, const void *data, size_t length);

// Writes all `length` bytes: true, or false (errno tells; EIO when a write
// took nothing). A descriptor that is not ready (EAGAIN) is waited for; with a
// deadline (0: none) every piece is waited for until then only (ETIMEDOUT).
// `written`, when given, receives the count that went, a failure's too.
bool os_write_all(int fd, const void *data, size_t length, os_deadline deadline = {}, size_t *written = nullptr);
