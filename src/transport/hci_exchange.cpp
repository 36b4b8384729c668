#include "transport/hci_exchange.h"

#include "os/log.h"
#include "transport/h4.h"
#include "transport/hci_device.h"
#include "transport/hci_owed_answers.h"

#include <cstdio>
#include <cstring>

namespace {

// The binding call in progress: its deadline (none outside one) and what
// the binding reported of it.
struct transfer_in_progress {
    hci_deadline deadline;
    hci_transfer_report reported;
};

struct exchange_state {
    hci_owed_table owed;
    transfer_in_progress transfer;
};
constinit exchange_state exchange{};

// A record that names the command: "HCI command 0xNNNN: ...".
void log_owed(uint16_t opcode, const char *what)
{
    os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: %s", opcode, what);
}

// The answer of the command in flight is owed; the next command waits for
// it one more of its deadlines at most (by the clock, even while the
// deadlines stand suspended).
void owe(const hci_exchange &x)
{
    hci_owed_owe(exchange.owed, x.opcode, x.form, os_deadline_after_ms(x.timeout_ms));
}

// Whether the event is a late answer still owed, which is then dropped with
// its record; what the chip did when it accepted late, the host follows.
bool owed_taken(const hci_event &event, hci_reader reader)
{
    const hci_owed_taking t = hci_owed_take(exchange.owed, event, reader);
    if (t.others_ended)
        os_log(strelkit_log, OS_LOG_ERROR, "HCI Reset answered: no late answer of another command is owed any more");
    switch (t.verdict) {
    case HCI_OWED_NOT_OWED:
    case HCI_OWED_RESET_OWN: return false;
    case HCI_OWED_RESET_UNASKED:
        os_log(strelkit_log, OS_LOG_ERROR,
               "HCI Reset answered, though no HCI Reset was sent: the answer was dropped, the late answers are still owed");
        return true;
    case HCI_OWED_RESET_LATE: log_owed(HCI_OP_RESET, "its late answer came and was dropped"); return true;
    case HCI_OWED_PENDING:
        log_owed(t.opcode, event.code() == HCI_EVENT_COMMAND_COMPLETE
                               ? "the old command's late Command Complete came and was dropped; its event is still owed"
                               : "the old command's late Command Status came and was dropped");
        return true;
    case HCI_OWED_PAID:
        log_owed(t.opcode, t.cut ? "its late answer came cut and was dropped" : "its late answer came and was dropped");
        if (t.accepted && t.form.late_accepted != nullptr)
            t.form.late_accepted(t.opcode, t.form.value);
        return true;
    }
    return false;
}

// ---- Transfers ----------------------------------------------------------------

void transfer_begin(hci_deadline deadline) { exchange.transfer = {deadline, {}}; }
void transfer_end() { exchange.transfer.deadline = {}; }

// What the binding left to be said once the exchange has said what failed.
void log_afterwards()
{
    if (const char *text = exchange.transfer.reported.afterwards) {
        os_log(strelkit_log, OS_LOG_ERROR, "%s", text);
        exchange.transfer.reported.afterwards = nullptr;
    }
}

// Reads the next event by the deadline: 0, or -1 when the read failed or the
// deadline passed. Nothing of a failed read counts as an event: only what
// came of an event that the read cut is in `event` (event.came bytes).
int read_event(hci_event &event, hci_deadline deadline)
{
    event = {};
    transfer_begin(deadline);
    const int32_t r = current_device.ops.read_event(current_device.handle, event.bytes, sizeof event.bytes,
                                                    &event.reported);
    transfer_end();
    if (r >= 0) {
        event.came = static_cast<uint16_t>(2u + event.bytes[1]);
        return 0;
    }
    event = {};
    if (exchange.transfer.reported.cut)
        (void)hci_cut_packet_event(exchange.transfer.reported.packet, event);
    return -1;
}

// Whether the failed read cut an event, which is then in `event` as far as it came.
bool read_cut_an_event(const hci_event &event) { return exchange.transfer.reported.cut && event.has(1); }

void bring_in_step()
{
    if (current_device.is_open != 0)
        current_device.bring_in_step(current_device.handle);
}

// Before anything goes out, every answer still owed is waited for (HCI
// Reset aside: the chip drops what it held when it resets), as the chip's
// one command credit says: a chip that has not finished the old command
// may take the two in either order. An answer that does not come holds the
// next command up no longer than one deadline after it was owed; once such
// a wait has given up, the commands after it go out without waiting, until
// the chip answers something again. An event that came cut is dropped, or
// pays the debt it shows it was.
void owed_settle(uint16_t opcode)
{
    if (opcode == HCI_OP_RESET)
        return;
    os_deadline looked = os_deadline_after_ms(0);
    os_deadline until = hci_owed_awaited_until(exchange.owed, looked);
    if (until.at_ns == 0)
        return;
    if (current_device.is_open != 0) {
        hci_event event;
        while (until.at_ns != 0) {
            const bool whole = read_event(event, until) == 0;
            if (!whole && !read_cut_an_event(event))
                break;
            hci_owed_chip_answered(exchange.owed);
            if (!owed_taken(event, HCI_NO_COMMAND) && !whole) {
                char text[96];
                hci_cut_packet_describe(exchange.transfer.reported.packet, "", text, sizeof text);
                os_log(strelkit_log, OS_LOG_ERROR, "%s came and was dropped", text);
            }
            if (!whole && os_deadline_passed(until))
                break;
            bring_in_step();
            looked = os_deadline_after_ms(0);
            until = hci_owed_awaited_until(exchange.owed, looked);
        }
        log_afterwards();
    }
    const hci_owed_given_up given = hci_owed_give_up(exchange.owed, looked);
    for (size_t i = 0; i < given.count; ++i)
        log_owed(given.opcodes[i], "its late answer did not come; the next one goes out");
}

// Starts the command in flight: the stream brought back in step, every owed
// answer awaited. False when no row is left for its own answer.
bool begin(hci_exchange &x, uint16_t opcode, bool command, const hci_answer_form &form, uint32_t timeout_ms)
{
    bring_in_step();
    exchange.transfer = {};
    owed_settle(opcode);
    // The settle's own reads may have cut a packet: one more drain then, not
    // otherwise (a drain that ended unquiet has said so once).
    if (exchange.transfer.reported.cut)
        bring_in_step();
    x = {opcode, command, form, hci_deadline_after_ms(timeout_ms), timeout_ms};
    exchange.transfer = {};
    if (!command || hci_owed_room_for(exchange.owed, opcode))
        return true;
    os_log(strelkit_log, OS_LOG_ERROR,
           "HCI command 0x%04X was not sent: %zu commands still owe their answers; an HCI Reset or a power cycle "
           "ends that",
           opcode, exchange.owed.used);
    return false;
}

// Hands the bytes to the binding within the exchange's deadline.
int32_t transfer(const hci_exchange &x, hci_write_operation operation, const uint8_t *data, uint64_t length)
{
    transfer_begin(x.deadline);
    const int32_t result = operation(current_device.handle, data, length);
    transfer_end();
    return result;
}

// A failed write that may still have reached the chip leaves its answer owed.
int sent_or_logged(const hci_exchange &x, int32_t result)
{
    if (result == 0)
        return 0;
    if (exchange.transfer.reported.may_have_reached) {
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X may have reached the chip, though its write failed",
               x.opcode);
        owe(x);
    } else {
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X was not sent", x.opcode);
    }
    log_afterwards();
    return result;
}

