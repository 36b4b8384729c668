/*
 * Collects failed chunk numbers into one comma-separated text with a count, then reports them in a
 * single message on standard error and as an error record.
 */
#include "chips/calibration_failures.h"

#include "os/log.h"

#include <cstdio>

void calibration_failure_add(calibration_failures &failures, unsigned chunk)
{
    // The count before its increment picks the separator, so only the first chunk has no comma
    // before it.
    if (failures.count++ != 0)
        failures.chunks += ", ";
    failures.chunks += std::to_string(chunk);
}

void calibration_failures_report(const calibration_failures &failures, const char *what)
{
    const char *noun = failures.count == 1 ? "chunk" : "chunks";
    std::fprintf(stderr, "%s: %s %s failed; the calibration may be incomplete\n", what, noun, failures.chunks.c_str());
    os_log(strelkit_log, OS_LOG_ERROR, "%s: %s %s failed; the calibration may be incomplete", what, noun,
           failures.chunks.c_str());
}
