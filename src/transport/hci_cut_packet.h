#pragma once
// A packet that a read cut (at the deadline, or a record shorter than its
// own length byte says), as far as it came: what the bindings report, and
// what the exchange reads of it.
#include "transport/hci_events.h"

#include <cstddef>
#include <cstdint>

struct hci_cut_packet {
    uint8_t indicator; // H4_ACL, H4_SCO or H4_EVENT
    uint8_t head[15];  // its first bytes after the indicator, as far as they came
    uint32_t came;     // bytes of it that came, the indicator included
    uint32_t whole;    // its whole length, the indicator included; 0 when its header did not come whole
};

// Takes the next bytes of a packet being read; once its header is whole,
// its whole length is known.
void hci_cut_packet_grow(hci_cut_packet &packet, const uint8_t *data, size_t length);

// A binding that delivers events as records: whether the `came` bytes of an
// event (code, length, parameters; no indicator) are fewer than its own
// length byte says. Such an event is reported cut (hci_transfer_report_add),
// as far as it came, and the binding delivers none of it.
bool hci_cut_packet_report_event(const uint8_t *event, size_t came);

// What came of a cut event, as an event of its own: its first bytes (no
// byte past what came), when it is an event whose code came.
bool hci_cut_packet_event(const hci_cut_packet &packet, hci_event &event);

// For the record: "an ACL packet cut at the deadline (15 of 69 bytes)", with
// `where` after "cut".
void hci_cut_packet_describe(const hci_cut_packet &packet, const char *where, char *text, size_t size);
