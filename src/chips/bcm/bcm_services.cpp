#include "chips/bcm/bcm_services.h"

#include "catalogue/release_traits.h"
#include "firmware/catalogue.h"
#include "firmware/regulatory.h"
#include "os/sleep.h"
#include "platform/device_tree.h"
#include "platform/product_identity.h"
#include "transport/hci_exchange.h"
#include "transport/pcie_client.h"

namespace {

constexpr bcm_services default_services{
    .chip_name = get_chip_name,
    .product_hash = get_product_hash,
    .manufacturer = get_manufacturer,
    .device_name = get_device_name,
    .transport_speed = get_transport_speed,
    .local_mac_address = get_local_mac_address,
    .quinta_calibration = get_quinta_calibration,
    .quinta_calibration_bf = get_quinta_calibration_bf,
    .tx_calibration = get_tx_calibration,
    .tx_calibration_ext = get_tx_calibration_ext,
    .rx_calibration = get_rx_calibration,
    .property = os_property_copy,
    .device_is_one_of = os_device_is_one_of,
    .send_command_wait = hci_send_command_wait,
    .catalogue_read = fw_catalogue_read,
    .catalogue_rewind = fw_catalogue_rewind,
    .catalogue_size = fw_catalogue_size,
    .catalogue_default_file = fw_catalogue_default_file,
    .current_file_set = fw_current_file_set,
    .current_file_get = fw_current_file_get,
    .regulatory_get = regulatory_data_get,
    .regulatory_load_ptb = regulatory_load_ptb_file,
    .pcie_send_image = pcie_send_image,
    .pause_ms = os_sleep_milliseconds,
    .release = &strelkit_release,
};

} // namespace

constinit bcm_services bcm_svc = default_services;

bcm_services bcm_services_default() { return default_services; }
