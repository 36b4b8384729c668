#include "transport/hci_exchange.h"

#include "os/log.h"
#include "transport/h4.h"
#include "transport/hci_device.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// ---- Answers still owed -----------------------------------------------------
//
// A command whose exchange ended without its own answer may still be answered
// (the chip was late, a write failed after handing the command on, the
// deadline cut another packet). That answer is owed: the next command waits
// for it, and once that wait has given up it is still dropped wherever it
// comes, until the chip is reset or the connection opened again. The table
// holds one row an opcode; a command goes out only while a row is free for
// its own answer (the last one kept for an HCI Reset, which ends them all),
// so no answer is ever forgotten for want of room.
constexpr size_t OWED_MAX = 64;

struct owed_answer {
    uint16_t opcode;
    hci_answer_form form;
    uint16_t count;       // answers of this opcode owed
    os_deadline awaited;  // the next command waits for it until then; none once given up
};

// The command in flight: what was begun, and what the binding reported of
// its transfer in progress.
struct in_flight {
    uint16_t opcode;
    hci_deadline deadline; // of the transfer in progress: none outside one
    hci_transfer_report reported;
};

struct exchange_state {
    owed_answer owed[OWED_MAX];
    size_t owed_count;
    // A wait for an owed answer gave up: commands go out without waiting
    // again, until the chip answers something.
    bool chip_silent;
    in_flight flight;
};
constinit exchange_state exchange{};

bool gone(const owed_answer &o) { return o.count == 0; }

void owed_compact()
{
    size_t kept = 0;
    for (size_t i = 0; i < exchange.owed_count; ++i)
        if (!gone(exchange.owed[i]))
            exchange.owed[kept++] = exchange.owed[i];
    exchange.owed_count = kept;
}

owed_answer *owed_find(uint16_t opcode)
{
    for (size_t i = 0; i < exchange.owed_count; ++i)
        if (exchange.owed[i].opcode == opcode)
            return &exchange.owed[i];
    return nullptr;
}

size_t owed_total()
{
    size_t total = 0;
    for (size_t i = 0; i < exchange.owed_count; ++i)
        total += exchange.owed[i].count;
    return total;
}

// The answer of the command in flight is owed; the next command waits for
// it one more of its deadlines at most (by the clock, even while the
// deadlines stand suspended).
void owe(const hci_exchange &x)
{
    owed_answer *o = owed_find(x.opcode);
    if (o == nullptr) {
        if (exchange.owed_count == OWED_MAX)
            return; // cannot happen: begin() keeps a row free for the command in flight
        o = &exchange.owed[exchange.owed_count++];
        *o = {x.opcode, x.form, 0, {}};
    }
    o->form = x.form;
    ++o->count;
    o->awaited = os_deadline_after_ms(x.timeout_ms);
}

void owed_clear() { exchange.owed_count = 0; }

// A record that names the command: "HCI command 0xNNNN: ..." or the opcode alone.
void log_owed(uint16_t opcode, const char *what)
{
    os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: %s", opcode, what);
}

bool first_parameter_is(const hci_event &event, int16_t sub_event)
{
    return sub_event < 0 || (event.parameter_length() >= 1 && event.bytes[2] == static_cast<uint8_t>(sub_event));
}

