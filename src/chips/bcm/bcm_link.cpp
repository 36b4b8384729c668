#include "chips/bcm/bcm_link.h"

#include "chips/bcm/bcm.h"
#include "os/fd_io.h"
#include "os/log.h"
#include "transport/h4.h"
#include "transport/hci_device.h"

#include <cerrno>

long bcm_write_direct(const hci_exchange &x, int handle, std::span<const uint8_t> packet)
{
    if (hci_open_binding() != HCI_BINDING_UART) {
        hci_exchange sent;
        return hci_exchange_send_packet(sent, packet) == 0 ? static_cast<long>(packet.size()) : -1;
    }
    size_t written = 0;
    if (os_write_all(handle, packet.data(), packet.size(), x.deadline, &written))
        return static_cast<long>(packet.size());
    // Part of the command went before the deadline: the chip may still make it whole.
    if (errno == ETIMEDOUT && written > 0)
        hci_exchange_abandon(x);
    return -1;
}

long bcm_read_direct(int handle, uint8_t *data, size_t length, hci_deadline deadline)
{
    if (hci_open_binding() != HCI_BINDING_UART)
        return 0;
    // The chip's bytes are waited for as long as the deadline allows.
    return os_read_all(handle, data, length, deadline);
}

int bcm_wait_command_complete(const hci_exchange &x) { return hci_exchange_confirm(x); }
