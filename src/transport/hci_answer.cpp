/*
 * Decides what an HCI event means for the command of a given opcode. Command Complete and Command
 * Status are matched by opcode, and a further event by its code and an optional check on the
 * form's value. hci_speed_change_form builds a form whose late acceptance makes the host switch to
 * the new baud rate.
 */
#include "transport/hci_answer.h"

#include "os/log.h"
#include "transport/hci_device.h"
#include "transport/hci_opcodes.h"

namespace {

// The chip switched when it accepted; the host's side follows now.
void host_follows_speed(uint16_t opcode, uint32_t baud)
{
    os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: the chip took the speed of %u baud; the host follows", opcode,
           baud);
    // When no device is open, this only logs.
    if (current_device.is_open != 0)
        current_device.ops.set_speed(current_device.handle, baud);
}

} // namespace

hci_answer_form hci_speed_change_form(uint32_t baud) { return {.late_accepted = host_follows_speed, .value = baud}; }

hci_reading hci_reading_of(uint16_t opcode, const hci_answer_form &form, const hci_event &event)
{
    const uint8_t code = event.code();
    // An event without even one byte reads as nothing.
    if (!event.has(1))
        return HCI_READS_NOTHING;
    if (code == HCI_EVENT_COMMAND_COMPLETE) {
        // Packets, opcode, status: the opcode is in bytes 3 and 4.
        if (!event.has(5) || event.complete_opcode() != opcode)
            return HCI_READS_NOTHING;
        // The opcode matched but the status byte is missing, so the answer is cut rather than
        // foreign.
        if (!event.has(6))
            return HCI_READS_CUT;
        // When a further event is expected, a successful Complete only reads as pending; a failing
        // status completes it at once.
        return form.further_event != 0 && event.complete_status() == 0 ? HCI_READS_PENDING : HCI_READS_COMPLETE;
    }
    if (code == HCI_EVENT_COMMAND_STATUS) {
        // Status, packets, opcode: a Command Status without its opcode is nobody's.
        if (!event.has(6) || event.status_opcode() != opcode)
            return HCI_READS_NOTHING;
        return event.status_status() == 0 ? HCI_READS_PENDING : HCI_READS_REFUSED;
    }
    if (form.further_event != 0 && code == form.further_event &&
        (form.is_answer == nullptr || form.is_answer(event, form.value)))
        return HCI_READS_EVENT;
    return HCI_READS_NOTHING;
}

bool hci_is_reset_answer(const hci_event &event)
{
    return event.code() == HCI_EVENT_COMMAND_COMPLETE && event.has(5) && event.complete_opcode() == HCI_OP_RESET;
}
