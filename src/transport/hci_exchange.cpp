#include "transport/hci_exchange.h"

#include "transport/h4.h"
#include "transport/hci_device.h"
#include "transport/hci_events.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint16_t HCI_OPCODE_READ_LOCAL_VERSION = 0x1001;
constexpr uint16_t HCI_OPCODE_READ_LOCAL_NAME = 0x0C14;
constexpr uint16_t HCI_OPCODE_VENDOR = 0xFC00;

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

// Sends one parameterless command and waits for its own Command Complete.
int query(uint16_t opcode, hci_event &event)
{
    const uint8_t command[3] = {static_cast<uint8_t>(opcode & 0xFF), static_cast<uint8_t>(opcode >> 8), 0};
    current_device.ops.send_command(current_device.handle, command, sizeof command);
    return hci_wait_command_complete(event, opcode);
}

} // namespace

int hci_read_event(hci_event &event)
{
    std::memset(event.bytes, 0, sizeof event.bytes);
    event.reported = 0;
    return current_device.ops.read_event(current_device.handle, event.bytes, sizeof event.bytes, &event.reported) < 0
               ? -1
               : 0;
}

int hci_wait_event(hci_event &event, uint8_t code)
{
    for (;;) {
        if (hci_read_event(event) != 0)
            return -1;
        if (event.code() == code)
            return 0;
    }
}

int hci_wait_command_complete(hci_event &event, std::optional<uint16_t> opcode)
{
    for (;;) {
        if (hci_wait_event(event, HCI_EVENT_COMMAND_COMPLETE) != 0)
            return -1;
        if (!opcode.has_value() || event.complete_opcode() == *opcode)
            return 0;
    }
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
    hci_event event;
    event.bytes[0] = static_cast<uint8_t>(opcode & 0xFF);
    event.bytes[1] = static_cast<uint8_t>(opcode >> 8);
    event.bytes[2] = static_cast<uint8_t>(plen);
    if (plen > 0 && params != nullptr)
        std::memcpy(event.bytes + 3, params, plen);
    current_device.ops.send_command(current_device.handle, event.bytes, plen + 3);
    if (reply == nullptr)
        return 0;

    if (hci_wait_event(event, wait_event) != 0)
        return -1;
    const std::span<const uint8_t> parameters = event.parameters();
    std::memcpy(reply, parameters.data(), parameters.size());
    if (reply_len != nullptr)
        *reply_len = parameters.size();
    return 0;
}

int hci_send_vendor_command(const void *params, size_t plen, void *reply, size_t *reply_len)
{
    return hci_send_command_wait(HCI_OPCODE_VENDOR, params, plen, reply, reply_len, HCI_EVENT_VENDOR);
}

int hci_read_local_name(char *name_out, uint8_t *length_out, int print)
{
    if (!device_open_or_complain())
        return 3;
    hci_event event;
    if (query(HCI_OPCODE_READ_LOCAL_NAME, event) != 0)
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
    if (query(HCI_OPCODE_READ_LOCAL_VERSION, event) != 0)
        return -1;
    const uint8_t *b = event.bytes;
    const uint8_t version = b[6];
    const auto revision = static_cast<uint16_t>(b[7] | (b[8] << 8));
    const uint8_t lmp = b[9];
    const auto maker = static_cast<uint16_t>(b[10] | (b[11] << 8));
    const auto subversion = static_cast<uint16_t>(b[12] | (b[13] << 8));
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
