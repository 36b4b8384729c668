#pragma once
// Little-endian fields, low byte first: HCI packets, firmware records,
// device-tree values and the user-client wire all keep their numbers so.
// The one set of helpers of the tool, the simulator and the tests; the
// caller has checked that the bytes are there.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

constexpr uint16_t le_get16(const uint8_t *at)
{
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

constexpr uint32_t le_get32(const uint8_t *at)
{
    return static_cast<uint32_t>(le_get16(at)) | static_cast<uint32_t>(le_get16(at + 2)) << 16;
}

// The field that starts at byte at of bytes.
constexpr uint16_t le_get16(std::span<const uint8_t> bytes, size_t at) { return le_get16(bytes.data() + at); }
constexpr uint32_t le_get32(std::span<const uint8_t> bytes, size_t at) { return le_get32(bytes.data() + at); }

constexpr void le_put16(uint8_t *at, uint16_t value)
{
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

constexpr void le_put32(uint8_t *at, uint32_t value)
{
    le_put16(at, static_cast<uint16_t>(value));
    le_put16(at + 2, static_cast<uint16_t>(value >> 16));
}

// Appended to a packet or a message that grows.
inline void le_append16(std::vector<uint8_t> &out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

inline void le_append32(std::vector<uint8_t> &out, uint32_t value)
{
    le_append16(out, static_cast<uint16_t>(value));
    le_append16(out, static_cast<uint16_t>(value >> 16));
}
