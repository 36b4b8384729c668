// Stand-in for the vendor exchange of the HCI area until it lands: the same
// contract (send over current_device, wait for the vendor event). Weak, so the
// real definition takes over as soon as it is linked in; this file then goes.
#include "transport/h4.h"
#include "transport/hci_device.h"
#include "transport/hci_exchange.h"

#include <cstdio>
#include <cstring>

__attribute__((weak)) int hci_send_vendor_command(const void *params, size_t plen, void *reply, size_t *reply_len)
{
    if (plen >= 256) {
        std::fputs("Invalid packet size specified. Ignoring command.", stderr);
        return 1;
    }
    uint8_t buffer[HCI_EVENT_BUFFER_SIZE] = {};
    buffer[0] = 0x00;
    buffer[1] = 0xFC;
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
    } while (buffer[0] != HCI_EVENT_VENDOR);
    std::memcpy(reply, buffer + 2, buffer[1]);
    if (reply_len != nullptr)
        *reply_len = buffer[1];
    return 0;
}
