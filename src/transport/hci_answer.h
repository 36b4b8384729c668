#pragma once
// What answers a command, and what an event says of one: the one reading
// that the wait and the match of an answer still owed both use.
#include "transport/hci_events.h"

#include <cstdint>

// What answers a command besides its Command Complete, and what follows
// from its answer.
struct hci_answer_form {
    // An event code that answers the command (the vendor event 0xFF), 0 for
    // none. With one, a Command Complete of the opcode ends the wait only when
    // its status is not 0: the chip then refused the command.
    uint8_t further_event = 0;
    // With a further event: whether an event of its code is this command's
    // answer, by the bytes of it that came (event.has), as the caller tells
    // its own answer (a sub-event, the answer's length, a request's number);
    // null: every event of the code. The wait and the match of an answer
    // still owed both ask it.
    bool (*is_answer)(const hci_event &event, uint32_t value) = nullptr;
    // What the host follows once the chip has accepted the command, when the
    // acceptance comes late (a speed change): called with the command's
    // opcode and `value` for a Command Complete of status 0 that came after
    // its wait had ended.
    void (*late_accepted)(uint16_t opcode, uint32_t value) = nullptr;
    uint32_t value = 0;
};

// A UART speed change of `baud`: the host's side follows a late acceptance,
// as it follows one in time.
hci_answer_form hci_speed_change_form(uint32_t baud);

// What an event, as far as it came, says of a command of this opcode and form.
enum hci_reading {
    HCI_READS_NOTHING,  // not its answer
    HCI_READS_PENDING,  // accepted, its answer follows: a Command Status of status 0, or a
                        // Command Complete of status 0 when an event answers the command
    HCI_READS_COMPLETE, // its Command Complete with the status
    HCI_READS_CUT,      // its Command Complete without the status
    HCI_READS_REFUSED,  // its Command Status with a non-zero status
    HCI_READS_EVENT,    // the further event of its form
};

hci_reading hci_reading_of(uint16_t opcode, const hci_answer_form &form, const hci_event &event);

// Whether the event is an HCI Reset's Command Complete (as far as it came).
bool hci_is_reset_answer(const hci_event &event);
