#pragma once
// The device root: every fixed path of the tool lives below it, so the same
// program runs on a board (root "/") and on the simulated device.
#include <string>
#include <string_view>

// The root directory without a trailing slash ("" stands for "/").
// Taken from STRELKIT_ROOT (secure_getenv), read afresh on every call.
std::string os_device_root();

// Maps an absolute device path ("/dev/btwake") below the root.
std::string os_root_path(std::string_view absolute_path);
