#pragma once
// What only the Broadcom command set asks of the rest of the tool, as one
// table of functions: the calibration blobs of the device tree, the PTB file,
// the PCIe image transfer and the release. Everything the chip families share
// (identity, device tree, properties, the HCI exchange, the catalogue, the
// regulatory store, the pause) is platform_svc's. Unit tests put doubles in
// both.
#include "platform/platform_services.h"

#include <cstddef>
#include <cstdint>

struct release_traits;

using bcm_blob_getter = int (*)(uint8_t **copy, uint16_t *length);

struct bcm_services {
    bcm_blob_getter quinta_calibration;
    bcm_blob_getter quinta_calibration_bf;
    bcm_blob_getter tx_calibration;
    bcm_blob_getter tx_calibration_ext;
    bcm_blob_getter rx_calibration;

    int32_t (*regulatory_load_ptb)(int32_t expected_size, uint8_t *destination);
    int (*pcie_send_image)(const uint8_t *image, size_t size);
    const release_traits *release;
};

extern bcm_services bcm_svc;

// The services of the running tool.
bcm_services bcm_services_default();
