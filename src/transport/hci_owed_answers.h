#pragma once
// The answers that the chip still owes, as one small value. A command whose
// wait ended without its own answer (the chip was late, a write failed
// after handing the command on, the deadline cut another packet, a read
// failed) owes that answer: the next command waits for it, and once that
// wait has given up it is still dropped wherever it comes, until the chip
// loses its state. The value reads and writes nothing: each operation says
// what happened, and the exchange reads, sends and writes the records.
//
// One row an opcode; a command goes out only while a row is free for its
// own answer (the last one kept for an HCI Reset, which ends them all), so
// no answer is ever forgotten for want of room.
#include "os/deadline.h"
#include "transport/hci_answer.h"

#include <cstddef>
#include <cstdint>

inline constexpr size_t HCI_OWED_ROWS = 64;

struct hci_owed_row {
    uint16_t opcode;
    hci_answer_form form;
    uint16_t count;      // answers of this opcode owed
    os_deadline awaited; // the next command waits for it until then; none once given up
};

struct hci_owed_table {
    hci_owed_row rows[HCI_OWED_ROWS];
    size_t used;
    // A wait for them gave up: commands go out without waiting again, until
    // the chip answers something.
    bool given_up;
};

// Whom an event is read for. While a command is in flight, an answer of its
// own opcode is its own: nothing can tell it from an old one. While none is
// (the wait before a command, a read of what the chip sends by itself),
// every owed answer is an old one.
struct hci_reader {
    bool command;
    uint16_t opcode; // of the command in flight
};
inline constexpr hci_reader HCI_NO_COMMAND{false, 0};
constexpr hci_reader hci_command_in_flight(uint16_t opcode) { return {true, opcode}; }

// Owes one more answer of the opcode; the next command waits for it until
// `awaited`.
void hci_owed_owe(hci_owed_table &owed, uint16_t opcode, const hci_answer_form &form, os_deadline awaited);

// What an event was to the answers owed.
enum hci_owed_verdict {
    HCI_OWED_NOT_OWED,      // no late answer: the reader's own to read
    HCI_OWED_PAID,          // the late answer of `opcode`: dropped, its debt paid
    HCI_OWED_PENDING,       // `opcode`'s late acceptance (a Command Status of status 0, or a Command
                            // Complete of status 0 when an event answers it): dropped, its answer follows
    HCI_OWED_RESET_UNASKED, // an HCI Reset's answer that no reset asked for: dropped, the debts stay
    HCI_OWED_RESET_OWN,     // the answer of the reset in flight, its own: every debt but older resets' ended
    HCI_OWED_RESET_LATE,    // an owed reset's late answer: dropped, every other debt ended
};

struct hci_owed_taking {
    hci_owed_verdict verdict = HCI_OWED_NOT_OWED;
    uint16_t opcode = 0;
    bool cut = false;           // the late answer came cut
    bool accepted = false;      // paid by a Command Complete of status 0: the chip did what was asked
    bool others_ended = false;  // a reset's answer ended debts of other commands
    hci_answer_form form;       // of the row paid
    // Whether the event was dropped as an old one (the reader does not read it).
    bool dropped() const { return verdict != HCI_OWED_NOT_OWED && verdict != HCI_OWED_RESET_OWN; }
};

// Takes an event (whole, or as far as it came) read for `reader`: whether it
// is a late answer still owed, and what that settled.
hci_owed_taking hci_owed_take(hci_owed_table &owed, const hci_event &event, hci_reader reader);

// Until when the next command waits for answers still owed, as of `now`:
// the latest time still ahead; none when nothing is awaited or a wait has
// given up. Changes nothing.
os_deadline hci_owed_awaited_until(const hci_owed_table &owed, os_deadline now);

// Gives up the wait that began, or last looked, at `since`: every answer
// awaited after then is no longer waited for (still dropped when it comes),
// and commands go out without waiting until the chip answers something.
// The opcodes given up on, in row order.
struct hci_owed_given_up {
    uint16_t opcodes[HCI_OWED_ROWS];
    size_t count;
};
hci_owed_given_up hci_owed_give_up(hci_owed_table &owed, os_deadline since);

// The chip answered something: the next debt is waited for again.
void hci_owed_chip_answered(hci_owed_table &owed);

// The chip lost its state: nothing is owed any more. Whether anything was.
bool hci_owed_end_all(hci_owed_table &owed);

// Whether a command of the opcode may go: a row is free for its answer
// (the last row only for an HCI Reset), or its opcode has one already.
bool hci_owed_room_for(const hci_owed_table &owed, uint16_t opcode);

// Answers owed, all rows together.
size_t hci_owed_total(const hci_owed_table &owed);
