// Services that other areas provide, answering as absent services do until
// their own definitions land.
#include "firmware/catalogue.h"
#include "firmware/regulatory.h"
#include "os/device_properties.h"
#include "platform/device_tree.h"
#include "platform/product_identity.h"
#include "transport/hci_exchange.h"
#include "transport/pcie_client.h"

const char *get_product_hash() { return nullptr; }
int32_t get_manufacturer() { return -1; }
const char *get_chip_name() { return nullptr; }
int get_device_name(char *area, size_t size)
{
    if (area != nullptr && size > 0)
        area[0] = '\0';
    return -1;
}

uint32_t get_transport_speed() { return 0; }
int get_local_mac_address(uint8_t *) { return 6; }
int get_tx_calibration(uint8_t **, uint16_t *) { return 6; }
int get_tx_calibration_ext(uint8_t **, uint16_t *) { return 6; }
int get_rx_calibration(uint8_t **, uint16_t *) { return 6; }
int get_quinta_calibration(uint8_t **, uint16_t *) { return 6; }
int get_quinta_calibration_bf(uint8_t **, uint16_t *) { return 6; }

std::optional<os_property> os_property_copy(std::string_view) { return std::nullopt; }
bool os_device_is_one_of(std::span<const std::string_view>) { return false; }

int hci_send_command_wait(uint16_t, const void *, size_t, void *, size_t *reply_len, uint8_t)
{
    if (reply_len != nullptr)
        *reply_len = 0;
    return -1;
}

int32_t fw_catalogue_read(uint32_t, uint8_t *) { return -1; }
int32_t fw_catalogue_rewind() { return -1; }
const char *fw_catalogue_default_file() { return nullptr; }
int32_t fw_catalogue_size() { return -1; }
namespace {
constinit char pending_current_file[1024] = {};
}
void fw_current_file_set(const char *text)
{
    size_t i = 0;
    for (; text != nullptr && text[i] != '\0' && i < sizeof pending_current_file - 1; ++i)
        pending_current_file[i] = text[i];
    pending_current_file[i] = '\0';
}
const char *fw_current_file_get() { return pending_current_file; }

int32_t regulatory_data_get(const char *, uint8_t *, size_t) { return REGULATORY_ERROR; }
int32_t regulatory_load_ptb_file(int32_t, uint8_t *) { return REGULATORY_ERROR; }

int pcie_send_image(const uint8_t *, size_t) { return -1; }
