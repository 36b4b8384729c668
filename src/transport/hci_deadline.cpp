/*
 * Hands out deadlines from the os clock. While hci_deadlines_suspend has set the flag, each new
 * deadline is none instead.
 */
#include "transport/hci_deadline.h"

namespace {

struct deadline_state {
    bool suspended;
};
constinit deadline_state deadlines{false};

} // namespace

hci_deadline hci_deadline_after_ms(uint64_t ms)
{
    // Deadlines made before the suspension keep their value; only new ones come out as none.
    if (deadlines.suspended)
        return {};
    return os_deadline_after_ms(ms);
}

hci_deadline hci_deadline_from_now() { return hci_deadline_after_ms(HCI_ANSWER_TIMEOUT_MS); }

void hci_deadlines_suspend(bool suspended) { deadlines.suspended = suspended; }
