#include "transport/hci_owed_answers.h"

#include "transport/hci_opcodes.h"

namespace {

hci_owed_row *row_of(hci_owed_table &owed, uint16_t opcode)
{
    for (size_t i = 0; i < owed.used; ++i)
        if (owed.rows[i].opcode == opcode)
            return &owed.rows[i];
    return nullptr;
}

uint16_t count_of(hci_owed_table &owed, uint16_t opcode)
{
    const hci_owed_row *row = row_of(owed, opcode);
    return row != nullptr ? row->count : 0;
}

void drop_paid_rows(hci_owed_table &owed)
{
    size_t kept = 0;
    for (size_t i = 0; i < owed.used; ++i)
        if (owed.rows[i].count != 0)
            owed.rows[kept++] = owed.rows[i];
    owed.used = kept;
}

// Only resets stay owed, `resets` of them, waited for no more.
void keep_resets(hci_owed_table &owed, uint16_t resets)
{
    owed.used = 0;
    if (resets > 0)
        owed.rows[owed.used++] = {HCI_OP_RESET, {}, resets, {}};
}

// An HCI Reset's Command Complete. It ends the debts only while a reset is
// in flight or owed: the chip has then dropped whatever it still held. A
// reset never waits for an owed one: it takes the first reset answer as its
// own, and the older resets stay owed. Otherwise it answers no command.
hci_owed_taking take_reset_answer(hci_owed_table &owed, hci_reader reader)
{
    const uint16_t resets = count_of(owed, HCI_OP_RESET);
    const bool own = reader.command && reader.opcode == HCI_OP_RESET;
    if (!own && resets == 0)
        return {.verdict = HCI_OWED_RESET_UNASKED, .opcode = HCI_OP_RESET};
    hci_owed_taking taking{.opcode = HCI_OP_RESET, .others_ended = hci_owed_total(owed) > resets};
    if (own) {
        keep_resets(owed, resets);
        taking.verdict = HCI_OWED_RESET_OWN;
    } else {
        keep_resets(owed, static_cast<uint16_t>(resets - 1));
        taking.verdict = HCI_OWED_RESET_LATE;
    }
    return taking;
}

} // namespace

void hci_owed_owe(hci_owed_table &owed, uint16_t opcode, const hci_answer_form &form, os_deadline awaited)
{
    hci_owed_row *row = row_of(owed, opcode);
    if (row == nullptr) {
        if (owed.used == HCI_OWED_ROWS)
            return; // cannot happen: hci_owed_room_for keeps a row free for the command in flight
        row = &owed.rows[owed.used++];
        *row = {opcode, form, 0, {}};
    }
    row->form = form;
    ++row->count;
    row->awaited = awaited;
}

hci_owed_taking hci_owed_take(hci_owed_table &owed, const hci_event &event, hci_reader reader)
{
    if (owed.used == 0)
        return {};
    if (hci_is_reset_answer(event))
        return take_reset_answer(owed, reader);
    for (size_t i = 0; i < owed.used; ++i) {
        hci_owed_row &row = owed.rows[i];
        if (reader.command && row.opcode == reader.opcode)
            continue;
        const hci_reading reading = hci_reading_of(row.opcode, row.form, event);
        if (reading == HCI_READS_NOTHING)
            continue;
        hci_owed_taking taking{.opcode = row.opcode, .form = row.form};
        if (reading == HCI_READS_PENDING) {
            taking.verdict = HCI_OWED_PENDING;
            return taking;
        }
        taking.verdict = HCI_OWED_PAID;
        taking.cut = !event.has(2u + event.parameter_length());
        taking.accepted = reading == HCI_READS_COMPLETE && event.complete_status() == 0;
        --row.count;
        drop_paid_rows(owed);
        return taking;
    }
    return {};
}

os_deadline hci_owed_awaited_until(const hci_owed_table &owed, os_deadline now)
{
    os_deadline until{};
    if (owed.given_up)
        return until;
    for (size_t i = 0; i < owed.used; ++i) {
        const os_deadline awaited = owed.rows[i].awaited;
        if (awaited.at_ns > now.at_ns && awaited.at_ns > until.at_ns)
            until = awaited;
    }
    return until;
}

hci_owed_given_up hci_owed_give_up(hci_owed_table &owed, os_deadline since)
{
    hci_owed_given_up given{};
    for (size_t i = 0; i < owed.used; ++i) {
        hci_owed_row &row = owed.rows[i];
        if (row.awaited.at_ns > since.at_ns)
            given.opcodes[given.count++] = row.opcode;
        row.awaited = {};
    }
    if (given.count > 0)
        owed.given_up = true;
    return given;
}

void hci_owed_chip_answered(hci_owed_table &owed) { owed.given_up = false; }

bool hci_owed_end_all(hci_owed_table &owed)
{
    const bool any = owed.used != 0;
    owed.used = 0;
    owed.given_up = false;
    return any;
}

bool hci_owed_room_for(const hci_owed_table &owed, uint16_t opcode)
{
    // The last row is an HCI Reset's, which ends every debt.
    const size_t rows = opcode == HCI_OP_RESET ? HCI_OWED_ROWS : HCI_OWED_ROWS - 1;
    if (owed.used < rows)
        return true;
    for (size_t i = 0; i < owed.used; ++i)
        if (owed.rows[i].opcode == opcode)
            return true;
    return false;
}

size_t hci_owed_total(const hci_owed_table &owed)
{
    size_t total = 0;
    for (size_t i = 0; i < owed.used; ++i)
        total += owed.rows[i].count;
    return total;
}
