// Services that other areas provide, answering as absent services do until
// their own definitions land.
#include "platform/product_identity.h"
#include "transport/hci_exchange.h"

int get_device_name(char *area, size_t size)
{
    if (area != nullptr && size > 0)
        area[0] = '\0';
    return -1;
}

int hci_send_command_wait(uint16_t, const void *, size_t, void *, size_t *reply_len, uint8_t)
{
    if (reply_len != nullptr)
        *reply_len = 0;
    return -1;
}