// Whether the event is a late answer still owed, and then drops it (with a
// record). `current` is the opcode of the command in flight, or -1; an
// answer of its own opcode is its own, since nothing can tell the two apart.
bool owed_taken(const hci_event &event, long current)
{
    if (exchange.owed_count == 0)
        return false;
    const uint8_t code = event.code();
    const uint8_t length = event.parameter_length();
    if (code == HCI_EVENT_COMMAND_COMPLETE && length >= 3 && event.complete_opcode() == HCI_OP_RESET) {
        // The chip has dropped whatever it still held. A reset never waits
        // for an owed one (owed_settle): it takes the first reset answer as
        // its own, and the other stays owed.
        owed_answer *reset = owed_find(HCI_OP_RESET);
        const uint16_t resets = reset != nullptr ? reset->count : 0;
        const bool own = current == HCI_OP_RESET;
        if (owed_total() > resets)
            os_log(strelkit_log, OS_LOG_ERROR, "HCI Reset answered: no late answer of another command is owed any more");
        owed_clear();
        if (resets == 0)
            return false;
        if (own) {
            exchange.owed[0] = {HCI_OP_RESET, {}, resets, {}};
            exchange.owed_count = 1;
            return false;
        }
        log_owed(HCI_OP_RESET, "its late answer came and was dropped");
        if (resets > 1) {
            exchange.owed[0] = {HCI_OP_RESET, {}, static_cast<uint16_t>(resets - 1), {}};
            exchange.owed_count = 1;
        }
        return true;
    }
    for (size_t i = 0; i < exchange.owed_count; ++i) {
        owed_answer &o = exchange.owed[i];
        if (o.opcode == current)
            continue;
        bool answers = false;
        if (code == HCI_EVENT_COMMAND_COMPLETE && length >= 3 && event.complete_opcode() == o.opcode) {
            if (o.form.further_event != 0 && length >= 4 && event.complete_status() == 0) {
                // Accepted while a further event was owed: that event follows.
                log_owed(o.opcode, "the old command's late Command Complete came and was dropped; its event is still owed");
                return true;
            }
            answers = true;
        } else if (code == HCI_EVENT_COMMAND_STATUS && length >= 4 && event.status_opcode() == o.opcode) {
            if (event.status_status() == 0) {
                // Pending: its answer follows.
                log_owed(o.opcode, "the old command's late Command Status came and was dropped");
                return true;
            }
            answers = true;
        } else if (o.form.further_event != 0 && code == o.form.further_event && first_parameter_is(event, o.form.sub_event)) {
            answers = true;
        }
        if (answers) {
            log_owed(o.opcode, "its late answer came and was dropped");
            --o.count;
            owed_compact();
            return true;
        }
    }
    return false;
}

// ---- Transfers ----------------------------------------------------------------

void transfer_begin(hci_deadline deadline)
{
    exchange.flight.deadline = deadline;
    exchange.flight.reported = {};
}

void transfer_end() { exchange.flight.deadline = {}; }

// What the binding left to be said once the exchange has said what failed.
void log_afterwards()
{
    if (const char *text = exchange.flight.reported.afterwards) {
        os_log(strelkit_log, OS_LOG_ERROR, "%s", text);
        exchange.flight.reported.afterwards = nullptr;
    }
}

// Reads the next event by the deadline: 0, or -1 when the read failed or the
// deadline passed. Nothing of a failed read counts as an event. Any event
// read shows the chip answers again.
int read_event(hci_event &event, hci_deadline deadline)
{
    std::memset(event.bytes, 0, sizeof event.bytes);
    event.reported = 0;
    transfer_begin(deadline);
    const int32_t r = current_device.ops.read_event(current_device.handle, event.bytes, sizeof event.bytes,
                                                    &event.reported);
    transfer_end();
    if (r >= 0) {
        exchange.chip_silent = false;
        return 0;
    }
    std::memset(event.bytes, 0, sizeof event.bytes);
    event.reported = 0;
    return -1;
}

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
// the chip answers something again.
void owed_settle(uint16_t opcode)
{
    if (opcode == HCI_OP_RESET || exchange.owed_count == 0)
        return;
    auto awaited_until = [] {
        os_deadline until{};
        for (size_t i = 0; i < exchange.owed_count; ++i) {
            owed_answer &o = exchange.owed[i];
            if (o.awaited.at_ns != 0 && os_deadline_passed(o.awaited))
                o.awaited = {}; // its time has gone by unawaited: still dropped when it comes
            if (o.awaited.at_ns > until.at_ns)
                until = o.awaited;
        }
        return until;
    };
    os_deadline until = awaited_until();
    if (until.at_ns == 0 || exchange.chip_silent)
        return;
    if (current_device.is_open != 0) {
        hci_event event;
        while (until.at_ns != 0 && read_event(event, until) == 0) {
            (void)owed_taken(event, -1);
            bring_in_step();
            until = awaited_until();
        }
        log_afterwards();
    }
    for (size_t i = 0; i < exchange.owed_count; ++i) {
        owed_answer &o = exchange.owed[i];
        if (o.awaited.at_ns == 0)
            continue;
        o.awaited = {};
        log_owed(o.opcode, "its late answer did not come; the next one goes out");
        exchange.chip_silent = true;
    }
}

// Starts the command in flight: the stream brought back in step, every owed
// answer awaited. False when no row is left for its own answer.
bool begin(hci_exchange &x, uint16_t opcode, bool command, hci_answer_form form, uint32_t timeout_ms)
{
    bring_in_step();
    owed_settle(opcode);
    bring_in_step();
    x = {opcode, command, form, hci_deadline_after_ms(timeout_ms), timeout_ms};
    exchange.flight = {opcode, {}, {}};
    // The last row is an HCI Reset's, which ends every debt.
    const size_t rows = opcode == HCI_OP_RESET ? OWED_MAX : OWED_MAX - 1;
    if (!command || exchange.owed_count < rows || owed_find(opcode) != nullptr)
        return true;
    os_log(strelkit_log, OS_LOG_ERROR,
           "HCI command 0x%04X was not sent: %zu commands still owe their answers; an HCI Reset, a power cycle or "
           "opening the device again ends that",
           opcode, exchange.owed_count);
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
    if (exchange.flight.reported.may_have_reached) {
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X may have reached the chip, though its write failed",
               x.opcode);
        owe(x);
    } else {
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X was not sent", x.opcode);
    }
    log_afterwards();
    return result;
}

