#pragma once
// How the bcm code reaches the open controller: the route of its command
// packets. Commands whose status the bcm code reads go through
// hci_command_status, and the setters' confirmation through
// hci_exchange_confirm.
#include "os/little_endian.h"
#include "transport/hci_exchange.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Whether the open transport takes the bcm commands' packets straight on its
// descriptor: only the UART has one; the others take whole packets.
bool bcm_direct_route();

// Sends a whole H4 command packet through the exchange: written straight to
// the UART descriptor when `direct`, else with write_packet. 0, or the
// route's failure (-1 for a direct write, errno telling why; the binding's
// result otherwise), with the exchange's record. A direct write that stopped
// part-way at the deadline leaves the answer owed.
int32_t bcm_send_packet(hci_exchange &x, std::span<const uint8_t> packet, bool direct, hci_answer_form form = {});

// Reads exactly length bytes from the UART descriptor by the deadline: the
// count read, short when the line ended, or -1 when a read failed or the
// deadline passed (ETIMEDOUT) (os_read_all). 0 on the other routes.
long bcm_read_direct(int handle, uint8_t *data, size_t length, hci_deadline deadline);
