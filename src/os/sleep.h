#pragma once
// Fixed waits of the line-level code (control lines, autobaud).
#include <cstdint>

// Sleeps the whole time, resuming after signals.
void os_sleep_microseconds(uint64_t microseconds);
