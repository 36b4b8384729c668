#pragma once
// Doubles of the shared services (platform_svc) for the chip families' unit
// tests: every slot answers from a record of the test's own, and the slots
// that act (command lines, the current file, pauses) write into it what
// they were given. A family's fixture keeps its own services beside it in
// a record that extends this one.
#include "platform/device_tree.h"
#include "platform/platform_services.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct platform_doubles {
    // Identity.
    std::optional<std::string> chip;
    std::optional<std::string> hash = std::string(40, 'a');
    int32_t manufacturer = 0;
    std::string host_name = "hostbox";
    // Device tree and device properties.
    int transport_kind = TRANSPORT_UART;
    uint32_t speed = 0;
    std::optional<std::array<uint8_t, 6>> mac;
    std::map<std::string, std::string> properties; // text properties by key
    bool listed_device = false;                    // what device_is_one_of answers
    // The command lines run.
    std::vector<std::string> lines;
    // The catalogue row's image, the current file and the regulatory store.
    std::optional<std::vector<uint8_t>> image;
    uint32_t cursor = 0;
    std::optional<std::string> default_file;
    std::string current_file;
    std::optional<std::vector<uint8_t>> regulatory;
    // The pauses asked for, skipped.
    std::vector<uint32_t> pauses;
};

// platform_svc answers from the record until platform_doubles_remove puts
// the tool's own services back.
void platform_doubles_install(platform_doubles &record);
void platform_doubles_remove();
