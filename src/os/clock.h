#pragma once
// The continuous clock: CLOCK_BOOTTIME, which keeps counting while the
// device sleeps. Ticks are nanoseconds; the timebase says so (1/1).
#include <cstdint>
#include <ctime>
#include <string>

struct os_timebase {
    uint32_t numerator;
    uint32_t denominator;
};

uint64_t os_continuous_ticks();
os_timebase os_continuous_timebase();

// Milliseconds of the continuous clock. The timebase is computed at the first
// call and kept; call it from the main thread only.
uint64_t get_uptime_ms();

// A wall-clock time (a file's, say) as calendar text without its line end,
// as ctime gives it; empty when it cannot be given.
std::string os_calendar_text(time_t when);
