#include "transport/hci_deadline.h"

namespace {

struct deadline_state {
    hci_deadline io;
    bool cut;
    bool may_have_reached;
    bool suspended;
};
constinit deadline_state deadlines{{}, false, false, false};

} // namespace

hci_deadline hci_deadline_after_ms(uint64_t ms)
{
    if (deadlines.suspended)
        return {};
    return os_deadline_after_ms(ms);
}

hci_deadline hci_deadline_from_now() { return hci_deadline_after_ms(HCI_ANSWER_TIMEOUT_MS); }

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
