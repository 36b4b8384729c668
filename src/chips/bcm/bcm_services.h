#pragma once
// What the Broadcom command set asks of the rest of the tool, as one table of
// functions: identity, device tree, device properties, the HCI exchange, the
// firmware catalogue, the regulatory store, the PCIe image transfer, pauses
// and the release. Unit tests put doubles here.
#include "os/device_properties.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

struct release_traits;

using bcm_blob_getter = int (*)(uint8_t **copy, uint16_t *length);

struct bcm_services {
    const char *(*chip_name)();
    const char *(*product_hash)();
    int32_t (*manufacturer)();
    int (*device_name)(char *area, size_t size);

    uint32_t (*transport_speed)();
    int (*local_mac_address)(uint8_t address[6]);
    bcm_blob_getter quinta_calibration;
    bcm_blob_getter quinta_calibration_bf;
    bcm_blob_getter tx_calibration;
    bcm_blob_getter tx_calibration_ext;
    bcm_blob_getter rx_calibration;

    std::optional<os_property> (*property)(std::string_view key);
    bool (*device_is_one_of)(std::span<const std::string_view> device_types);

    int (*send_command_wait)(uint16_t opcode, const void *params, size_t plen, void *reply, size_t *reply_len,
                             uint8_t wait_event);

    int32_t (*catalogue_read)(uint32_t length, uint8_t *destination);
    int32_t (*catalogue_rewind)();
    int32_t (*catalogue_size)();
    const char *(*catalogue_default_file)();
    void (*current_file_set)(const char *text);
    const char *(*current_file_get)();

    int32_t (*regulatory_get)(const char *hash, uint8_t *destination, size_t capacity);
    int32_t (*regulatory_load_ptb)(int32_t expected_size, uint8_t *destination);

    int (*pcie_send_image)(const uint8_t *image, size_t size);

    void (*pause_ms)(uint32_t milliseconds);
    const release_traits *release;
};

extern bcm_services bcm_svc;

// The services of the running tool.
bcm_services bcm_services_default();
