/*
 * Routes bcm commands through the HCI exchange. The UART binding picks the direct descriptor path,
 * and reads on any other binding return 0 without touching the descriptor.
 */
#include "chips/bcm/bcm_link.h"

#include "chips/bcm/bcm.h"
#include "os/fd_io.h"
#include "transport/hci_device.h"

#include <cerrno>

bool bcm_direct_route() { return hci_open_binding() == HCI_BINDING_UART; }

int32_t bcm_send_packet(hci_exchange &x, std::span<const uint8_t> packet, bool direct, hci_answer_form form)
{
    const int32_t result = hci_exchange_send(x, {.packet = packet, .direct = direct, .form = form});
    // On the direct route, any nonzero result becomes -1. Other routes pass the binding's result
    // through unchanged.
    return direct && result != 0 ? -1 : result;
}

long bcm_read_direct(int handle, uint8_t *data, size_t length, hci_deadline deadline)
{
    if (hci_open_binding() != HCI_BINDING_UART)
        return 0;
    // The chip's bytes are waited for as long as the deadline allows.
    return os_read_all(handle, data, length, deadline);
}

int bcm_wait_command_complete(const hci_exchange &x) { return hci_exchange_confirm(x); }
