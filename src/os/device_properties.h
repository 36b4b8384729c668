#pragma once
// The device-property service: answers by key, and device-type tests.
// Stand-in: <root>/run/strelkit/properties/<key> holds the answer's raw
// bytes; a sibling "<key>.type" of "text", "bool" or "dict" gives its type.
// A text value drops trailing NUL bytes; a bool is true when its trimmed
// content is "1" or "true" (or a single non-zero byte). The device types are
// the lines of <root>/run/strelkit/properties/device-types (blanks trimmed).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Values larger than this are refused (no answer, with an error record).
inline constexpr size_t OS_PROPERTY_MAX_BYTES = 1024 * 1024;

enum os_property_type { OS_PROPERTY_BYTES, OS_PROPERTY_TEXT, OS_PROPERTY_BOOL, OS_PROPERTY_DICT };

struct os_property {
    os_property_type type = OS_PROPERTY_BYTES;
    std::vector<uint8_t> bytes; // the raw answer (a text without terminator)
    bool boolean = false;       // for OS_PROPERTY_BOOL

    std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

// The key of the alternate start-up script prefix.
inline constexpr std::string_view OS_PROPERTY_ALTERNATE_SCRIPT_PREFIX = "AlternateScriptPrefix";

// No answer is an ordinary outcome (nullopt), never an error.
std::optional<os_property> os_property_copy(std::string_view key);

// True when the running device is one of the listed device types.
bool os_device_is_one_of(std::span<const std::string_view> device_types);
