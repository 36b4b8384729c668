#include "chips/bcm/bcm_link.h"

#include "chips/bcm/bcm.h"
#include "chips/bcm/bcm_services.h"
#include "os/fd_io.h"
#include "os/log.h"
#include "transport/h4.h"
#include "transport/hci_device.h"

#include <cstring>

long bcm_write_direct(int handle, std::span<const uint8_t> packet)
{
    if (hci_open_binding() != HCI_BINDING_UART) {
        int32_t r = current_device.ops.write_packet(current_device.handle, packet.data(), packet.size());
        return r == 0 ? static_cast<long>(packet.size()) : -1;
    }
    return os_write_all(handle, packet.data(), packet.size()) ? static_cast<long>(packet.size()) : -1;
}

long bcm_read_direct(int handle, uint8_t *data, size_t length, hci_deadline deadline)
{
    if (hci_open_binding() != HCI_BINDING_UART)
        return 0;
    // The chip's bytes are waited for as long as the deadline allows.
    return os_read_all(handle, data, length, deadline.at_ns);
}

int bcm_command_status(uint16_t opcode, std::span<const uint8_t> params, uint8_t reply[256], size_t *reply_len)
{
    std::memset(reply, 0, 256);
    size_t length = 0;
    int r = platform_svc.send_command_wait(opcode, params.data(), params.size(), reply, &length,
                                           HCI_EVENT_COMMAND_COMPLETE);
    if (reply_len != nullptr)
        *reply_len = length;
    if (r != 0 || length < 4)
        return -1;
    return reply[3];
}

int bcm_wait_command_complete(const hci_exchange &x) { return hci_exchange_confirm(x); }
