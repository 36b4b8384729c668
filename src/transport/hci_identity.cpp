/*
 * Reads the chip's local name and version through hci_query, then turns them into printed lines
 * and optional output fields. Both public readers first check that a device is open and return 3
 * without any exchange when it is not. When the query fails they return -1, with nothing printed
 * or stored. hci_query_local_version is the one parse of the version answer, shared by
 * hci_read_local_version and hci_read_lmp_subversion. The two lookup tables only give the version
 * report its names.
 */
#include "transport/hci_identity.h"

#include "os/log.h"
#include "transport/hci_device.h"
#include "transport/hci_exchange.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <span>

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
    // Callers return 3 when this fails, before any command is sent.
    if (current_device.is_open != 0)
        return true;
    std::fputs("Device not open yet, use 'device' to open it.\n", stderr);
    return false;
}

} // namespace

const char *hci_version_name(uint8_t version)
{
    // Indexes by the reported version: 3 gives "2.0", and any value past the table gives "NULL".
    return version < std::size(HCI_VERSION_NAMES) ? HCI_VERSION_NAMES[version] : "NULL";
}

const char *hci_manufacturer_name(uint16_t code)
{
    // A linear search; a code with no row gives "<Unknown>".
    for (const manufacturer_name &row : MANUFACTURER_NAMES) {
        if (row.code == code)
            return row.text;
    }
    return "<Unknown>";
}

int hci_read_local_name(char *name_out, uint8_t *length_out, int print)
{
    if (!device_open_or_complain())
        return 3;
    hci_event event;
    // With returned 0, any accepted answer passes, even one whose name is empty.
    if (!hci_query(HCI_OP_READ_LOCAL_NAME, event, 0))
        return -1;
    // The name follows packets, opcode and status, within the event's own
    // length, up to its first NUL or 248 bytes.
    const std::span<const uint8_t> returned = event.return_parameters();
    const size_t limit = returned.size() < HCI_LOCAL_NAME_MAX ? returned.size() : HCI_LOCAL_NAME_MAX;
    const void *nul = std::memchr(returned.data(), 0, limit);
    // For example, 10 returned bytes with a NUL at index 5 give length 5; with no NUL, all 10
    // count.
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
        // Printed high byte first, so a revision of 0x1234 shows as 0x1234.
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
    // Asking for HCI_LOCAL_VERSION_RETURNED bytes after the status keeps every offset read below
    // inside the answer; version is only written once that check passes.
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
    // A 16-bit value is never negative, so -1 stays free to mean failure.
    return version.lmp_subversion;
}
