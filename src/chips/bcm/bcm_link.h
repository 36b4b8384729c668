#pragma once
// How the bcm code reaches the open controller: the route of direct writes.
// Commands whose status the bcm code reads go through hci_command_status, and
// the setters' confirmation through hci_exchange_confirm.
#include "os/little_endian.h"
#include "transport/hci_exchange.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Writes the whole packet straight to the UART descriptor by the exchange's
// deadline (or, on the other routes, sends it through the exchange with
// write_packet): its size, or -1 (os_write_all). A write that stopped
// part-way at the deadline leaves the exchange's answer owed.
long bcm_write_direct(const hci_exchange &x, int handle, std::span<const uint8_t> packet);
// Reads exactly length bytes from the UART descriptor by the deadline: the
// count read, short when the line ended, or -1 when a read failed or the
// deadline passed (ETIMEDOUT) (os_read_all). 0 on the other routes.
long bcm_read_direct(int handle, uint8_t *data, size_t length, hci_deadline deadline);
