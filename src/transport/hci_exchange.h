#pragma once
// The one exchange with the chip: a command sent, then its answer awaited by
// one deadline counted from the send (hci_deadline.h). Every chip family and
// every transport goes through it; each caller keeps its own messages and
// result codes.
#include "transport/hci_events.h"

#include <cstddef>
#include <cstdint>
#include <span>

struct hci_exchange {
    uint16_t opcode = 0;
    hci_deadline deadline;
};

// Sends the command (opcode, parameters; fewer than 256 bytes) with
// send_command, or a whole H4 command packet with write_packet. 0 when the
// transport took it; else the binding's own result, with an error record: a
// command that was not sent is never waited for. Any result but 0 is a
// failure (the kernel HCI binding's 1 for an oversized packet too).
int hci_exchange_send(hci_exchange &x, uint16_t opcode, std::span<const uint8_t> params);
int hci_exchange_send_packet(hci_exchange &x, std::span<const uint8_t> packet);
// Starts the clock of a command that the caller writes itself (the UART's
// direct writes), just before it writes.
hci_exchange hci_exchange_begin(uint16_t opcode);

// What ended a wait.
enum hci_answer {
    HCI_ANSWER_NONE,     // the read failed, or the deadline passed (an error record says so)
    HCI_ANSWER_COMPLETE, // a Command Complete of the opcode that carries its status
    HCI_ANSWER_REFUSED,  // a Command Status of the opcode with a non-zero status
    HCI_ANSWER_CUT,      // a Command Complete of the opcode cut before its status
    HCI_ANSWER_FOREIGN,  // a Command Complete of another opcode (only when the rule asks)
    HCI_ANSWER_EVENT,    // the further event that the rule waits for
};

struct hci_wait_rule {
    // An event code that answers the command too (the vendor event 0xFF), 0
    // for none. With one, a Command Complete of the opcode ends the wait only
    // when its status is not 0: the chip then refused the command.
    uint8_t further_event = 0;
    // A Command Complete of another opcode, or one cut before its opcode,
    // ends the wait (as HCI_ANSWER_FOREIGN or HCI_ANSWER_CUT) instead of
    // being dropped.
    bool foreign_ends = false;
    // Told of every event that is dropped.
    void (*skipped)(const hci_event &event) = nullptr;
};

// Reads events until one answers the exchange, by its deadline. Other events,
// a Command Status of status 0 among them, are dropped.
hci_answer hci_exchange_wait(const hci_exchange &x, hci_event &event, const hci_wait_rule &rule = {});

// The Command Complete that confirms a command of the chip families' setters
// and downloads: one command packet, the opcode, status 0. 0; else -1 with
// errno EIO and "EVNT: Empty" when no answer or one cut before its status
// came, EBADMSG and "EVNT: Invalid opcode ..." for another opcode, another
// packet count, a non-zero status or a refusal. Other events are logged and
// skipped.
int hci_exchange_confirm(const hci_exchange &x);

// Sends opcode/params; when reply is not null, waits for the command's
// Command Complete (wait_event 0x0E) or for the event wait_event (the vendor
// event 0xFF), and copies its parameters (reply holds 255 bytes). 0; 1 when
// plen is 256 or more; -1 when the command was not sent, no answer came by
// the deadline, or the chip refused the command while another event was
// awaited.
int hci_send_command_wait(uint16_t opcode, const void *params, size_t plen, void *reply, size_t *reply_len,
                          uint8_t wait_event);

// hci_send_command_wait with HCI_OP_VENDOR and the vendor event.
int hci_send_vendor_command(const void *params, size_t plen, void *reply, size_t *reply_len);

// Sends a command without parameters and takes its Command Complete, status 0
// and at least `returned` bytes after the status: true, else false (with the
// event as it came).
bool hci_query(uint16_t opcode, hci_event &event, size_t returned);

// 0, 3 when no transport is open, -1 when the exchange failed or the chip
// gave no complete status-0 answer (nothing is printed or stored then).
int hci_read_local_name(char *name_out, uint8_t *length_out, int print);
int hci_read_local_version(uint16_t *manufacturer, uint8_t *hci_version, uint16_t *hci_revision,
                           uint8_t *lmp_version, uint16_t *lmp_subversion, int print);
