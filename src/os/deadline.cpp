/*
 * Deadlines are absolute continuous-clock nanoseconds, and at_ns 0 marks none, which both queries
 * check first.
 */
#include "os/deadline.h"

#include "os/clock.h"

namespace {

constexpr uint64_t NS_PER_MS = 1000000u;

} // namespace

os_deadline os_deadline_after_ms(uint64_t ms) { return {os_continuous_ticks() + ms * NS_PER_MS}; }

int os_deadline_left_ms(os_deadline deadline)
{
    if (deadline.at_ns == 0)
        return -1;
    const uint64_t now = os_continuous_ticks();
    if (now >= deadline.at_ns)
        return 0;
    // 1.5 ms left gives (1500000 + 999999) / 1000000 = 2, not 1.
    const uint64_t left = (deadline.at_ns - now + NS_PER_MS - 1) / NS_PER_MS;
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

bool os_deadline_passed(os_deadline deadline)
{
    // A deadline of none never passes.
    return deadline.at_ns != 0 && os_continuous_ticks() >= deadline.at_ns;
}
