#pragma once
// Waiting for a descriptor by a deadline on the continuous clock (os/deadline.h).
#include "os/deadline.h"

// The time-out of one poll that keeps to the deadline: -1 for none, 0 once
// it has passed, else the milliseconds left (os_deadline_left_ms), a minute
// at most, after which the deadline is looked at again.
int os_poll_timeout_ms(os_deadline deadline);

// Waits until fd is ready for `events` (poll flags) or the deadline passes
// (none: no deadline). True when ready, or when poll itself failed, so that
// the read or write that follows tells what happened; false, with errno
// ETIMEDOUT, once the deadline has passed. Interruptions are waited through.
bool os_wait_ready(int fd, short events, os_deadline deadline);
