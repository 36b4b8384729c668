#include "transport/hci_deadline.h"

#include "os/clock.h"

namespace {

struct deadline_state {
    hci_deadline read;
    bool suspended;
};
constinit deadline_state deadlines{{}, false};

constexpr uint64_t NS_PER_MS = 1000000u;

} // namespace

hci_deadline hci_deadline_from_now()
{
    if (deadlines.suspended)
        return {};
    return {os_continuous_ticks() + static_cast<uint64_t>(HCI_ANSWER_TIMEOUT_MS) * NS_PER_MS};
}

int hci_deadline_left_ms(hci_deadline deadline)
{
    if (deadline.at_ns == 0)
        return -1;
    const uint64_t now = os_continuous_ticks();
    if (now >= deadline.at_ns)
        return 0;
    // Rounded up, so a poll never wakes just short of the deadline and spins.
    return static_cast<int>((deadline.at_ns - now + NS_PER_MS - 1) / NS_PER_MS);
}

bool hci_deadline_passed(hci_deadline deadline)
{
    return deadline.at_ns != 0 && os_continuous_ticks() >= deadline.at_ns;
}

hci_deadline hci_read_deadline() { return deadlines.read; }

void hci_read_deadline_set(hci_deadline deadline) { deadlines.read = deadline; }

void hci_deadlines_suspend(bool suspended) { deadlines.suspended = suspended; }
