#include "transport/hci_exchange.h"

#include "os/log.h"
#include "transport/h4.h"
#include "transport/hci_device.h"
#include "transport/hci_events.h"
#include "transport/uart_transport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *HCI_VERSION_NAMES[] = {"1.0B", "1.1", "1.2", "2.0", "2.1", "3.0", "4.0", "4.1", "4.2"};

struct manufacturer_name {
    uint16_t code;
    const char *text;
};
constexpr manufacturer_name MANUFACTURER_NAMES[] = {
    {10, "CSR"},
    {13, "Texas Instruments"},
    {15, "Broadcom"},
    {76, "Orvex"},
};

bool device_open_or_complain()
{
    if (current_device.is_open != 0)
        return true;
    std::fputs("Device not open yet, use 'device' to open it.\n", stderr);
    return false;
}

// ---- Answers still owed -----------------------------------------------------
//
// A command whose exchange ended without its own answer may still be answered
// (the chip was late, or a write failed after handing the command on). That
// answer is remembered as owed, so that no other wait takes it for its own.

// A few commands at most can be outstanding: each exchange ends before the next.
constexpr size_t OWED_MAX = 8;

struct owed_answer {
    uint16_t opcode;
    uint8_t answer_event; // HCI_EVENT_COMMAND_COMPLETE, or the further event that answers it
    os_deadline until;  // given up then: one deadline after it was owed
};

struct owed_state {
    owed_answer entries[OWED_MAX];
    size_t count;
};
constinit owed_state owed{};

void owed_remove(size_t at)
{
    for (size_t i = at + 1; i < owed.count; ++i)
        owed.entries[i - 1] = owed.entries[i];
    --owed.count;
}

void owed_expire()
{
    for (size_t i = 0; i < owed.count;) {
        if (os_deadline_passed(owed.entries[i].until))
            owed_remove(i);
        else
            ++i;
    }
}

long owed_find(uint16_t opcode)
{
    for (size_t i = 0; i < owed.count; ++i)
        if (owed.entries[i].opcode == opcode)
            return static_cast<long>(i);
    return -1;
}

void owe(uint16_t opcode, uint8_t answer_event)
{
    owed_expire();
    const long found = owed_find(opcode);
    if (found >= 0)
        owed_remove(static_cast<size_t>(found));
    if (owed.count == OWED_MAX)
        owed_remove(0); // the oldest is the least likely to come
    owed.entries[owed.count++] = {opcode, answer_event, os_deadline_after_ms(HCI_ANSWER_TIMEOUT_MS)};
}

// Whether the event is a late answer still owed (and then drops it, with a
// record); `current` is the opcode of the exchange in progress, -1 for none.
bool owed_taken(const hci_event &event, long current)
{
    if (owed.count == 0)
        return false;
    owed_expire();
    const uint8_t code = event.code();
    const uint8_t length = event.parameter_length();
    if (code == HCI_EVENT_COMMAND_COMPLETE && length >= 3 && event.complete_opcode() == HCI_OP_RESET) {
        // The chip has dropped whatever it still held. A reset never waits
        // for an owed one (owed_settle): it takes the first reset answer as
        // its own, and the other stays owed.
        const bool reset_owed = owed_find(HCI_OP_RESET) >= 0;
        const bool own = current == HCI_OP_RESET;
        if (owed.count > (own && reset_owed ? 1u : 0u))
            os_log(strelkit_log, OS_LOG_ERROR, "HCI Reset answered: no late answer of another command is owed any more");
        owed.count = 0;
        if (own && reset_owed)
            owe(HCI_OP_RESET, HCI_EVENT_COMMAND_COMPLETE);
        else if (reset_owed)
            os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: its late answer came and was dropped", HCI_OP_RESET);
        return reset_owed && !own;
    }
    for (size_t i = 0; i < owed.count; ++i) {
        const owed_answer &o = owed.entries[i];
        if (o.opcode == current)
            continue;
        bool answers = false;
        if (code == HCI_EVENT_COMMAND_COMPLETE && length >= 3 && event.complete_opcode() == o.opcode) {
            // Accepted while a further event was owed: that event follows.
            if (o.answer_event != HCI_EVENT_COMMAND_COMPLETE && length >= 4 && event.complete_status() == 0)
                return true;
            answers = true;
        } else if (code == HCI_EVENT_COMMAND_STATUS && length >= 4 && event.status_opcode() == o.opcode) {
            if (event.status_status() == 0)
                return false; // pending: dropped like any other
            answers = true;
        } else if (o.answer_event != HCI_EVENT_COMMAND_COMPLETE && code == o.answer_event) {
            answers = true;
        }
        if (answers) {
            os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: its late answer came and was dropped", o.opcode);
            owed_remove(i);
            return true;
        }
    }
    return false;
}

