#pragma once
// The one exchange with the chip. One command is in flight at a time, as the
// chip's own flow control gives one command credit: before anything goes
// out, every answer still owed is awaited (hci_owed_answers.h), and every
// answer that comes is matched to its own command. Every chip family and
// every transport goes through it, and every write of theirs is one of its
// transfers, kept to a deadline counted from the send (hci_deadline.h).
//
// Four ways in, over one core:
// - a command and its answer: hci_exchange_command, or its two halves
//   hci_exchange_send and hci_exchange_wait for a caller that does something
//   between (a record, a pause); one outcome says how it ended;
// - a command sent without a wait: hci_exchange_send alone;
// - raw bytes outside any packet: hci_exchange_send_raw;
// - a read of what the chip sends by itself: hci_exchange_listen, then
//   hci_exchange_wait.
// The wrappers below keep each caller's own result convention.
#include "transport/hci_answer.h"
#include "transport/hci_device.h"
#include "transport/hci_events.h"

#include <cstddef>
#include <cstdint>
#include <span>

// The command in flight, from its send to the end of its wait: the one
// record of it.
struct hci_exchange {
    uint16_t opcode = 0;
    bool command = false; // false: raw bytes, or a read of what the chip sends by itself
    hci_answer_form form;
    hci_deadline deadline;
    uint32_t timeout_ms = HCI_ANSWER_TIMEOUT_MS;
};

// A command to send: by its opcode and parameters (send_command), or as a
// whole H4 packet (write_packet, or the binding's write_direct when `direct`;
// the opcode is the packet's).
struct hci_request {
    uint16_t opcode = 0;
    std::span<const uint8_t> params;
    std::span<const uint8_t> packet;
    bool direct = false;
    hci_answer_form form;
    uint32_t timeout_ms = HCI_ANSWER_TIMEOUT_MS;
};

// What a send gives besides 0 and the binding's own results (any result but
// 0 is a failure, the kernel HCI binding's 1 for an oversized packet too):
inline constexpr int HCI_NOT_SENT = -2; // every row of the owed answers is taken: not sent (a record says so)
inline constexpr int HCI_TOO_LONG = -3; // parameters of 256 bytes or more: nothing was sent (said on standard error)

// Sends the command, once every answer still owed came or was given up on.
// 0 when the transport took it; else its failure, with its record: a command
// that was not sent is never waited for. A write that failed but may still
// have reached the chip leaves its answer owed (hci_last_send_may_have_reached).
int hci_exchange_send(hci_exchange &x, const hci_request &request);

// Raw bytes outside any packet (a sync pattern, a vendor's raw sequence)
// with send_bytes: no command, so nothing is owed for them; they go out once
// no answer is owed, as a command does. 0, or the binding's result.
int hci_exchange_send_raw(hci_exchange &x, std::span<const uint8_t> bytes);

// A read of what the chip sends by itself, no command sent: one deadline from now.
hci_exchange hci_exchange_listen();

// How a wait ended.
enum hci_answer {
    HCI_ANSWER_NONE,     // the read failed, or the deadline passed (an error record says so)
    HCI_ANSWER_COMPLETE, // a Command Complete of the opcode that carries its status
    HCI_ANSWER_REFUSED,  // a Command Status of the opcode with a non-zero status
    HCI_ANSWER_CUT,      // a Command Complete cut before its status (only its own, unless the rule asks)
    HCI_ANSWER_FOREIGN,  // a Command Complete of another opcode (only when the rule asks)
    HCI_ANSWER_EVENT,    // the further event of the answer's form, or any event when the rule asks
    HCI_ANSWER_NOT_SENT, // nothing went, so nothing was waited for (hci_exchange_command only)
};

struct hci_wait_rule {
    // A Command Complete of another opcode, or one cut before its opcode,
    // ends the wait (as HCI_ANSWER_FOREIGN or HCI_ANSWER_CUT) instead of
    // being dropped; the command's own answer is then still owed.
    bool foreign_ends = false;
    // Any event that is no late answer ends the wait, as HCI_ANSWER_EVENT
    // (after the command's own answers have been looked for).
    bool any_event_ends = false;
    // Told of every event that is dropped.
    void (*skipped)(const hci_event &event) = nullptr;
};

