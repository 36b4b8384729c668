#include "chips/bcm/bcm_link.h"

#include "chips/bcm/bcm.h"
#include "chips/bcm/bcm_services.h"
#include "os/fd_wait.h"
#include "os/log.h"
#include "transport/h4.h"
#include "transport/hci_device.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>


long bcm_write_direct(int handle, std::span<const uint8_t> packet)
{
    if (hci_open_binding() != HCI_BINDING_UART) {
        int32_t r = current_device.ops.write_packet(current_device.handle, packet.data(), packet.size());
        return r == 0 ? static_cast<long>(packet.size()) : -1;
    }
    size_t done = 0;
    while (done < packet.size()) {
        ssize_t n = ::write(handle, packet.data() + done, packet.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && os_wait_ready(handle, POLLOUT, 0))
            continue;
        if (done == 0)
            return -1;
        break;
    }
    return static_cast<long>(done);
}

long bcm_read_direct(int handle, uint8_t *data, size_t length, hci_deadline deadline)
{
    if (hci_open_binding() != HCI_BINDING_UART)
        return 0;
    size_t done = 0;
    while (done < length) {
        // The chip's bytes are waited for as long as the deadline allows.
        if (!os_wait_ready(handle, POLLIN, deadline.at_ns))
            return done == 0 ? -1 : static_cast<long>(done);
        ssize_t n = ::read(handle, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            continue;
        if (done == 0 && n < 0)
            return -1;
        break;
    }
    return static_cast<long>(done);
}

int bcm_command_status(uint16_t opcode, std::span<const uint8_t> params, uint8_t reply[256], size_t *reply_len)
{
    std::memset(reply, 0, 256);
    size_t length = 0;
    int r = bcm_svc.send_command_wait(opcode, params.data(), params.size(), reply, &length,
                                      HCI_EVENT_COMMAND_COMPLETE);
    if (reply_len != nullptr)
        *reply_len = length;
    if (r != 0 || length < 4)
        return -1;
    return reply[3];
}

int bcm_wait_command_complete(const hci_exchange &x) { return hci_exchange_confirm(x); }