// What came of a packet that the deadline cut, for the record.
const char *cut_packet_name(const hci_cut_packet &p)
{
    if (p.indicator == H4_ACL)
        return "an ACL packet";
    if (p.indicator == H4_SCO)
        return "a SCO packet";
    if (p.came < 2)
        return "an event";
    switch (p.head[0]) {
    case HCI_EVENT_COMMAND_COMPLETE: return "a Command Complete";
    case HCI_EVENT_COMMAND_STATUS: return "a Command Status";
    case HCI_EVENT_VENDOR: return "a vendor event";
    default: return "an event";
    }
}

// Whether the bytes of the cut packet show that it was the command's own
// answer: an event of the answer's code that names its opcode (or, for the
// further event, its sub-event).
bool cut_was_own_answer(const hci_exchange &x, const hci_cut_packet &p)
{
    if (p.indicator != H4_EVENT || p.came < 3)
        return false; // not even its length came
    const uint8_t code = p.head[0];
    const uint8_t *param = p.head + 2;
    const size_t params = std::min<size_t>(p.came - 3u, sizeof p.head - 2);
    if (code == HCI_EVENT_COMMAND_COMPLETE) {
        // Packets, opcode, status: a Command Complete of the opcode is its
        // answer, unless it accepted a command that a further event answers.
        if (params < 3 || le_get16(param + 1) != x.opcode)
            return false;
        return x.form.further_event == 0 || (params >= 4 && param[3] != 0);
    }
    // A Command Status names its opcode last: a cut one never shows it.
    if (x.form.further_event != 0 && code == x.form.further_event)
        return x.form.sub_event < 0 || (params >= 1 && param[0] == static_cast<uint8_t>(x.form.sub_event));
    return false;
}

// The wait ended at the deadline: says what came of the answer, and owes it
// unless what the deadline cut was the answer itself.
void deadline_passed(const hci_exchange &x)
{
    const hci_transfer_report &r = exchange.flight.reported;
    if (r.cut && cut_was_own_answer(x, r.packet)) {
        // What came of the answer is gone with the rest of it.
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: answer cut at the deadline (%u ms)", x.opcode,
               x.timeout_ms);
    } else if (r.cut) {
        char came[64];
        if (r.packet.whole != 0)
            std::snprintf(came, sizeof came, "%u of %u bytes", static_cast<unsigned>(r.packet.came),
                          static_cast<unsigned>(r.packet.whole));
        else
            std::snprintf(came, sizeof came, "%u bytes of it came", static_cast<unsigned>(r.packet.came));
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: no answer within %u ms; %s cut at the deadline (%s)",
               x.opcode, x.timeout_ms, cut_packet_name(r.packet), came);
        owe(x);
    } else {
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: no answer within %u ms", x.opcode, x.timeout_ms);
        owe(x);
    }
}

// What a Command Complete says of the exchange, or -1 when it is dropped. A
// Command Complete that ends the wait without being the command's own
// answer leaves that answer owed.
int classify_complete(const hci_exchange &x, const hci_event &event, const hci_wait_rule &rule)
{
    const uint8_t length = event.parameter_length();
    const bool carries_opcode = length >= 3;
    const bool own = x.command && carries_opcode && event.complete_opcode() == x.opcode;
    if (own) {
        if (length < 4)
            return HCI_ANSWER_CUT; // cut before its status: it cannot confirm anything
        if (x.form.further_event != 0 && event.complete_status() == 0)
            return -1; // accepted: the further event follows
        return HCI_ANSWER_COMPLETE;
    }
    if (!rule.foreign_ends)
        return -1;
    if (x.command)
        owe(x); // its own answer may still come
    return carries_opcode && length >= 4 ? HCI_ANSWER_FOREIGN : HCI_ANSWER_CUT;
}

} // namespace

os_deadline hci_transfer_deadline() { return exchange.flight.deadline; }

