#pragma once
// How long the tool waits for the chip. Every wait for an answer ends
// HCI_ANSWER_TIMEOUT_MS after its command was sent, however many events or
// bytes of noise arrive meanwhile; the bindings keep the read in progress to
// that deadline, so a silent chip can no longer hold a command for ever.
#include <cstdint>

// Far beyond any good answer: the kernel's own Bluetooth drivers allow 2 s for
// a command and 10 s during initialisation, the slowest they expect.
inline constexpr uint32_t HCI_ANSWER_TIMEOUT_MS = 10000;

// A moment on the continuous clock; at_ns 0 means none (the wait has no end of its own).
struct hci_deadline {
    uint64_t at_ns = 0;
};

// HCI_ANSWER_TIMEOUT_MS from now; none while the deadlines stand suspended.
hci_deadline hci_deadline_from_now();
// Milliseconds left (0 once passed) as a poll() time-out, or -1 for none.
int hci_deadline_left_ms(hci_deadline deadline);
bool hci_deadline_passed(hci_deadline deadline);

// The deadline of the read_event call in progress: hci_read_event sets it
// around each call, and every binding keeps to it. None outside a wait.
hci_deadline hci_read_deadline();
void hci_read_deadline_set(hci_deadline deadline);

// While the message service's watchdog is armed it, not a deadline, ends a
// request: deadlines made meanwhile are none.
void hci_deadlines_suspend(bool suspended);
