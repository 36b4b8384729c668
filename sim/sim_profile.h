#pragma once
// Device profiles: everything the simulated device is made of, as constant
// rows. A profile names the transport, the chip behind it, the device-property
// answers, the device-tree nodes and the driver registry entries.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

enum sim_transport { SIM_TRANSPORT_UART, SIM_TRANSPORT_ORVEXBT, SIM_TRANSPORT_PCIE };
enum sim_chip_family { SIM_CHIP_BCM, SIM_CHIP_ZAX, SIM_CHIP_CSR };

// A value as the stand-ins store it: raw bytes, and the ".type" sibling
// ("text", "bool", "dict") when it is not a plain byte string.
enum sim_value_type { SIM_VALUE_BYTES, SIM_VALUE_TEXT, SIM_VALUE_BOOL };

struct sim_value {
    std::string_view key;
    std::string_view bytes; // raw bytes; may hold NULs
    sim_value_type type = SIM_VALUE_BYTES;
};

struct sim_tree_node {
    std::string_view path; // below run/strelkit/device-tree/
    std::span<const sim_value> properties;
};

struct sim_driver; // a driver's method table (driver_service.h)

struct sim_service {
    std::string_view name;       // folder below run/strelkit/registry/
    std::string_view class_name; // contents of its "class" file
    std::span<const sim_value> properties;
    const sim_driver *driver = nullptr; // null: a socket with no methods
};

struct sim_chip_identity {
    sim_chip_family family = SIM_CHIP_BCM;
    uint8_t hci_version = 0;
    uint16_t hci_revision = 0;
    uint8_t lmp_version = 0;
    uint16_t manufacturer = 0;
    uint16_t lmp_subversion = 0;
    std::string_view local_name;
    std::array<uint8_t, 6> bd_addr{}; // as the chip reports it, least significant byte first
};

struct sim_profile {
    std::string_view name;
    std::string_view description;
    sim_transport transport = SIM_TRANSPORT_UART;
    sim_chip_identity chip;
    std::span<const sim_value> properties;      // device-property service answers
    std::span<const std::string_view> device_types;
    std::span<const sim_tree_node> device_tree;
    std::span<const sim_service> services;
};

std::span<const sim_profile> sim_profiles();
const sim_profile *sim_profile_find(std::string_view name);
