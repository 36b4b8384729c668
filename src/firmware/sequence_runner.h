#pragma once
// Runs the built-in start-up sequences of the device's catalogue row.

enum sequence_type { SEQUENCE_BOOT = 1, SEQUENCE_INIT = 2, SEQUENCE_DEEPSLEEP = 3 };

int run_builtin_script(int type);
