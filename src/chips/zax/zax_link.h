#pragma once
// How the zax code talks to the open controller: raw H4 packets out through
// the one exchange of the HCI layer, events in; the Command Complete test is
// the exchange's own (hci_event_confirms).
#include "os/little_endian.h"
#include "transport/h4.h"
#include "transport/hci_exchange.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Sends a whole H4 command packet with write_packet and starts the exchange:
// 0, or the binding's non-zero result (with an error record) when the
// transport did not take it.
int32_t zax_write_packet(hci_exchange &x, std::span<const uint8_t> packet, hci_answer_form form = {});

// Whether a transport is open; prints the "open it first" text when not.
bool zax_require_open();
// Whether the open transport is the UART binding, whose handle is its descriptor.
bool zax_uart_open();
