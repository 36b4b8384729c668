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
    uint32_t timeout_ms = HCI_ANSWER_TIMEOUT_MS;
};

// What hci_command_status gives when no status came.
inline constexpr int HCI_NO_ANSWER = -1; // no answer by the deadline, one cut before its status, or a refusal
inline constexpr int HCI_NOT_SENT = -2;  // the transport did not take the command

// Sends the command (opcode, parameters; fewer than 256 bytes) with
// send_command, or a whole H4 command packet with write_packet. 0 when the
// transport took it; else the binding's own result, with an error record: a
// command that was not sent is never waited for. Any result but 0 is a
// failure (the kernel HCI binding's 1 for an oversized packet too). A write
// that failed but may still have reached the chip leaves its answer owed.
int hci_exchange_send(hci_exchange &x, uint16_t opcode, std::span<const uint8_t> params,
                      uint32_t timeout_ms = HCI_ANSWER_TIMEOUT_MS);
int hci_exchange_send_packet(hci_exchange &x, std::span<const uint8_t> packet);
// Starts the clock of a command that the caller writes itself (the UART's
// direct writes), just before it writes. Every exchange starts here, and
// first brings the line back in step: a UART stream cut at a deadline is
// drained, and a late answer still owed for this opcode is waited for (until
// it comes, or one deadline after it was owed), so that neither answer can be
// taken for the other.
hci_exchange hci_exchange_begin(uint16_t opcode, uint32_t timeout_ms = HCI_ANSWER_TIMEOUT_MS);
// The command's write failed but may have reached the chip (a direct write
// that stopped part-way at its deadline): its answer is owed.
void hci_exchange_abandon(const hci_exchange &x);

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
// a Command Status of status 0 among them, are dropped; so is a late answer
// still owed for another command, with a record naming its opcode. A wait that
// ends without the command's own answer (the deadline passed, or a Command
// Complete of another opcode ended it) leaves that answer owed: it is dropped
// wherever it comes, until one deadline later. A Command Complete of HCI Reset
// ends every debt, since the chip has dropped what it held.
hci_answer hci_exchange_wait(const hci_exchange &x, hci_event &event, const hci_wait_rule &rule = {});

// Whether the event confirms a command of this opcode: a Command Complete of
// one command packet, the opcode and status 0.
bool hci_event_confirms(const hci_event &event, uint16_t opcode);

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

// Sends the command and takes the status of its own Command Complete (the
// answer stays in `answer`): the status, 0 when accepted; HCI_NOT_SENT; or
// HCI_NO_ANSWER, also for an answer cut before its status and for a refusal
// by Command Status. The one "send and take the status" of the chip families.
int hci_command_status(uint16_t opcode, std::span<const uint8_t> params, hci_event &answer,
                       uint32_t timeout_ms = HCI_ANSWER_TIMEOUT_MS);

// hci_send_command_wait with HCI_OP_VENDOR and the vendor event.
int hci_send_vendor_command(const void *params, size_t plen, void *reply, size_t *reply_len);

// Sends a command without parameters and takes its Command Complete, status 0
// and at least `returned` bytes after the status: true, else false (with the
// event as it came, and a record of a refusal or a short answer).
bool hci_query(uint16_t opcode, hci_event &event, size_t returned);

// How many answers are owed now (tests); and forgetting them (a test's start).
size_t hci_owed_answers();
void hci_owed_answers_forget();

// 0, 3 when no transport is open, -1 when the exchange failed or the chip
// gave no complete status-0 answer (nothing is printed or stored then).
int hci_read_local_name(char *name_out, uint8_t *length_out, int print);
int hci_read_local_version(uint16_t *manufacturer, uint8_t *hci_version, uint16_t *hci_revision,
                           uint8_t *lmp_version, uint16_t *lmp_subversion, int print);

// What Read Local Version answers.
struct hci_local_version {
    uint8_t hci_version;
    uint16_t hci_revision;
    uint8_t lmp_version;
    uint16_t manufacturer;
    uint16_t lmp_subversion;
};

// Asks the chip its version (hci_query): true with the version when a whole,
// accepted answer came; false, and nothing filled in, otherwise.
bool hci_query_local_version(hci_local_version &version);
// The LMP subversion by hci_query_local_version, with an "LMP Subversion"
// record; -1 when it could not be read.
int32_t hci_read_lmp_subversion();
