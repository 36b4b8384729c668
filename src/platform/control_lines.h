#pragma once
// The power, reset and wake lines.

// Lets go of the wake line if it is held.
void wake_release();
