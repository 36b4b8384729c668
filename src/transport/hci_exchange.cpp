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
// comes, until the chip is reset or loses its power. The table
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

// What an event, as far as it came, says of a command of this opcode and form.
enum answer_reading {
    READS_NOTHING,  // not its answer
    READS_PENDING,  // accepted, its answer follows: a Command Status of status 0, or a
                    // Command Complete of status 0 when an event answers the command
    READS_COMPLETE, // its Command Complete with the status
    READS_CUT,      // its Command Complete without the status
    READS_REFUSED,  // its Command Status with a non-zero status
    READS_EVENT,    // the further event of its form
};

answer_reading reading_of(uint16_t opcode, const hci_answer_form &form, const hci_event &event)
{
    const uint8_t code = event.code();
    if (!event.has(1))
        return READS_NOTHING;
    if (code == HCI_EVENT_COMMAND_COMPLETE) {
        // Packets, opcode, status: the opcode is in bytes 3 and 4.
        if (!event.has(5) || event.complete_opcode() != opcode)
            return READS_NOTHING;
        if (!event.has(6))
            return READS_CUT;
        return form.further_event != 0 && event.complete_status() == 0 ? READS_PENDING : READS_COMPLETE;
    }
    if (code == HCI_EVENT_COMMAND_STATUS) {
        // Status, packets, opcode: a Command Status without its opcode is nobody's.
        if (!event.has(6) || event.status_opcode() != opcode)
            return READS_NOTHING;
        return event.status_status() == 0 ? READS_PENDING : READS_REFUSED;
    }
    if (form.further_event != 0 && code == form.further_event &&
        (form.is_answer == nullptr || form.is_answer(event, form.value)))
        return READS_EVENT;
    return READS_NOTHING;
}

bool is_reset_answer(const hci_event &event)
{
    return event.code() == HCI_EVENT_COMMAND_COMPLETE && event.has(5) && event.complete_opcode() == HCI_OP_RESET;
}

