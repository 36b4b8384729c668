#pragma once
// Builds the device root of a profile: properties, device types, device-tree
// nodes, control-line nodes, etc/strelkit/, the firmware folder and the
// stand-in areas below run/strelkit/. Registry services are added by the
// driver-service framework, which creates each folder under a temporary name.
#include "sim_profile.h"

#include <span>
#include <string>
#include <string_view>

// Creates a fresh temporary directory for a root; empty on failure.
std::string sim_root_make_temporary();
// Removes a tree (the temporary root at the end of a run).
void sim_root_remove(const std::string &path);

bool sim_root_build(const std::string &root, const sim_profile &profile, std::string &error);

// Writes values as files (raw bytes, and "<key>.type" beside any that is not
// a plain byte string) into an existing folder.
bool sim_write_values(const std::string &folder, std::span<const sim_value> values, std::string &error);
bool sim_write_file(const std::string &path, std::string_view bytes, std::string &error);
bool sim_make_dirs(const std::string &path, std::string &error);

// The link to the UART's terminal.
inline constexpr std::string_view SIM_UART_CONTROL = "/run/strelkit/kctl/com.orvex.uart.bluetooth";
