#pragma once
// How the bcm code reaches the open controller: the route of direct writes,
// the one Command Complete exchange of the setters.
#include "transport/hci_exchange.h"

#include <cstddef>
#include <cstdint>
#include <span>

enum bcm_route {
    BCM_ROUTE_NONE,   // no transport open
    BCM_ROUTE_UART,   // the UART descriptor takes direct writes and reads
    BCM_ROUTE_PACKET, // kernel HCI: whole packets only
    BCM_ROUTE_PCIE,
};

bcm_route bcm_current_route();

// Writes the whole packet straight to the UART descriptor (or, on the other
// routes, hands it to write_packet): its size, or -1 (os_write_all).
long bcm_write_direct(int handle, std::span<const uint8_t> packet);
// Reads exactly length bytes from the UART descriptor by the deadline: the
// count read, short when the line ended, or -1 when a read failed or the
// deadline passed (ETIMEDOUT) (os_read_all). 0 on the other routes.
long bcm_read_direct(int handle, uint8_t *data, size_t length, hci_deadline deadline);

// Sends a command and waits for its Command Complete into a 256-byte area:
// the status byte, or -1 when no Command Complete with a status arrived.
int bcm_command_status(uint16_t opcode, std::span<const uint8_t> params, uint8_t reply[256],
                       size_t *reply_len = nullptr);

inline void bcm_put_le16(uint8_t *at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}
inline void bcm_put_le32(uint8_t *at, uint32_t value)
{
    bcm_put_le16(at, value);
    bcm_put_le16(at + 2, value >> 16);
}
inline uint32_t bcm_get_le32(const uint8_t *at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}
