#pragma once
// One event as read_event delivers it (the exchange zeroes the buffer
// before each read). An event that came cut (a record shorter than its own
// length byte says) is never delivered as one: the wait sees only what came
// of it, `came` bytes, and no field past them.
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
    uint16_t came = 0;     // bytes of it that came: code, length and parameters

    // Whether its first n bytes came.
    bool has(size_t n) const { return came >= n; }

    uint8_t code() const { return bytes[0]; }
    uint8_t parameter_length() const { return bytes[1]; }
    // Code, length and parameters, by the event's own length byte.
    std::span<const uint8_t> whole() const { return {bytes, static_cast<size_t>(bytes[1]) + 2}; }
    std::span<const uint8_t> parameters() const { return {bytes + 2, bytes[1]}; }
    uint16_t u16(size_t at) const { return le_get16(bytes + at); }
    uint32_t u32(size_t at) const { return le_get32(bytes + at); }
    // Of a Command Complete: the command packets the chip takes now, the
    // opcode, the status, what follows the status.
    uint8_t complete_packets() const { return bytes[2]; }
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
