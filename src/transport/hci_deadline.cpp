#include "transport/hci_deadline.h"

#include "os/clock.h"

namespace {

struct deadline_state {
    hci_deadline io;
    bool cut;
    bool may_have_reached;
    bool suspended;
};
constinit deadline_state deadlines{{}, false, false, false};

constexpr uint64_t NS_PER_MS = 1000000u;

} // namespace

hci_deadline hci_deadline_after_ms(uint64_t ms)
{
    if (deadlines.suspended)
        return {};
    return {os_continuous_ticks() + ms * NS_PER_MS};
}

hci_deadline hci_deadline_from_now() { return hci_deadline_after_ms(HCI_ANSWER_TIMEOUT_MS); }

int hci_deadline_left_ms(hci_deadline deadline)
{
    if (deadline.at_ns == 0)
        return -1;
    const uint64_t now = os_continuous_ticks();
    if (now >= deadline.at_ns)
        return 0;
    // Rounded up, so a poll never wakes just short of the deadline and spins.
    const uint64_t left = (deadline.at_ns - now + NS_PER_MS - 1) / NS_PER_MS;
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

bool hci_deadline_passed(hci_deadline deadline)
{
    return deadline.at_ns != 0 && os_continuous_ticks() >= deadline.at_ns;
}

hci_deadline hci_io_deadline() { return deadlines.io; }

void hci_io_begin(hci_deadline deadline)
{
    deadlines.io = deadline;
    deadlines.cut = false;
    deadlines.may_have_reached = false;
}

void hci_io_end() { deadlines.io = {}; }

void hci_io_note_cut() { deadlines.cut = true; }

bool hci_io_was_cut() { return deadlines.cut; }

void hci_io_note_may_have_reached() { deadlines.may_have_reached = true; }

bool hci_io_may_have_reached() { return deadlines.may_have_reached; }

void hci_deadlines_suspend(bool suspended) { deadlines.suspended = suspended; }
