// What each caller makes of an exchange's outcome: the result conventions
// that the chip families and the hci command rely on, each over the one
// send-and-wait (hci_exchange_command).
#include "os/log.h"
#include "transport/hci_exchange.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A refusal or an answer cut before its status, said once for every caller
// that reports it.
void say_unanswered(uint16_t opcode, const hci_outcome &outcome)
{
    // An answer cut before its status has no status to show, so it gets its own line; every other
    // ending passed here is reported as a refusal with outcome.status, which is -1 when the event
    // carried none.
    if (outcome.how == HCI_ANSWER_CUT)
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: answer cut before its status", opcode);
    else
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X refused: status 0x%02X", opcode,
               static_cast<unsigned>(outcome.status));
}

void log_skipped(const hci_event &event)
{
    os_log(strelkit_log, OS_LOG_ERROR, "EVNT: Previous command did not complete yet: %02X", event.code());
}

} // namespace

bool hci_outcome_wanted(uint16_t opcode, const hci_answer_form &form, const hci_outcome &outcome)
{
    // A wait that came to nothing has already written its error record, and an unsent command has
    // its send's record, so both fail here without another.
    if (outcome.how == HCI_ANSWER_NONE || outcome.how == HCI_ANSWER_NOT_SENT)
        return false;
    // With a further event in the form, only that event is the answer; without one, the command's
    // own Command Complete is, even when cut, so callers check its length themselves.
    const bool wanted = form.further_event != 0 ? outcome.how == HCI_ANSWER_EVENT
                                                : outcome.how == HCI_ANSWER_COMPLETE || outcome.how == HCI_ANSWER_CUT;
    if (!wanted)
        say_unanswered(opcode, outcome);
    return wanted;
}

bool hci_event_confirms(const hci_event &event, uint16_t opcode)
{
    // The status counts only when the event carries it (parameter length 4 or more).
    return event.code() == HCI_EVENT_COMMAND_COMPLETE && event.parameter_length() >= 4 &&
           event.complete_packets() == 1 && event.complete_opcode() == opcode && event.complete_status() == 0;
}

int hci_exchange_confirm(const hci_exchange &x)
{
    // Waits for an exchange already sent with hci_exchange_send; foreign_ends lets a Command
    // Complete of another opcode end the wait, so it is reported as an invalid opcode instead of
    // being dropped.
    const hci_outcome outcome = hci_exchange_wait(x, {.foreign_ends = true, .skipped = log_skipped});
    if (outcome.how == HCI_ANSWER_NONE || outcome.how == HCI_ANSWER_CUT) {
        errno = EIO;
        os_log(strelkit_log, OS_LOG_ERROR, "EVNT: Empty");
        return -1;
    }
    const uint8_t *b = outcome.event.bytes;
    // Every other ending reaches EBADMSG: a foreign Complete, a refusal, or the command's own
    // Complete with another packet count or a non-zero status.
    if (outcome.how == HCI_ANSWER_COMPLETE && hci_event_confirms(outcome.event, x.opcode))
        return 0;
    errno = EBADMSG;
    os_log(strelkit_log, OS_LOG_ERROR, "EVNT: Invalid opcode Got:[0x%x 0x%x 0x%x 0x%x 0x%x 0x%x], waiting for [0x%x] !",
           b[0], b[1], b[2], b[3], b[4], b[5], x.opcode);
    return -1;
}

int hci_command_status(uint16_t opcode, std::span<const uint8_t> params, hci_event &answer, uint32_t timeout_ms)
{
    const hci_outcome outcome = hci_exchange_command({.opcode = opcode, .params = params, .timeout_ms = timeout_ms});
    answer = outcome.event;
    // outcome.sent holds the send's result: parameters that were too long give HCI_NO_ANSWER, and
    // any other failed send gives HCI_NOT_SENT.
    if (outcome.how == HCI_ANSWER_NOT_SENT)
        return outcome.sent == HCI_TOO_LONG ? HCI_NO_ANSWER : HCI_NOT_SENT;
    // A cut answer counts as wanted, so this length check is what turns one without its status
    // (fewer than 4 parameter bytes) into HCI_NO_ANSWER; a refusal already fails in
    // hci_outcome_wanted, with its record.
    if (!hci_outcome_wanted(opcode, {}, outcome) || answer.parameter_length() < 4)
        return HCI_NO_ANSWER;
    return answer.complete_status();
}

int hci_send_command_wait(uint16_t opcode, const void *params, size_t plen, void *reply, size_t *reply_len,
                          uint8_t wait_event)
{
    if (reply_len != nullptr)
        *reply_len = 0;
    // Null params send no parameters, whatever plen says.
    const std::span<const uint8_t> block{static_cast<const uint8_t *>(params), params != nullptr ? plen : 0};
    // No reply buffer means no wait: plen 300, for example, gives HCI_TOO_LONG and so 1, and any
    // other failed send gives -1.
    if (reply == nullptr) {
        hci_exchange x;
        const int sent = hci_exchange_send(x, {.opcode = opcode, .params = block});
        return sent == HCI_TOO_LONG ? 1 : sent != 0 ? -1 : 0;
    }
    hci_answer_form form;
    // Waiting for 0x0E leaves further_event at 0, so the command's own Command Complete is the
    // answer; any other code becomes the further event that the wait must end on.
    if (wait_event != HCI_EVENT_COMMAND_COMPLETE)
        form.further_event = wait_event;
    const hci_outcome outcome = hci_exchange_command({.opcode = opcode, .params = block, .form = form});
    if (outcome.how == HCI_ANSWER_NOT_SENT && outcome.sent == HCI_TOO_LONG)
        return 1;
    if (!hci_outcome_wanted(opcode, form, outcome))
        return -1;
    const std::span<const uint8_t> parameters = outcome.event.parameters();
    std::memcpy(reply, parameters.data(), parameters.size());
    if (reply_len != nullptr)
        *reply_len = parameters.size();
    return 0;
}

int hci_send_vendor_command(const void *params, size_t plen, void *reply, size_t *reply_len)
{
    return hci_send_command_wait(HCI_OP_VENDOR, params, plen, reply, reply_len, HCI_EVENT_VENDOR);
}

bool hci_query(uint16_t opcode, hci_event &event, size_t returned)
{
    // No parameters are sent; the event is handed back whatever the ending, and returned 0 accepts
    // any status-0 Complete.
    const hci_outcome outcome = hci_exchange_command({.opcode = opcode});
    event = outcome.event;
    // What failed is written down: the wait has said so when nothing came.
    if (outcome.how == HCI_ANSWER_REFUSED || outcome.how == HCI_ANSWER_CUT ||
        (outcome.how == HCI_ANSWER_COMPLETE && outcome.status != 0))
        say_unanswered(opcode, outcome);
    else if (outcome.how == HCI_ANSWER_COMPLETE && event.return_parameters().size() < returned)
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: answer of %zu bytes, %zu expected", opcode,
               event.return_parameters().size(), returned);
    else if (outcome.how == HCI_ANSWER_COMPLETE)
        return true;
    return false;
}
