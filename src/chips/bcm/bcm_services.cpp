/*
 * Holds the process-wide bcm_svc table, set at compile time so that each slot points to the tool's
 * own getters, loader, image sender and release. bcm_services_default returns a copy, so a
 * replaced table can be restored.
 */
#include "chips/bcm/bcm_services.h"

#include "catalogue/release_traits.h"
#include "firmware/regulatory.h"
#include "platform/device_tree.h"
#include "transport/pcie_client.h"

namespace {

constexpr bcm_services default_services{
    .quinta_calibration = get_quinta_calibration,
    .quinta_calibration_bf = get_quinta_calibration_bf,
    .tx_calibration = get_tx_calibration,
    .tx_calibration_ext = get_tx_calibration_ext,
    .rx_calibration = get_rx_calibration,
    .regulatory_load_ptb = regulatory_load_ptb_file,
    .pcie_send_image = pcie_send_image,
    .release = &strelkit_release,
};

} // namespace

constinit bcm_services bcm_svc = default_services;

bcm_services bcm_services_default() { return default_services; }
