#pragma once
// What the firmware code asks of the rest of the tool, as one table of
// functions: the device identity and transport kind, the device-property
// service, the pause
// between lookups and the command-line runner. Unit tests put doubles here.
#include "os/device_properties.h"

#include <cstdint>
#include <optional>
#include <string_view>

struct firmware_services {
    const char *(*product_hash)();
    const char *(*chip_name)();
    int32_t (*manufacturer)();
    const char *(*sku)();
    int (*transport_kind)();
    std::optional<os_property> (*property)(std::string_view key);
    void (*pause_ms)(uint32_t milliseconds);
    int (*run_command_line)(const char *line, char **reply);
};

// Holds the running tool's own functions.
extern firmware_services fw_services;