// Whether what came of a cut event shows that it was the command's own
// answer: its Command Complete or refusal, or the further event of its form.
// A Command Complete cut before its status that a further event was to
// follow tells nothing: it may have been an acceptance.
bool cut_was_own_answer(const hci_exchange &x, const hci_event &cut)
{
    if (!x.command)
        return false;
    switch (hci_reading_of(x.opcode, x.form, cut)) {
    case HCI_READS_COMPLETE:
    case HCI_READS_REFUSED:
    case HCI_READS_EVENT: return true;
    case HCI_READS_CUT: return x.form.further_event == 0;
    default: return false;
    }
}

// The wait ended at the deadline: says what came of the answer, and owes it.
void deadline_passed(const hci_exchange &x)
{
    const hci_transfer_report &r = exchange.transfer.reported;
    if (r.cut) {
        char text[96];
        hci_cut_packet_describe(r.packet, " at the deadline", text, sizeof text);
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: no answer within %u ms; %s", x.opcode, x.timeout_ms,
               text);
    } else {
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: no answer within %u ms", x.opcode, x.timeout_ms);
    }
    owe(x);
}

// What a cut event that the wait read comes to: the wait reads on, it ends
// (its own answer came cut: not owed, it came), or it ends with the answer
// owed (the deadline passed after another packet).
enum after_cut { CUT_READ_ON, CUT_ENDS, CUT_ENDS_OWED };

