#pragma once
// Waiting for a descriptor by a deadline on the continuous clock (os/clock.h).
#include <cstdint>

// Waits until fd is ready for `events` (poll flags) or the deadline passes
// (0: no deadline). True when ready, or when poll itself failed, so that the
// read or write that follows tells what happened; false, with errno
// ETIMEDOUT, once the deadline has passed. Interruptions are waited through.
bool os_wait_ready(int fd, short events, uint64_t deadline_ns);