// An HCI Reset's Command Complete while answers are owed. It ends them only
// while a reset is in flight or owed: the chip has then dropped whatever it
// still held. A reset never waits for an owed one (owed_settle): it takes
// the first reset answer as its own, and the other stays owed. Otherwise it
// answers no command and is dropped; the debts stay.
bool reset_answer_taken(long current)
{
    owed_answer *reset = owed_find(HCI_OP_RESET);
    const uint16_t resets = reset != nullptr ? reset->count : 0;
    const bool own = current == HCI_OP_RESET;
    if (!own && resets == 0) {
        os_log(strelkit_log, OS_LOG_ERROR,
               "HCI Reset answered, though no HCI Reset was sent: the answer was dropped, the late answers are still owed");
        return true;
    }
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

// Whether the event (whole, or as far as it came) is a late answer still
// owed, and then drops it (with a record). `current` is the opcode of the
// command in flight, or -1; an answer of its own opcode is its own, since
// nothing can tell the two apart.
bool owed_taken(const hci_event &event, long current)
{
    if (exchange.owed_count == 0)
        return false;
    if (is_reset_answer(event))
        return reset_answer_taken(current);
    for (size_t i = 0; i < exchange.owed_count; ++i) {
        owed_answer &o = exchange.owed[i];
        if (o.opcode == current)
            continue;
        const answer_reading reading = reading_of(o.opcode, o.form, event);
        if (reading == READS_NOTHING)
            continue;
        if (reading == READS_PENDING) {
            // Accepted: its answer follows.
            log_owed(o.opcode, event.code() == HCI_EVENT_COMMAND_COMPLETE
                                   ? "the old command's late Command Complete came and was dropped; its event is still owed"
                                   : "the old command's late Command Status came and was dropped");
            return true;
        }
        const uint16_t opcode = o.opcode;
        const hci_answer_form form = o.form;
        log_owed(opcode, event.has(2u + event.parameter_length()) ? "its late answer came and was dropped"
                                                                  : "its late answer came cut and was dropped");
        --o.count;
        owed_compact();
        // The chip did what the command asked: what the host follows, it follows now.
        if (reading == READS_COMPLETE && event.complete_status() == 0 && form.late_accepted != nullptr)
            form.late_accepted(opcode, form.value);
        return true;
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

// What came of a packet that a read cut, as an event of its own: its first
// bytes (no byte past what came), when it is an event whose code came.
bool cut_event(const hci_cut_packet &p, hci_event &event)
{
    if (p.indicator != H4_EVENT || p.came < 2)
        return false;
    event.came = static_cast<uint16_t>(std::min<size_t>(p.came - 1u, sizeof p.head));
    std::memcpy(event.bytes, p.head, event.came);
    return true;
}

// Reads the next event by the deadline: 0, or -1 when the read failed or the
// deadline passed. Nothing of a failed read counts as an event: only what
// came of an event that the read cut is in `event` (event.came bytes, the
// transfer's report says so). Anything that came shows the chip answers again.
int read_event(hci_event &event, hci_deadline deadline)
{
    std::memset(event.bytes, 0, sizeof event.bytes);
    event.reported = 0;
    event.came = 0;
    transfer_begin(deadline);
    const int32_t r = current_device.ops.read_event(current_device.handle, event.bytes, sizeof event.bytes,
                                                    &event.reported);
    transfer_end();
    if (r >= 0) {
        event.came = static_cast<uint16_t>(2u + event.bytes[1]);
        exchange.chip_silent = false;
        return 0;
    }
    std::memset(event.bytes, 0, sizeof event.bytes);
    event.reported = 0;
    if (exchange.flight.reported.cut && cut_event(exchange.flight.reported.packet, event))
        exchange.chip_silent = false;
    return -1;
}

// Whether the failed read cut an event, which is then in `event` as far as it came.
bool read_cut_an_event(const hci_event &event) { return exchange.flight.reported.cut && event.has(1); }

void bring_in_step()
{
    if (current_device.is_open != 0)
        current_device.bring_in_step(current_device.handle);
}

// What came of a packet that a read cut, for the record: "an ACL packet
// cut at the deadline (15 of 69 bytes)".
void describe_cut(const hci_cut_packet &p, const char *where, char *text, size_t size);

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
        while (until.at_ns != 0) {
            const bool whole = read_event(event, until) == 0;
            if (!whole && !read_cut_an_event(event))
                break;
            if (!owed_taken(event, -1) && !whole) {
                char text[96];
                describe_cut(exchange.flight.reported.packet, "", text, sizeof text);
                os_log(strelkit_log, OS_LOG_ERROR, "%s came and was dropped", text);
            }
            if (!whole && os_deadline_passed(until))
                break;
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
    exchange.flight.reported = {};
    owed_settle(opcode);
    // The settle's own reads may have cut a packet: one more drain then, not
    // otherwise (a drain that ended unquiet has said so once).
    if (exchange.flight.reported.cut)
        bring_in_step();
    x = {opcode, command, form, hci_deadline_after_ms(timeout_ms), timeout_ms};
    exchange.flight = {opcode, {}, {}};
    // The last row is an HCI Reset's, which ends every debt.
    const size_t rows = opcode == HCI_OP_RESET ? OWED_MAX : OWED_MAX - 1;
    if (!command || exchange.owed_count < rows || owed_find(opcode) != nullptr)
        return true;
    os_log(strelkit_log, OS_LOG_ERROR,
           "HCI command 0x%04X was not sent: %zu commands still owe their answers; an HCI Reset or a power cycle "
           "ends that",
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

void describe_cut(const hci_cut_packet &p, const char *where, char *text, size_t size)
{
    if (p.whole != 0)
        std::snprintf(text, size, "%s cut%s (%u of %u bytes)", cut_packet_name(p), where,
                      static_cast<unsigned>(p.came), static_cast<unsigned>(p.whole));
    else
        std::snprintf(text, size, "%s cut%s (%u bytes of it came)", cut_packet_name(p), where,
                      static_cast<unsigned>(p.came));
}

// Whether what came of a cut event shows that it was the command's own
// answer: its Command Complete or refusal, or the further event of its form.
// A Command Complete cut before its status that a further event was to
// follow tells nothing: it may have been an acceptance.
bool cut_was_own_answer(const hci_exchange &x, const hci_event &cut)
{
    if (!x.command)
        return false;
    switch (reading_of(x.opcode, x.form, cut)) {
    case READS_COMPLETE:
    case READS_REFUSED:
    case READS_EVENT: return true;
    case READS_CUT: return x.form.further_event == 0;
    default: return false;
    }
}

// The wait ended at the deadline: says what came of the answer, and owes it.
void deadline_passed(const hci_exchange &x)
{
    const hci_transfer_report &r = exchange.flight.reported;
    if (r.cut) {
        char text[96];
        describe_cut(r.packet, " at the deadline", text, sizeof text);
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: no answer within %u ms; %s", x.opcode, x.timeout_ms,
               text);
    } else {
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: no answer within %u ms", x.opcode, x.timeout_ms);
    }
    owe(x);
}

// A read of the wait failed: true when the wait reads on. An event that came
// cut and shows it was the command's answer ends the wait without it (not
// owed: it came); one that was not is dropped, and the wait reads on while
// its deadline lasts. A read that failed otherwise, or at the deadline,
// leaves the command's answer owed, since the command went out whole and
// the chip answers it.
bool read_on_after_failure(const hci_exchange &x, const hci_event &cut)
{
    const hci_transfer_report &r = exchange.flight.reported;
    const bool passed = x.deadline.at_ns != 0 && os_deadline_passed(x.deadline);
    const long current = x.command ? static_cast<long>(x.opcode) : -1;
    if (read_cut_an_event(cut) && !owed_taken(cut, current)) {
        if (cut_was_own_answer(x, cut)) {
            // What came of the answer is gone with the rest of it.
            if (passed)
                os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: answer cut at the deadline (%u ms)", x.opcode,
                       x.timeout_ms);
            else
                os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: answer cut (%u of %u bytes came)", x.opcode,
                       static_cast<unsigned>(r.packet.came), static_cast<unsigned>(r.packet.whole));
            return false;
        }
        if (!passed) {
            char text[96];
            describe_cut(r.packet, "", text, sizeof text);
            if (x.command)
                os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: %s came and was dropped", x.opcode, text);
            else
                os_log(strelkit_log, OS_LOG_ERROR, "%s came and was dropped", text);
            return true;
        }
    } else if (read_cut_an_event(cut) && !passed) {
        return true; // a late answer of another command, cut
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

// What a Command Complete says of the exchange, or -1 when it is dropped. A
// Command Complete that ends the wait without being the command's own
// answer leaves that answer owed.
int classify_complete(const hci_exchange &x, const hci_event &event, const hci_wait_rule &rule)
{
    if (x.command) {
        switch (reading_of(x.opcode, x.form, event)) {
        case READS_CUT: return HCI_ANSWER_CUT; // without its status it cannot confirm anything
        case READS_PENDING: return -1;         // accepted: the further event follows
        case READS_COMPLETE: return HCI_ANSWER_COMPLETE;
        default: break;
        }
    }
    if (!rule.foreign_ends)
        return -1;
    if (x.command)
        owe(x); // its own answer may still come
    return event.has(6) ? HCI_ANSWER_FOREIGN : HCI_ANSWER_CUT;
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

int hci_exchange_send_packet(hci_exchange &x, std::span<const uint8_t> packet, hci_write_operation write,
                             hci_answer_form form)
{
    const uint16_t opcode = packet.size() >= 3 ? le_get16(packet, 1) : 0;
    if (!begin(x, opcode, true, form, HCI_ANSWER_TIMEOUT_MS))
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
            if (read_on_after_failure(x, event))
                continue;
            std::memset(event.bytes, 0, sizeof event.bytes);
            event.came = 0;
            log_afterwards();
            return HCI_ANSWER_NONE;
        }
        if (owed_taken(event, current))
            continue;
        int answer = -1;
        const uint8_t code = event.code();
        if (code == HCI_EVENT_COMMAND_COMPLETE) {
            answer = classify_complete(x, event, rule);
        } else if (x.command) {
            const answer_reading reading = reading_of(x.opcode, x.form, event);
            if (reading == READS_REFUSED)
                answer = HCI_ANSWER_REFUSED;
            else if (reading == READS_EVENT)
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
    if (exchange.owed_count != 0) {
        if (what != nullptr)
            os_log(strelkit_log, OS_LOG_ERROR, "%s: no late answer is owed any more", what);
        // What the chip sent before and the host has not read yet would be
        // taken for the next command's answer: it goes with the chip's state.
        if (current_device.is_open != 0)
            current_device.drop_held(current_device.handle);
    }
    owed_clear();
    exchange.chip_silent = false;
}

namespace {

// The chip switched when it accepted; the host's side follows now.
void host_follows_speed(uint16_t opcode, uint32_t baud)
{
    os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: the chip took the speed of %u baud; the host follows", opcode,
           baud);
    if (current_device.is_open != 0)
        current_device.ops.set_speed(current_device.handle, baud);
}

} // namespace

hci_answer_form hci_speed_change_form(uint32_t baud)
{
    return {.late_accepted = host_follows_speed, .value = baud};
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
