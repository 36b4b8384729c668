#pragma once
// Who the device is: product hash, module vendor, SKU, chip name, host name.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Four-character vendor codes, first character in the most significant byte.
constexpr int32_t vendor_code(const char (&text)[5])
{
    return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint8_t>(text[0])) << 24) |
                                (static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 16) |
                                (static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 8) |
                                static_cast<uint32_t>(static_cast<uint8_t>(text[3])));
}

const char *get_product_hash(); // null when the device has none
int32_t get_manufacturer();     // module vendor code; 0 unrecognised, -1 none available
const char *get_sku();          // null when it cannot be determined
const char *get_chip_name();    // null while none has been found
int get_device_name(char *area, size_t size);

// The module vendor that a "WifiVendor" text names: a code, 0 for a text
// that names none, -1 for the empty text.
int32_t module_vendor_from_text(const char *text);

// The device types that carry the maker's own chips, as the device-property
// service names them: lists 1 and 2 the second generation, list 3 its later
// revision.
inline constexpr std::string_view ORVEX_DEVICE_TYPES_1[] = {"orvex-d20", "orvex-d21"};
inline constexpr std::string_view ORVEX_DEVICE_TYPES_2[] = {"orvex-d22", "orvex-d23"};
inline constexpr std::string_view ORVEX_DEVICE_TYPES_3[] = {"orvex-d30", "orvex-d31"};

// Forgets every remembered identity fact except the once-per-process PCIe
// label (for tests that play several devices in one process).
void product_identity_forget();