// What an exchange came to: how its wait ended, the status of the answer
// that ended it (-1 when it carried none), and that event (all zero when
// none came); for a command that did not go, the send's result.
struct hci_outcome {
    hci_answer how = HCI_ANSWER_NONE;
    int status = -1;
    hci_event event;
    int sent = 0;
};

// Reads events until one answers the exchange, by its deadline. Other events,
// a Command Status of status 0 among them, are dropped; so is a late answer
// still owed for another command, with a record naming its opcode. A wait that
// ends without the command's own answer (the deadline passed, a Command
// Complete of another opcode ended it, the deadline cut a packet that was not
// its answer, or a read failed after the command went out) leaves that answer
// owed: it is dropped wherever it comes. An event that came cut is its answer
// only when what came shows it (then the wait ends without it, as at the
// deadline); else it is dropped with a record and the wait reads on. A
// Command Complete of HCI Reset ends every debt while a reset is in flight or
// owed, since the chip has dropped what it held; otherwise it answers nothing
// and is dropped.
hci_outcome hci_exchange_wait(const hci_exchange &x, const hci_wait_rule &rule = {});

// Sends and waits: the one send-and-wait under every wrapper below.
hci_outcome hci_exchange_command(const hci_request &request, const hci_wait_rule &rule = {});

// Whether the event confirms a command of this opcode: a Command Complete of
// one command packet, the opcode and status 0.
bool hci_event_confirms(const hci_event &event, uint16_t opcode);

// What hci_command_status gives when no status came: HCI_NOT_SENT when the
// transport did not take the command, or
inline constexpr int HCI_NO_ANSWER = -1; // no answer by the deadline, one cut before its status, or a refusal

// The Command Complete that confirms a command of the chip families' setters
// and downloads: one command packet, the opcode, status 0. 0; else -1 with
// errno EIO and "EVNT: Empty" when no answer or one cut before its status
// came, EBADMSG and "EVNT: Invalid opcode ..." for another opcode, another
// packet count, a non-zero status or a refusal. Other events are logged and
// skipped.
int hci_exchange_confirm(const hci_exchange &x);

// Sends the command and takes the status of its own Command Complete (the
// answer stays in `answer`): the status, 0 when accepted; HCI_NOT_SENT; or
// HCI_NO_ANSWER, also for an answer cut before its status and for a refusal
// by Command Status. The one "send and take the status" of the chip families.
int hci_command_status(uint16_t opcode, std::span<const uint8_t> params, hci_event &answer,
                       uint32_t timeout_ms = HCI_ANSWER_TIMEOUT_MS);

// Whether the command last sent, whose send failed (HCI_NOT_SENT), may still
// have reached the chip: its write failed after the binding had handed it on,
// and its answer is owed. Asked right after the send; false when it never went.
bool hci_last_send_may_have_reached();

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
// event as it came, and a record of a refusal or a short answer).
bool hci_query(uint16_t opcode, hci_event &event, size_t returned);

// Whether the outcome is the answer its command waited for: the further
// event of its form, or else its own Command Complete (cut or not). When it
// is not, a record says why (a refusal, or an answer cut before its status);
// one whose wait came to nothing has said so already.
bool hci_outcome_wanted(uint16_t opcode, const hci_answer_form &form, const hci_outcome &outcome);

// The chip has dropped whatever it held (a power cycle or a pulse of its
// reset line): no answer is owed any more, and what the host side still
// holds from before (the binding's drop_held) goes with it. `what` names the
// cause in the record written when an answer was owed. A new connection ends
// nothing: the chip keeps its state, and a late answer comes into it.
void hci_owed_answers_end(const char *what);

// Tests of a binding alone: a transfer by the deadline around the test's own
// call of an operation, as the exchange makes one, and what the binding
// reported of it.
void hci_transfer_begin_for_tests(hci_deadline deadline);
hci_transfer_report hci_transfer_end_for_tests();

// How many answers are owed now (tests); and forgetting them (a test's start).
size_t hci_owed_answers();
void hci_owed_answers_forget();
