#pragma once
// The chunks of a calibration download that the chip did not confirm: no
// answer came, or it refused them. The download goes on after each, and its
// result stays 0, as the boot sequences rely on; at its end it says which
// chunks failed, in place of saying that it finished.
#include <string>

struct calibration_failures {
    std::string chunks; // "2, 5"
    unsigned count = 0;
};

void calibration_failure_add(calibration_failures &failures, unsigned chunk);

// "<what>: chunk 2 failed; the calibration may be incomplete" ("chunks 2, 5"
// for more), on standard error and as an error record.
void calibration_failures_report(const calibration_failures &failures, const char *what);
