#pragma once
// Reading one property file of the stand-in's file convention (shared by the
// device-property service and the registry's property search).
#include "os/device_properties.h"

#include <optional>
#include <string>
#include <string_view>

// True when the text can name one folder entry: 1 to 255 bytes, no '/' or
// NUL, not "." or "..".
bool os_entry_name_valid(std::string_view name);

// Reads "<folder>/<name>" and its "<name>.type" sibling. nullopt when the name
// is not valid, the file is missing or not a regular file, or it is larger
// than OS_PROPERTY_MAX_BYTES (that last one with an error record).
std::optional<os_property> os_property_read(const std::string &folder, std::string_view name);
