// Stand-ins for services of other areas that this branch does not have yet.
// Weak, so the real definitions take over as soon as they are linked in;
// this file goes away once they are.
#include "platform/product_identity.h"
#include "transport/hci_device.h"
#include "transport/hci_exchange.h"
#include "transport/h4.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

__attribute__((weak)) int hci_send_command_wait(uint16_t opcode, const void *params, size_t plen, void *reply,
                                                size_t *reply_len, uint8_t wait_event)
{
    if (plen >= 256) {
        std::fputs("Invalid packet size specified. Ignoring command.", stderr);
        return 1;
    }
    uint8_t buffer[HCI_EVENT_BUFFER_SIZE] = {};
    buffer[0] = static_cast<uint8_t>(opcode & 0xFF);
    buffer[1] = static_cast<uint8_t>(opcode >> 8);
    buffer[2] = static_cast<uint8_t>(plen);
    if (plen != 0)
        std::memcpy(buffer + 3, params, plen);
    current_device.ops.send_command(current_device.handle, buffer, plen + 3);
    if (reply == nullptr)
        return 0;
    do {
        uint64_t length = 0;
        if (current_device.ops.read_event(current_device.handle, buffer, sizeof buffer, &length) != 0)
            return -1;
    } while (buffer[0] != wait_event);
    std::memcpy(reply, buffer + 2, buffer[1]);
    if (reply_len != nullptr)
        *reply_len = buffer[1];
    return 0;
}

__attribute__((weak)) int hci_send_vendor_command(const void *params, size_t plen, void *reply, size_t *reply_len)
{
    return hci_send_command_wait(0xFC00, params, plen, reply, reply_len, HCI_EVENT_VENDOR);
}

__attribute__((weak)) int get_device_name(char *area, size_t size) { return gethostname(area, size) == 0 ? 0 : -1; }