void hci_transfer_report_add(const hci_transfer_report &report)
{
    hci_transfer_report &r = exchange.flight.reported;
    r.may_have_reached = r.may_have_reached || report.may_have_reached;
    if (report.cut) {
        r.cut = true;
        r.packet = report.packet;
    }
    if (report.afterwards != nullptr)
        r.afterwards = report.afterwards;
}

int hci_exchange_send(hci_exchange &x, uint16_t opcode, std::span<const uint8_t> params, uint32_t timeout_ms,
                      hci_answer_form form)
{
    if (!begin(x, opcode, true, form, timeout_ms))
        return HCI_NOT_SENT;
    if (params.size() > HCI_COMMAND_MAX - 3)
        return sent_or_logged(x, -1); // cannot be framed: nothing went
    uint8_t command[HCI_COMMAND_MAX] = {};
    const size_t plen = params.size();
    le_put16(command, opcode);
    command[2] = static_cast<uint8_t>(plen);
    if (plen > 0)
        std::memcpy(command + 3, params.data(), plen);
    return sent_or_logged(x, transfer(x, current_device.ops.send_command, command, plen + 3));
}

int hci_exchange_send_packet(hci_exchange &x, std::span<const uint8_t> packet, hci_write_operation write)
{
    const uint16_t opcode = packet.size() >= 3 ? le_get16(packet, 1) : 0;
    if (!begin(x, opcode, true, {}, HCI_ANSWER_TIMEOUT_MS))
        return HCI_NOT_SENT;
    return sent_or_logged(x, transfer(x, write != nullptr ? write : current_device.ops.write_packet, packet.data(),
                                      packet.size()));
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
    exchange.flight = {HCI_OP_NONE, {}, {}};
    return {HCI_OP_NONE, false, {}, hci_deadline_from_now(), HCI_ANSWER_TIMEOUT_MS};
}

hci_answer hci_exchange_wait(const hci_exchange &x, hci_event &event, const hci_wait_rule &rule)
{
    const long current = x.command ? static_cast<long>(x.opcode) : -1;
    for (;;) {
        if (read_event(event, x.deadline) != 0) {
            if (x.command && os_deadline_passed(x.deadline))
                deadline_passed(x);
            log_afterwards();
            return HCI_ANSWER_NONE;
        }
        if (owed_taken(event, current))
            continue;
        int answer = -1;
        const uint8_t code = event.code();
        if (code == HCI_EVENT_COMMAND_COMPLETE) {
            answer = classify_complete(x, event, rule);
        } else if (code == HCI_EVENT_COMMAND_STATUS && x.command && event.parameter_length() >= 4 &&
                   event.status_opcode() == x.opcode && event.status_status() != 0) {
            answer = HCI_ANSWER_REFUSED;
        } else if (x.form.further_event != 0 && code == x.form.further_event &&
                   first_parameter_is(event, x.form.sub_event)) {
            answer = HCI_ANSWER_EVENT;
        }
        if (answer < 0 && rule.any_event_ends)
            answer = HCI_ANSWER_EVENT;
        if (answer >= 0)
            return static_cast<hci_answer>(answer);
        if (rule.skipped != nullptr)
            rule.skipped(event);
    }
}

bool hci_event_confirms(const hci_event &event, uint16_t opcode)
{
    // The status counts only when the event carries it (parameter length 4 or more).
    return event.code() == HCI_EVENT_COMMAND_COMPLETE && event.parameter_length() >= 4 &&
           event.complete_packets() == 1 && event.complete_opcode() == opcode && event.complete_status() == 0;
}

namespace {

void log_skipped(const hci_event &event)
{
    os_log(strelkit_log, OS_LOG_ERROR, "EVNT: Previous command did not complete yet: %02X", event.code());
}

} // namespace

int hci_exchange_confirm(const hci_exchange &x)
{
    hci_event event;
    const hci_answer answer = hci_exchange_wait(x, event, {.foreign_ends = true, .skipped = log_skipped});
    if (answer == HCI_ANSWER_NONE || answer == HCI_ANSWER_CUT) {
        errno = EIO;
        os_log(strelkit_log, OS_LOG_ERROR, "EVNT: Empty");
        return -1;
    }
    const uint8_t *b = event.bytes;
    if (answer == HCI_ANSWER_COMPLETE && hci_event_confirms(event, x.opcode))
        return 0;
    errno = EBADMSG;
    os_log(strelkit_log, OS_LOG_ERROR, "EVNT: Invalid opcode Got:[0x%x 0x%x 0x%x 0x%x 0x%x 0x%x], waiting for [0x%x] !",
           b[0], b[1], b[2], b[3], b[4], b[5], x.opcode);
    return -1;
}