// Before a command of this opcode goes out, its late answer still owed is
// waited for: the first answer of that opcode is the old one, and only then
// can the new one's be told from it. An answer that does not come holds the
// command up no longer than the debt lasts, at most one deadline. HCI Reset
// does not wait: the chip drops what it held when it resets.
void owed_settle(uint16_t opcode)
{
    if (opcode == HCI_OP_RESET)
        return;
    owed_expire();
    const long found = owed_find(opcode);
    if (found < 0)
        return;
    const hci_deadline until = owed.entries[found].until;
    if (current_device.is_open != 0) {
        hci_event event;
        while (owed_find(opcode) >= 0 && hci_read_event(event, until) == 0)
            (void)owed_taken(event, -1);
    }
    if (const long left = owed_find(opcode); left >= 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: its late answer did not come; the next one goes out",
               opcode);
        owed_remove(static_cast<size_t>(left));
    }
}

// A failed write that may still have reached the chip leaves its answer owed.
int sent_or_logged(int32_t result, uint16_t opcode)
{
    if (result == 0)
        return 0;
    if (hci_io_may_have_reached()) {
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X may have reached the chip, though its write failed",
               opcode);
        owe(opcode, HCI_EVENT_COMMAND_COMPLETE);
    } else {
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X was not sent", opcode);
    }
    return result;
}

// Hands the command to the binding within the exchange's deadline.
int32_t transfer(const hci_exchange &x, int32_t (*operation)(uint64_t, const uint8_t *, uint64_t),
                 const uint8_t *data, uint64_t length)
{
    hci_io_begin(x.deadline);
    const int32_t result = operation(current_device.handle, data, length);
    hci_io_end();
    return result;
}

// What a Command Complete says of the exchange, or -1 when it is dropped.
int classify_complete(const hci_exchange &x, const hci_event &event, const hci_wait_rule &rule)
{
    const uint8_t length = event.parameter_length();
    const bool carries_opcode = length >= 3;
    const bool own = carries_opcode && event.complete_opcode() == x.opcode;
    if (length < 4) {
        // Cut before its status: it cannot confirm anything.
        if (own || rule.foreign_ends)
            return HCI_ANSWER_CUT;
        return -1;
    }
    if (!own)
        return rule.foreign_ends ? HCI_ANSWER_FOREIGN : -1;
    if (rule.further_event != 0 && event.complete_status() == 0)
        return -1; // accepted: the further event follows
    return HCI_ANSWER_COMPLETE;
}

} // namespace

int hci_read_event(hci_event &event, hci_deadline deadline)
{
    std::memset(event.bytes, 0, sizeof event.bytes);
    event.reported = 0;
    hci_io_begin(deadline);
    const int32_t r = current_device.ops.read_event(current_device.handle, event.bytes, sizeof event.bytes,
                                                    &event.reported);
    hci_io_end();
    if (r >= 0)
        return 0;
    // Nothing of a failed read counts as an event.
    std::memset(event.bytes, 0, sizeof event.bytes);
    event.reported = 0;
    return -1;
}

hci_exchange hci_exchange_begin(uint16_t opcode, uint32_t timeout_ms)
{
    owed_settle(opcode);
    if (current_device.is_open != 0 && current_device.binding == HCI_BINDING_UART)
        uart_bring_in_step(current_device.handle);
    return {opcode, hci_deadline_after_ms(timeout_ms), timeout_ms};
}

void hci_exchange_abandon(const hci_exchange &x) { owe(x.opcode, HCI_EVENT_COMMAND_COMPLETE); }

int hci_exchange_send(hci_exchange &x, uint16_t opcode, std::span<const uint8_t> params, uint32_t timeout_ms)
{
    x = hci_exchange_begin(opcode, timeout_ms);
    if (params.size() > HCI_COMMAND_MAX - 3) {
        hci_io_begin({});
        return sent_or_logged(-1, opcode); // cannot be framed: never cut
    }
    uint8_t command[HCI_COMMAND_MAX] = {};
    const size_t plen = params.size();
    le_put16(command, opcode);
    command[2] = static_cast<uint8_t>(plen);
    if (plen > 0)
        std::memcpy(command + 3, params.data(), plen);
    return sent_or_logged(transfer(x, current_device.ops.send_command, command, plen + 3), opcode);
}

