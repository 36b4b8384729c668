#pragma once
// H4 framing and the HCI numbers that callers test; the opcodes and event
// codes are the dictionary's.
#include "os/little_endian.h"
#include "transport/hci_opcodes.h"

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr uint8_t H4_COMMAND = 0x01;
inline constexpr uint8_t H4_ACL = 0x02;
inline constexpr uint8_t H4_SCO = 0x03;
inline constexpr uint8_t H4_EVENT = 0x04;

// The header after the indicator: ACL handle and 16-bit length, SCO handle
// and 8-bit length, event code and 8-bit length.
constexpr size_t h4_header_size(uint8_t indicator) { return indicator == H4_ACL ? 4 : indicator == H4_SCO ? 3 : 2; }

// Event buffers hold code, parameter length and up to 255 parameters.
inline constexpr size_t HCI_EVENT_BUFFER_SIZE = 258;
// A command is opcode (2), parameter length (1) and fewer than 256 parameters.
inline constexpr size_t HCI_COMMAND_MAX = 3 + 255;

// An H4 command packet of N bytes: indicator, opcode, parameter length, and
// N - 4 parameters, zero until the caller fills them in.
template <size_t N> constexpr std::array<uint8_t, N> h4_packet(uint16_t opcode)
{
    static_assert(N >= 4 && N - 4 <= 255, "an H4 command holds 0 to 255 parameters");
    std::array<uint8_t, N> packet{};
    packet[0] = H4_COMMAND;
    le_put16(&packet[1], opcode);
    packet[3] = static_cast<uint8_t>(N - 4);
    return packet;
}