after_cut read_on_after_cut(const hci_exchange &x, const hci_event &cut, bool passed)
{
    const hci_transfer_report &r = exchange.transfer.reported;
    if (owed_taken(cut, x.command ? hci_command_in_flight(x.opcode) : HCI_NO_COMMAND)) {
        // A late answer of another command, cut.
        if (!passed)
            return CUT_READ_ON;
        return cut_was_own_answer(x, cut) ? CUT_ENDS : CUT_ENDS_OWED;
    }
    if (cut_was_own_answer(x, cut)) {
        // What came of the answer is gone with the rest of it.
        if (passed)
            os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: answer cut at the deadline (%u ms)", x.opcode,
                   x.timeout_ms);
        else
            os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: answer cut (%u of %u bytes came)", x.opcode,
                   static_cast<unsigned>(r.packet.came), static_cast<unsigned>(r.packet.whole));
        return CUT_ENDS;
    }
    if (passed)
        return CUT_ENDS_OWED;
    char text[96];
    hci_cut_packet_describe(r.packet, "", text, sizeof text);
    if (x.command)
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: %s came and was dropped", x.opcode, text);
    else
        os_log(strelkit_log, OS_LOG_ERROR, "%s came and was dropped", text);
    return CUT_READ_ON;
}

// A read of the wait failed: true when the wait reads on (after a cut event
// that was not the command's answer). A read that failed otherwise, or at the
// deadline, leaves the command's answer owed, since the command went out
// whole and the chip answers it.
bool read_on_after_failure(const hci_exchange &x, const hci_event &cut)
{
    const bool passed = x.deadline.at_ns != 0 && os_deadline_passed(x.deadline);
    if (read_cut_an_event(cut)) {
        hci_owed_chip_answered(exchange.owed);
        const after_cut after = read_on_after_cut(x, cut, passed);
        if (after != CUT_ENDS_OWED)
            return after == CUT_READ_ON;
    }
    if (!x.command)
        return false;
    if (passed) {
        deadline_passed(x);
    } else {
        log_owed(x.opcode, "the read failed before its answer came; the answer is owed");
        owe(x);
    }
    return false;
}

// What an event says of the wait: how it ends it, or -1 when it is dropped.
// A Command Complete that ends the wait without being the command's own
// answer leaves that answer owed.
int ending_of(const hci_exchange &x, const hci_event &event, const hci_wait_rule &rule)
{
    const hci_reading reading = x.command ? hci_reading_of(x.opcode, x.form, event) : HCI_READS_NOTHING;
    switch (reading) {
    case HCI_READS_CUT: return HCI_ANSWER_CUT; // without its status it cannot confirm anything
    case HCI_READS_COMPLETE: return HCI_ANSWER_COMPLETE;
    case HCI_READS_REFUSED: return HCI_ANSWER_REFUSED;
    case HCI_READS_EVENT: return HCI_ANSWER_EVENT;
    case HCI_READS_PENDING: break; // accepted: its answer follows
    case HCI_READS_NOTHING:
        if (event.code() == HCI_EVENT_COMMAND_COMPLETE && rule.foreign_ends) {
            if (x.command)
                owe(x); // its own answer may still come
            return event.has(6) ? HCI_ANSWER_FOREIGN : HCI_ANSWER_CUT;
        }
        break;
    }
    return rule.any_event_ends ? HCI_ANSWER_EVENT : -1;
}

// The status that the event of an ending carries, or -1.
int status_of(hci_answer how, const hci_event &event)
{
    if (how == HCI_ANSWER_COMPLETE || how == HCI_ANSWER_FOREIGN)
        return event.complete_status();
    if (how == HCI_ANSWER_REFUSED)
        return event.status_status();
    return -1;
}

} // namespace

os_deadline hci_transfer_deadline() { return exchange.transfer.deadline; }

