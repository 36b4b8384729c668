#pragma once
// The current release's generated catalogue, as the simulated device gets it.
#include "test_files.h"

#include <filesystem>
#include <string>

inline const std::filesystem::path current_catalogue = std::filesystem::path(STRELKIT_CATALOGUE_DIR) / "r146";

// The CRC-32 by which the simulated chip names the patch it was given: that
// of the catalogue image named.
inline std::string image_crc(const char *name) { return file_crc32_hex(current_catalogue / "images" / name); }
