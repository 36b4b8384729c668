#pragma once
#include <cstdint>

// The power, reset and wake lines. A line is asserted while a descriptor on
// its device node is held; failures are logged, never returned.

void wake_assert();
void wake_release(); // lets go of the wake line if it is held
void reset_assert();
void reset_release();
void chip_power_on();
void chip_power_off();

// Opens the wake node afresh (letting go of a held wake line first), keeps it
// for the given time and closes it; false when the node cannot be opened.
bool wake_pulse(uint64_t sleep_us);
