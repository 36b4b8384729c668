#pragma once
// What the identity files share among themselves.
#include <span>
#include <string_view>

// The device-type lists that this build asks, in order (2 or 3 of them).
std::span<const std::span<const std::string_view>> orvex_device_type_lists();

void chip_name_forget();
