#pragma once
// How the bcm code reaches the open controller: the route of direct writes,
// the one Command Complete exchange of the setters.
#include "os/little_endian.h"
#include "transport/hci_exchange.h"

#include <cstddef>
#include <cstdint>
#include <span>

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
