#include "chips/bcm/bcm_link.h"

#include "chips/bcm/bcm.h"
#include "chips/bcm/bcm_services.h"
#include "os/log.h"
#include "transport/h4.h"
#include "transport/hci_device.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

// Waits until the descriptor is ready after EAGAIN; false when it never will be.
bool wait_ready(int handle, short events)
{
    pollfd p{handle, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, -1);
        if (r > 0)
            return (p.revents & (POLLERR | POLLNVAL)) == 0;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

} // namespace

bcm_route bcm_current_route()
{
    if (current_device.is_open == 0)
        return BCM_ROUTE_NONE;
    if (current_device.pcie_open != 0)
        return BCM_ROUTE_PCIE;
    // Only the UART binding names itself so, and only it has a descriptor.
    if (std::strncmp(current_device.name, "UART - ", 7) == 0)
        return BCM_ROUTE_UART;
    return BCM_ROUTE_PACKET;
}

long bcm_write_direct(int handle, std::span<const uint8_t> packet)
{
    if (bcm_current_route() != BCM_ROUTE_UART) {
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
        if (n < 0 && errno == EAGAIN && wait_ready(handle, POLLOUT))
            continue;
        if (done == 0)
            return -1;
        break;
    }
    return static_cast<long>(done);
}

long bcm_read_direct(int handle, uint8_t *data, size_t length)
{
    if (bcm_current_route() != BCM_ROUTE_UART)
        return 0;
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::read(handle, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && wait_ready(handle, POLLIN))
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

int bcm_wait_command_complete(uint16_t opcode)
{
    uint8_t event[HCI_EVENT_BUFFER_SIZE];
    for (;;) {
        std::memset(event, 0, sizeof event);
        uint64_t length = 0;
        int32_t r = current_device.ops.read_event(current_device.handle, event, sizeof event, &length);
        // The UART reports the parameter length, the other transports count the
        // header too: a Command Complete cut before its status is empty on all.
        if (r != 0 || length < 4 || (event[0] == HCI_EVENT_COMMAND_COMPLETE && event[1] < 4)) {
            errno = EIO;
            os_log(strelkit_log, OS_LOG_ERROR, "EVNT: Empty");
            return -1;
        }
        if (event[0] == HCI_EVENT_COMMAND_COMPLETE) {
            const uint16_t got = static_cast<uint16_t>(event[3] | event[4] << 8);
            if (event[2] == 1 && got == opcode && event[5] == 0)
                return 0;
            errno = EBADMSG;
            os_log(strelkit_log, OS_LOG_ERROR,
                   "EVNT: Invalid opcode Got:[0x%x 0x%x 0x%x 0x%x 0x%x 0x%x], waiting for [0x%x] !", event[0],
                   event[1], event[2], event[3], event[4], event[5], opcode);
            return -1;
        }
        os_log(strelkit_log, OS_LOG_ERROR, "EVNT: Previous command did not complete yet: %02X", event[0]);
    }
}
