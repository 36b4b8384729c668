/*
 * Reads CLOCK_BOOTTIME as nanosecond ticks and turns them into milliseconds through a timebase
 * that is reduced once and cached.
 */
#include "os/clock.h"

#include <cstring>
#include <ctime>
#include <numeric>

namespace {

struct uptime_state {
    uint32_t numerator;
    uint32_t denominator; // 0 until the first call
};

constinit uptime_state uptime{};

} // namespace

uint64_t os_continuous_ticks()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

os_timebase os_continuous_timebase() { return {1, 1}; }

uint64_t get_uptime_ms()
{
    if (uptime.denominator == 0) {
        const os_timebase base = os_continuous_timebase();
        const uint32_t divisor = std::gcd(base.numerator, base.denominator);
        uptime.numerator = base.numerator / divisor;
        // With the 1/1 timebase, the gcd is 1, so the numerator stays 1 and the denominator
        // becomes 1000000, turning nanoseconds into milliseconds.
        uptime.denominator = base.denominator / divisor * 1000000u;
    }
    return os_continuous_ticks() * uptime.numerator / uptime.denominator;
}

std::string os_calendar_text(time_t when)
{
    char text[64] = {};
    if (ctime_r(&when, text) == nullptr)
        return "";
    // ctime_r ends its text with a newline; cutting at the first one drops it.
    text[std::strcspn(text, "\n")] = '\0';
    return text;
}
