#pragma once
// What the chip families and the firmware code ask of the rest of the tool,
// as one table of functions: the device's identity, device tree and
// properties, the command runner, the firmware catalogue, the regulatory
// store and the pause. The HCI exchange is no slot: every caller, tests and
// fuzz targets included, goes through the shipped one over the open
// transport. Each family's own table holds only what the family alone asks
// for (bcm_svc, zax_svc). Unit tests put doubles in both.
#include "os/device_properties.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

struct platform_services {
    // Identity.
    const char *(*product_hash)();
    const char *(*chip_name)();
    int32_t (*manufacturer)();
    const char *(*sku)();
    int (*device_name)(char *area, size_t size);
    // Device tree and device properties.
    int (*transport_kind)();
    uint32_t (*transport_speed)();
    int (*local_mac_address)(uint8_t address[6]);
    std::optional<os_property> (*property)(std::string_view key);
    bool (*device_is_one_of)(std::span<const std::string_view> device_types);
    // The command lines.
    int (*run_command_line)(const char *line, char **reply);
    // The firmware catalogue and the regulatory store.
    int32_t (*catalogue_read)(uint32_t length, uint8_t *destination);
    int32_t (*catalogue_rewind)();
    int32_t (*catalogue_size)();
    const char *(*catalogue_default_file)();
    void (*current_file_set)(const char *text);
    const char *(*current_file_get)();
    int32_t (*regulatory_get)(const char *hash, uint8_t *destination, size_t capacity);
    // A pause; tests skip it.
    void (*pause_ms)(uint32_t milliseconds);
};

// Holds the running tool's own functions.
extern platform_services platform_svc;

// The services of the running tool.
platform_services platform_services_default();
