#pragma once
// How long the tool waits for the chip. Every wait for an answer ends
// HCI_ANSWER_TIMEOUT_MS after its command was sent, however many events or
// bytes of noise arrive meanwhile; the bindings keep the read or write in
// progress to that deadline (hci_transfer_deadline, hci_device.h), so a
// silent chip, a stalled line or a driver that stops answering can no longer
// hold a command for ever.
#include "os/deadline.h"

#include <cstdint>

// Far beyond any good answer: the kernel's own Bluetooth drivers allow 2 s for
// a command and 10 s during initialisation, the slowest they expect.
inline constexpr uint32_t HCI_ANSWER_TIMEOUT_MS = 10000;

// The RSSI sweep (bcm -R) measures iterations x (stop - start + 1) samples
// before it answers: its deadline is HCI_ANSWER_TIMEOUT_MS and this much per
// sample, fifty times what a chip needs for one measurement.
inline constexpr uint32_t HCI_SWEEP_SAMPLE_US = 1000;

// The os deadline (at_ns 0: none); os_deadline_left_ms and
// os_deadline_passed tell where it stands.
using hci_deadline = os_deadline;

// HCI_ANSWER_TIMEOUT_MS (or `ms`) from now; none while the deadlines stand suspended.
hci_deadline hci_deadline_from_now();
hci_deadline hci_deadline_after_ms(uint64_t ms);

// While the message service's watchdog is armed it, not a deadline, ends a
// request: deadlines made meanwhile are none.
void hci_deadlines_suspend(bool suspended);
