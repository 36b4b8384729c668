#pragma once
// H4 framing and the HCI numbers that callers test; the opcodes and event
// codes are the dictionary's.
#include "transport/hci_opcodes.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t H4_COMMAND = 0x01;
inline constexpr uint8_t H4_ACL = 0x02;
inline constexpr uint8_t H4_SCO = 0x03;
inline constexpr uint8_t H4_EVENT = 0x04;

// Event buffers hold code, parameter length and up to 255 parameters.
inline constexpr size_t HCI_EVENT_BUFFER_SIZE = 258;
// A command is opcode (2), parameter length (1) and fewer than 256 parameters.
inline constexpr size_t HCI_COMMAND_MAX = 3 + 255;
