#pragma once
// How the zax code talks to the open controller: whole H4 packets out through
// the one exchange of the HCI layer (hci_exchange_send with the packet),
// events in; the Command Complete test is the exchange's own
// (hci_event_confirms).
#include "os/little_endian.h"
#include "transport/h4.h"
#include "transport/hci_exchange.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Whether a transport is open; prints the "open it first" text when not.
bool zax_require_open();
