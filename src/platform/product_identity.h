#pragma once
// Who the device is: product hash, module vendor, SKU, chip name, host name.
#include <cstddef>
#include <cstdint>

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