void hci_transfer_report_add(const hci_transfer_report &report)
{
    hci_transfer_report &r = exchange.transfer.reported;
    r.may_have_reached = r.may_have_reached || report.may_have_reached;
    if (report.cut) {
        r.cut = true;
        r.packet = report.packet;
    }
    if (report.afterwards != nullptr)
        r.afterwards = report.afterwards;
}

int hci_exchange_send(hci_exchange &x, const hci_request &request)
{
    if (request.params.size() >= 256) {
        std::fputs("Invalid packet size specified. Ignoring command.", stderr);
        return HCI_TOO_LONG;
    }
    const std::span<const uint8_t> packet = request.packet;
    const bool whole = !packet.empty();
    const uint16_t opcode = !whole ? request.opcode : packet.size() >= 3 ? le_get16(packet, 1) : 0;
    if (!begin(x, opcode, true, request.form, request.timeout_ms))
        return HCI_NOT_SENT;
    if (whole) {
        const hci_write_operation write = request.direct && current_device.write_direct != nullptr
                                              ? current_device.write_direct
                                              : current_device.ops.write_packet;
        return sent_or_logged(x, transfer(x, write, packet.data(), packet.size()));
    }
    uint8_t command[HCI_COMMAND_MAX] = {};
    const size_t plen = request.params.size();
    le_put16(command, opcode);
    command[2] = static_cast<uint8_t>(plen);
    if (plen > 0)
        std::memcpy(command + 3, request.params.data(), plen);
    return sent_or_logged(x, transfer(x, current_device.ops.send_command, command, plen + 3));
}

int hci_exchange_send_raw(hci_exchange &x, std::span<const uint8_t> bytes)
{
    (void)begin(x, HCI_OP_NONE, false, {}, HCI_ANSWER_TIMEOUT_MS);
    const int32_t result = transfer(x, current_device.ops.send_bytes, bytes.data(), bytes.size());
    log_afterwards();
    return result;
}

hci_exchange hci_exchange_listen()
{
    exchange.transfer = {};
    return {HCI_OP_NONE, false, {}, hci_deadline_from_now(), HCI_ANSWER_TIMEOUT_MS};
}

hci_outcome hci_exchange_wait(const hci_exchange &x, const hci_wait_rule &rule)
{
    const hci_reader reader = x.command ? hci_command_in_flight(x.opcode) : HCI_NO_COMMAND;
    hci_outcome outcome;
    hci_event &event = outcome.event;
    for (;;) {
        if (read_event(event, x.deadline) != 0) {
            if (read_on_after_failure(x, event))
                continue;
            event = {};
            log_afterwards();
            return outcome;
        }
        hci_owed_chip_answered(exchange.owed);
        if (owed_taken(event, reader))
            continue;
        const int ending = ending_of(x, event, rule);
        if (ending >= 0) {
            outcome.how = static_cast<hci_answer>(ending);
            outcome.status = status_of(outcome.how, event);
            return outcome;
        }
        if (rule.skipped != nullptr)
            rule.skipped(event);
    }
}

hci_outcome hci_exchange_command(const hci_request &request, const hci_wait_rule &rule)
{
    hci_exchange x;
    const int sent = hci_exchange_send(x, request);
    if (sent != 0)
        return {.how = HCI_ANSWER_NOT_SENT, .sent = sent};
    return hci_exchange_wait(x, rule);
}

bool hci_last_send_may_have_reached() { return exchange.transfer.reported.may_have_reached; }

void hci_owed_answers_end(const char *what)
{
    if (!hci_owed_end_all(exchange.owed))
        return;
    if (what != nullptr)
        os_log(strelkit_log, OS_LOG_ERROR, "%s: no late answer is owed any more", what);
    // What the chip sent before and the host has not read yet would be taken
    // for the next command's answer: it goes with the chip's state.
    if (current_device.is_open != 0)
        current_device.drop_held(current_device.handle);
}

void hci_transfer_begin_for_tests(hci_deadline deadline) { transfer_begin(deadline); }

hci_transfer_report hci_transfer_end_for_tests()
{
    transfer_end();
    return exchange.transfer.reported;
}

size_t hci_owed_answers() { return hci_owed_total(exchange.owed); }

void hci_owed_answers_forget() { (void)hci_owed_end_all(exchange.owed); }
