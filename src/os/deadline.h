#pragma once
// A moment on the continuous clock (os/clock.h) by which a wait ends.
#include <cstdint>

// at_ns 0 means none: the wait has no end of its own.
struct os_deadline {
    uint64_t at_ns = 0;
};

// `ms` from now.
os_deadline os_deadline_after_ms(uint64_t ms);
// Milliseconds left, rounded up so that a poll never wakes just short of the
// deadline and spins: 0 once it has passed, -1 for none, INT32_MAX at most.
int os_deadline_left_ms(os_deadline deadline);
bool os_deadline_passed(os_deadline deadline);