int hci_exchange_send_packet(hci_exchange &x, std::span<const uint8_t> packet)
{
    const uint16_t opcode = packet.size() >= 3 ? le_get16(packet, 1) : 0;
    x = hci_exchange_begin(opcode);
    return sent_or_logged(transfer(x, current_device.ops.write_packet, packet.data(), packet.size()), opcode);
}

hci_answer hci_exchange_wait(const hci_exchange &x, hci_event &event, const hci_wait_rule &rule)
{
    for (;;) {
        if (hci_read_event(event, x.deadline) != 0) {
            if (os_deadline_passed(x.deadline)) {
                if (hci_io_was_cut()) {
                    // What came of the answer is gone with the rest of it.
                    os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: answer cut at the deadline (%u ms)",
                           x.opcode, x.timeout_ms);
                } else {
                    os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: no answer within %u ms", x.opcode,
                           x.timeout_ms);
                    owe(x.opcode, rule.further_event != 0 ? rule.further_event : HCI_EVENT_COMMAND_COMPLETE);
                }
            }
            return HCI_ANSWER_NONE;
        }
        if (owed_taken(event, x.opcode))
            continue;
        int answer = -1;
        if (event.code() == HCI_EVENT_COMMAND_COMPLETE) {
            answer = classify_complete(x, event, rule);
        } else if (event.code() == HCI_EVENT_COMMAND_STATUS) {
            if (event.parameter_length() >= 4 && event.status_opcode() == x.opcode && event.status_status() != 0)
                answer = HCI_ANSWER_REFUSED;
        } else if (rule.further_event != 0 && event.code() == rule.further_event) {
            answer = HCI_ANSWER_EVENT;
        }
        if (answer == HCI_ANSWER_FOREIGN)
            owe(x.opcode, HCI_EVENT_COMMAND_COMPLETE); // its own answer may still come
        if (answer >= 0)
            return static_cast<hci_answer>(answer);
        if (rule.skipped != nullptr)
            rule.skipped(event);
    }
}

bool hci_event_confirms(const hci_event &event, uint16_t opcode)
{
    // The status counts only when the event carries it (parameter length 4 or more).
    return event.code() == HCI_EVENT_COMMAND_COMPLETE && event.parameter_length() >= 4 && event.bytes[2] == 1 &&
           event.complete_opcode() == opcode && event.complete_status() == 0;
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

size_t hci_owed_answers()
{
    owed_expire();
    return owed.count;
}

void hci_owed_answers_forget() { owed.count = 0; }

const char *hci_version_name(uint8_t version)
{
    return version < std::size(HCI_VERSION_NAMES) ? HCI_VERSION_NAMES[version] : "NULL";
}

const char *hci_manufacturer_name(uint16_t code)
{
    for (const manufacturer_name &row : MANUFACTURER_NAMES) {
        if (row.code == code)
            return row.text;
    }
    return "<Unknown>";
}

namespace {

// hci_send_command_wait with its own deadline: 0, 1 for an oversized block,
// HCI_NOT_SENT, or HCI_NO_ANSWER.
int send_and_wait(uint16_t opcode, std::span<const uint8_t> params, hci_event &event, uint8_t wait_event,
                  uint32_t timeout_ms)
{
    if (params.size() >= 256) {
        std::fputs("Invalid packet size specified. Ignoring command.", stderr);
        return 1;
    }
    hci_exchange x;
    if (hci_exchange_send(x, opcode, params, timeout_ms) != 0)
        return HCI_NOT_SENT;

    hci_wait_rule rule;
    if (wait_event != HCI_EVENT_COMMAND_COMPLETE)
        rule.further_event = wait_event;
    const hci_answer answer = hci_exchange_wait(x, event, rule);
    if (answer == HCI_ANSWER_NONE)
        return HCI_NO_ANSWER;
    const bool wanted = rule.further_event != 0 ? answer == HCI_ANSWER_EVENT
                                                : answer == HCI_ANSWER_COMPLETE || answer == HCI_ANSWER_CUT;
    if (!wanted) {
        if (answer == HCI_ANSWER_CUT)
            os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: answer cut before its status", opcode);
        else
            os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X refused: status 0x%02X", opcode,
                   answer == HCI_ANSWER_REFUSED ? event.status_status() : event.complete_status());
        return HCI_NO_ANSWER;
    }
    return 0;
}

} // namespace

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
    hci_event event;
    if (send_and_wait(opcode, block, event, wait_event, HCI_ANSWER_TIMEOUT_MS) != 0)
        return -1;
    const std::span<const uint8_t> parameters = event.parameters();
    std::memcpy(reply, parameters.data(), parameters.size());
    if (reply_len != nullptr)
        *reply_len = parameters.size();
    return 0;
}

