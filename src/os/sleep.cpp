/*
 * Blocks for a fixed time with nanosleep, which writes back the time remaining, so each restart
 * after EINTR sleeps only what is left.
 */
#include "os/sleep.h"

#include <cerrno>
#include <ctime>

void os_sleep_microseconds(uint64_t microseconds)
{
    if (microseconds == 0)
        return;
    timespec left{static_cast<time_t>(microseconds / 1000000u), static_cast<long>((microseconds % 1000000u) * 1000u)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void os_sleep_milliseconds(uint32_t milliseconds) { os_sleep_microseconds(static_cast<uint64_t>(milliseconds) * 1000u); }
