#pragma once
// One event as read_event delivers it, and the read that every exchange of
// the HCI layer shares: the buffer is zeroed before each read, and the read
// keeps to the deadline it is given.
#include "os/little_endian.h"
#include "transport/h4.h"
#include "transport/hci_deadline.h"

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr size_t HCI_LOCAL_NAME_MAX = 248;

struct hci_event {
    uint8_t bytes[HCI_EVENT_BUFFER_SIZE] = {};
    uint64_t reported = 0; // the length that read_event reported (per binding)

    uint8_t code() const { return bytes[0]; }
    uint8_t parameter_length() const { return bytes[1]; }
    // Code, length and parameters, by the event's own length byte.
    std::span<const uint8_t> whole() const { return {bytes, static_cast<size_t>(bytes[1]) + 2}; }
    std::span<const uint8_t> parameters() const { return {bytes + 2, bytes[1]}; }
    uint16_t u16(size_t at) const { return le_get16(bytes + at); }
    uint32_t u32(size_t at) const { return le_get32(bytes + at); }
    // Of a Command Complete: the opcode, the status, what follows the status.
    uint16_t complete_opcode() const { return u16(3); }
    uint8_t complete_status() const { return bytes[5]; }
    std::span<const uint8_t> return_parameters() const
    {
        return {bytes + 6, bytes[1] > 4 ? static_cast<size_t>(bytes[1]) - 4 : 0};
    }
    // Of a Command Status: the status and the opcode.
    uint8_t status_status() const { return bytes[2]; }
    uint16_t status_opcode() const { return u16(4); }
};

// Reads the next event of current_device by the deadline (none: without
// end); 0, or -1 when the read failed or the deadline passed.
int hci_read_event(hci_event &event, hci_deadline deadline = {});

// The names that the version report prints.
const char *hci_version_name(uint8_t version);
const char *hci_manufacturer_name(uint16_t code);
