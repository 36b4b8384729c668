#pragma once
// Fixed waits: the chip families' pauses (through their services tables, so
// that tests skip them), msleep, and the line-level code (control lines,
// autobaud).
#include <cstdint>

// Sleeps the whole time, resuming after signals.
void os_sleep_microseconds(uint64_t microseconds);
// The same in milliseconds, computed in 64 bits: every 32-bit count is exact.
void os_sleep_milliseconds(uint32_t milliseconds);
