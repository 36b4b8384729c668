// Services of other areas that the zax command set calls, until they land:
// each answers as an absent service does.
#include "firmware/catalogue.h"
#include "firmware/regulatory.h"
#include "platform/product_identity.h"
#include "transport/hci_exchange.h"

const char *get_product_hash() { return nullptr; }
const char *get_chip_name() { return nullptr; }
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
int hci_read_local_version(uint16_t *, uint8_t *, uint16_t *, uint8_t *, uint16_t *, int) { return 3; }

int32_t fw_catalogue_read(uint32_t, uint8_t *) { return -1; }
int32_t fw_catalogue_rewind() { return -1; }
const char *fw_catalogue_default_file() { return nullptr; }
void fw_current_file_set(const char *) {}

int32_t regulatory_data_get(const char *, uint8_t *, size_t) { return REGULATORY_ERROR; }
