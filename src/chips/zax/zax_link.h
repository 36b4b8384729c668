#pragma once
// How the zax code talks to the open controller: raw H4 packets out, events
// in, one routine that waits for an event and one Command Complete test.
#include "transport/h4.h"

#include <cstddef>
#include <cstdint>
#include <span>

struct zax_event {
    uint8_t bytes[HCI_EVENT_BUFFER_SIZE];
    uint64_t length; // as read_event reported it (its meaning is the binding's)

    uint16_t u16(size_t at) const { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); }
    uint32_t u32(size_t at) const
    {
        return static_cast<uint32_t>(u16(at)) | static_cast<uint32_t>(u16(at + 2)) << 16;
    }
};

enum zax_skip { ZAX_SKIP_QUIETLY, ZAX_SKIP_LOGGED };

// Reads events (the buffer zeroed before each read) until one with the code
// arrives; events of other codes are dropped, with a record when asked.
// -1 when a read fails or an event shorter than min_length arrives.
int zax_await_event(zax_event &event, uint8_t code, zax_skip skip = ZAX_SKIP_QUIETLY, uint64_t min_length = 0);

// A Command Complete for the opcode: one command packet, status 0.
bool zax_complete_for(const zax_event &event, uint16_t opcode);

// write_packet and send_command of current_device.
int32_t zax_write_packet(std::span<const uint8_t> packet);
int32_t zax_send_command(std::span<const uint8_t> command);

// Whether a transport is open; prints the "open it first" text when not.
bool zax_require_open();
// Whether the open transport is the UART binding, whose handle is its descriptor.
bool zax_uart_open();

// The value of the environment variable that a "$NAME" argument names,
// after the override line; null (and the line shows "(unset)") when unset.
const char *zax_env_argument(const char *what, const char *text);

inline void zax_put_le16(uint8_t *at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}
inline void zax_put_le32(uint8_t *at, uint32_t value)
{
    zax_put_le16(at, value);
    zax_put_le16(at + 2, value >> 16);
}
