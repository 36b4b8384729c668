#include "transport/hci_exchange.h"

#include "os/log.h"
#include "transport/h4.h"
#include "transport/hci_device.h"
#include "transport/hci_events.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// HCI version, revision, LMP version, manufacturer, subversion.
constexpr size_t LOCAL_VERSION_RETURNED = 8;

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

int sent_or_logged(int32_t result, uint16_t opcode)
{
    if (result != 0)
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X was not sent", opcode);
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
    hci_read_deadline_set(deadline);
    const int32_t r = current_device.ops.read_event(current_device.handle, event.bytes, sizeof event.bytes,
                                                    &event.reported);
    hci_read_deadline_set({});
    if (r >= 0)
        return 0;
    // Nothing of a failed read counts as an event.
    std::memset(event.bytes, 0, sizeof event.bytes);
    event.reported = 0;
    return -1;
}

hci_exchange hci_exchange_begin(uint16_t opcode) { return {opcode, hci_deadline_from_now()}; }

int hci_exchange_send(hci_exchange &x, uint16_t opcode, std::span<const uint8_t> params)
{
    x = hci_exchange_begin(opcode);
    if (params.size() > HCI_COMMAND_MAX - 3)
        return sent_or_logged(-1, opcode); // cannot be framed: never cut
    uint8_t command[HCI_COMMAND_MAX] = {};
    const size_t plen = params.size();
    le_put16(command, opcode);
    command[2] = static_cast<uint8_t>(plen);
    if (plen > 0)
        std::memcpy(command + 3, params.data(), plen);
    return sent_or_logged(current_device.ops.send_command(current_device.handle, command, plen + 3), opcode);
}

int hci_exchange_send_packet(hci_exchange &x, std::span<const uint8_t> packet)
{
    const uint16_t opcode = packet.size() >= 3 ? le_get16(packet, 1) : 0;
    x = hci_exchange_begin(opcode);
    return sent_or_logged(current_device.ops.write_packet(current_device.handle, packet.data(), packet.size()),
                          opcode);
}

hci_answer hci_exchange_wait(const hci_exchange &x, hci_event &event, const hci_wait_rule &rule)
{
    for (;;) {
        if (hci_read_event(event, x.deadline) != 0) {
            if (hci_deadline_passed(x.deadline))
                os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: no answer within %u ms", x.opcode,
                       HCI_ANSWER_TIMEOUT_MS);
            return HCI_ANSWER_NONE;
        }
        int answer = -1;
        if (event.code() == HCI_EVENT_COMMAND_COMPLETE) {
            answer = classify_complete(x, event, rule);
        } else if (event.code() == HCI_EVENT_COMMAND_STATUS) {
            if (event.parameter_length() >= 4 && event.status_opcode() == x.opcode && event.status_status() != 0)
                answer = HCI_ANSWER_REFUSED;
        } else if (rule.further_event != 0 && event.code() == rule.further_event) {
            answer = HCI_ANSWER_EVENT;
        }
        if (answer >= 0)
            return static_cast<hci_answer>(answer);
        if (rule.skipped != nullptr)
            rule.skipped(event);
    }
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
    if (answer == HCI_ANSWER_COMPLETE && b[2] == 1 && event.complete_status() == 0)
        return 0;
    errno = EBADMSG;
    os_log(strelkit_log, OS_LOG_ERROR, "EVNT: Invalid opcode Got:[0x%x 0x%x 0x%x 0x%x 0x%x 0x%x], waiting for [0x%x] !",
           b[0], b[1], b[2], b[3], b[4], b[5], x.opcode);
    return -1;
}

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

int hci_send_command_wait(uint16_t opcode, const void *params, size_t plen, void *reply, size_t *reply_len,
                          uint8_t wait_event)
{
    if (reply_len != nullptr)
        *reply_len = 0;
    if (plen >= 256) {
        std::fputs("Invalid packet size specified. Ignoring command.", stderr);
        return 1;
    }
    hci_exchange x;
    if (hci_exchange_send(x, opcode, {static_cast<const uint8_t *>(params), params != nullptr ? plen : 0}) != 0)
        return -1;
    if (reply == nullptr)
        return 0;

    hci_wait_rule rule;
    if (wait_event != HCI_EVENT_COMMAND_COMPLETE)
        rule.further_event = wait_event;
    hci_event event;
    const hci_answer answer = hci_exchange_wait(x, event, rule);
    if (answer == HCI_ANSWER_NONE)
        return -1;
    const bool wanted = rule.further_event != 0 ? answer == HCI_ANSWER_EVENT
                                                : answer == HCI_ANSWER_COMPLETE || answer == HCI_ANSWER_CUT;
    if (!wanted) {
        if (answer == HCI_ANSWER_CUT)
            os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X: answer cut before its status", opcode);
        else
            os_log(strelkit_log, OS_LOG_ERROR, "HCI command 0x%04X refused: status 0x%02X", opcode,
                   answer == HCI_ANSWER_REFUSED ? event.status_status() : event.complete_status());
        return -1;
    }
    const std::span<const uint8_t> parameters = event.parameters();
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
    hci_exchange x;
    if (hci_exchange_send(x, opcode, {}) != 0)
        return false;
    return hci_exchange_wait(x, event) == HCI_ANSWER_COMPLETE && event.complete_status() == 0 &&
           event.return_parameters().size() >= returned;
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
    hci_event event;
    if (!hci_query(HCI_OP_READ_LOCAL_VERSION, event, LOCAL_VERSION_RETURNED))
        return -1;
    const uint8_t version = event.bytes[6];
    const uint16_t revision = event.u16(7);
    const uint8_t lmp = event.bytes[9];
    const uint16_t maker = event.u16(10);
    const uint16_t subversion = event.u16(12);
    if (print != 0) {
        std::printf("Radio Manufacturer:            %s\n", hci_manufacturer_name(maker));
        std::printf("Bluetooth HCI Specification:   %s\n", hci_version_name(version));
        std::printf("Bluetooth HCI Revision:        0x%02X%02X\n", revision >> 8, revision & 0xFF);
        std::printf("Bluetooth LMP Version:         0x%02X\n", lmp);
        std::printf("Bluetooth LMP Subversion:      0x%02X%02X\n", subversion >> 8, subversion & 0xFF);
    }
    if (manufacturer != nullptr)
        *manufacturer = maker;
    if (hci_version != nullptr)
        *hci_version = version;
    if (hci_revision != nullptr)
        *hci_revision = revision;
    if (lmp_version != nullptr)
        *lmp_version = lmp;
    if (lmp_subversion != nullptr)
        *lmp_subversion = subversion;
    return 0;
}
