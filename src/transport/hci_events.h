#pragma once
// One event as read_event delivers it, and the waits that every exchange of
// the HCI layer shares: the buffer is zeroed before each read, and a failed
// read ends the wait.
#include "transport/h4.h"

#include <cstddef>
#include <cstdint>
#include <optional>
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
    // Of a Command Complete: the opcode, the status, what follows the status.
    uint16_t complete_opcode() const { return static_cast<uint16_t>(bytes[3] | (bytes[4] << 8)); }
    uint8_t complete_status() const { return bytes[5]; }
    std::span<const uint8_t> return_parameters() const
    {
        return {bytes + 6, bytes[1] > 4 ? static_cast<size_t>(bytes[1]) - 4 : 0};
    }
};

// Reads the next event of current_device; 0, or -1 when the read failed.
int hci_read_event(hci_event &event);
// Reads until an event with the code arrives, dropping others; 0 or -1.
int hci_wait_event(hci_event &event, uint8_t code);
// Reads until a Command Complete (of the opcode, when given); 0 or -1.
int hci_wait_command_complete(hci_event &event, std::optional<uint16_t> opcode);

// The names that the version report prints.
const char *hci_version_name(uint8_t version);
const char *hci_manufacturer_name(uint16_t code);