int hci_command_status(uint16_t opcode, std::span<const uint8_t> params, hci_event &answer, uint32_t timeout_ms)
{
    const int result = send_and_wait(opcode, params, answer, HCI_EVENT_COMMAND_COMPLETE, timeout_ms);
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
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: answer cut before its status", opcode);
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

int hci_read_local_name(char *name_out, uint8_t *length_out, int print)
{
    if (!device_open_or_complain())
        return 3;
    hci_event event;
    if (!hci_query(HCI_OP_READ_LOCAL_NAME, event, 0))
        return -1;
    // The name follows packets, opcode and status, within the event's own
    // length, up to its first NUL or 248 bytes.
    const std::span<const uint8_t> returned = event.return_parameters();
    const size_t limit = returned.size() < HCI_LOCAL_NAME_MAX ? returned.size() : HCI_LOCAL_NAME_MAX;
    const void *nul = std::memchr(returned.data(), 0, limit);
    const size_t length = (nul != nullptr) ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - returned.data())
                                           : limit;
    if (print != 0)
        std::printf("Local Name: %.*s\n", static_cast<int>(length), reinterpret_cast<const char *>(returned.data()));
    if (name_out != nullptr)
        std::memcpy(name_out, returned.data(), length);
    if (length_out != nullptr)
        *length_out = static_cast<uint8_t>(length);
    return 0;
}

int hci_read_local_version(uint16_t *manufacturer, uint8_t *hci_version, uint16_t *hci_revision,
                           uint8_t *lmp_version, uint16_t *lmp_subversion, int print)
{
    if (!device_open_or_complain())
        return 3;
    hci_local_version v{};
    if (!hci_query_local_version(v))
        return -1;
    if (print != 0) {
        std::printf("Radio Manufacturer:            %s\n", hci_manufacturer_name(v.manufacturer));
        std::printf("Bluetooth HCI Specification:   %s\n", hci_version_name(v.hci_version));
        std::printf("Bluetooth HCI Revision:        0x%02X%02X\n", v.hci_revision >> 8, v.hci_revision & 0xFF);
        std::printf("Bluetooth LMP Version:         0x%02X\n", v.lmp_version);
        std::printf("Bluetooth LMP Subversion:      0x%02X%02X\n", v.lmp_subversion >> 8, v.lmp_subversion & 0xFF);
    }
    if (manufacturer != nullptr)
        *manufacturer = v.manufacturer;
    if (hci_version != nullptr)
        *hci_version = v.hci_version;
    if (hci_revision != nullptr)
        *hci_revision = v.hci_revision;
    if (lmp_version != nullptr)
        *lmp_version = v.lmp_version;
    if (lmp_subversion != nullptr)
        *lmp_subversion = v.lmp_subversion;
    return 0;
}

bool hci_query_local_version(hci_local_version &version)
{
    hci_event event;
    if (!hci_query(HCI_OP_READ_LOCAL_VERSION, event, HCI_LOCAL_VERSION_RETURNED))
        return false;
    version.hci_version = event.bytes[HCI_LOCAL_VERSION_HCI_VERSION_AT];
    version.hci_revision = event.u16(HCI_LOCAL_VERSION_HCI_REVISION_AT);
    version.lmp_version = event.bytes[HCI_LOCAL_VERSION_LMP_VERSION_AT];
    version.manufacturer = event.u16(HCI_LOCAL_VERSION_MANUFACTURER_AT);
    version.lmp_subversion = event.u16(HCI_LOCAL_VERSION_LMP_SUBVERSION_AT);
    return true;
}

int32_t hci_read_lmp_subversion()
{
    // Only a version the chip reported in a whole, accepted answer counts.
    hci_local_version version{};
    if (!hci_query_local_version(version))
        return -1;
    os_log(strelkit_log, OS_LOG_INFO, "LMP Subversion: 0x%02X%02x", version.lmp_subversion >> 8,
           version.lmp_subversion & 0xFF);
    return version.lmp_subversion;
}