void hci_owed_answers_end(const char *what)
{
    if (exchange.owed_count != 0 && what != nullptr)
        os_log(strelkit_log, OS_LOG_ERROR, "%s: no late answer is owed any more", what);
    owed_clear();
    exchange.chip_silent = false;
}

void hci_transfer_begin_for_tests(hci_deadline deadline) { transfer_begin(deadline); }

hci_transfer_report hci_transfer_end_for_tests()
{
    transfer_end();
    return exchange.flight.reported;
}

bool hci_last_send_may_have_reached() { return exchange.flight.reported.may_have_reached; }

size_t hci_owed_answers() { return owed_total(); }

void hci_owed_answers_forget()
{
    owed_clear();
    exchange.chip_silent = false;
}

int hci_send_and_wait(uint16_t opcode, std::span<const uint8_t> params, hci_event &answer, hci_answer_form form,
                      uint32_t timeout_ms)
{
    if (params.size() >= 256) {
        std::fputs("Invalid packet size specified. Ignoring command.", stderr);
        return 1;
    }
    hci_exchange x;
    if (hci_exchange_send(x, opcode, params, timeout_ms, form) != 0)
        return HCI_NOT_SENT;
    const hci_answer got = hci_exchange_wait(x, answer);
    if (got == HCI_ANSWER_NONE)
        return HCI_NO_ANSWER;
    const bool wanted = form.further_event != 0 ? got == HCI_ANSWER_EVENT
                                                : got == HCI_ANSWER_COMPLETE || got == HCI_ANSWER_CUT;
    if (!wanted) {
        if (got == HCI_ANSWER_CUT)
            log_owed(opcode, "answer cut before its status");
        else
            os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X refused: status 0x%02X", opcode,
                   got == HCI_ANSWER_REFUSED ? answer.status_status() : answer.complete_status());
        return HCI_NO_ANSWER;
    }
    return 0;
}

int hci_send_command_wait(uint16_t opcode, const void *params, size_t plen, void *reply, size_t *reply_len,
                          uint8_t wait_event)
{
    if (reply_len != nullptr)
        *reply_len = 0;
    if (plen >= 256) {
        std::fputs("Invalid packet size specified. Ignoring command.", stderr);
        return 1;
    }
    const std::span<const uint8_t> block{static_cast<const uint8_t *>(params), params != nullptr ? plen : 0};
    if (reply == nullptr) {
        hci_exchange x;
        return hci_exchange_send(x, opcode, block) != 0 ? -1 : 0;
    }
    hci_answer_form form;
    if (wait_event != HCI_EVENT_COMMAND_COMPLETE)
        form.further_event = wait_event;
    hci_event event;
    if (hci_send_and_wait(opcode, block, event, form) != 0)
        return -1;
    const std::span<const uint8_t> parameters = event.parameters();
    std::memcpy(reply, parameters.data(), parameters.size());
    if (reply_len != nullptr)
        *reply_len = parameters.size();
    return 0;
}

int hci_command_status(uint16_t opcode, std::span<const uint8_t> params, hci_event &answer, uint32_t timeout_ms)
{
    const int result = hci_send_and_wait(opcode, params, answer, {}, timeout_ms);
    if (result == HCI_NOT_SENT)
        return HCI_NOT_SENT;
    if (result != 0 || answer.parameter_length() < 4)
        return HCI_NO_ANSWER;
    return answer.complete_status();
}

int hci_send_vendor_command(const void *params, size_t plen, void *reply, size_t *reply_len)
{
    return hci_send_command_wait(HCI_OP_VENDOR, params, plen, reply, reply_len, HCI_EVENT_VENDOR);
}

bool hci_query(uint16_t opcode, hci_event &event, size_t returned)
{
    hci_exchange x;
    if (hci_exchange_send(x, opcode, {}) != 0)
        return false;
    const hci_answer answer = hci_exchange_wait(x, event);
    // What failed is written down: the wait has said so when nothing came.
    if (answer == HCI_ANSWER_REFUSED)
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X refused: status 0x%02X", opcode, event.status_status());
    else if (answer == HCI_ANSWER_CUT)
        log_owed(opcode, "answer cut before its status");
    else if (answer == HCI_ANSWER_COMPLETE && event.complete_status() != 0)
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X refused: status 0x%02X", opcode,
               event.complete_status());
    else if (answer == HCI_ANSWER_COMPLETE && event.return_parameters().size() < returned)
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: answer of %zu bytes, %zu expected", opcode,
               event.return_parameters().size(), returned);
    else if (answer == HCI_ANSWER_COMPLETE)
        return true;
    return false;
}
