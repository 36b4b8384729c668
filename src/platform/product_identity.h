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

// The Broadcom UART parts by LMP subversion, as the chip label names them
// (the simulator gives its UART chips the same); where two parts share one,
// the local name must contain one of the texts, else the label is plain "BCM".
struct broadcom_part {
    uint16_t subversion;
    const char *label;
    const char *name_has[2];
};

inline constexpr broadcom_part BROADCOM_PARTS[] = {
    {0x2115, "BCM4364A0", {"4364", nullptr}},
    {0x2118, "BCM20710", {}},
    {0x2202, "BCM4330A1", {}},
    {0x4103, "BCM4330B1", {}},
    {0x4109, "BCM43430B0", {"43430B", "BCM43435B"}},
    {0x410E, "BCM4355B0", {}},
    {0x4113, "BCM4330B0", {}},
    {0x4207, "BCM4355B2", {}},
    {0x420A, "BCM43430B1", {}},
    {0x420E, "BCM4357B1", {}},
    {0x4217, "BCM4329B1", {}},
    {0x430A, "BCM4355B3", {}},
    {0x6103, "BCM4355C0", {}},
    {0x610C, "BCM4350C2", {}},
    {0x610D, "BCM4329C0", {}},
    {0x6206, "BCM43452A2", {}},
    {0x6214, "BCM4355C1", {}},
    {0x6607, "BCM4350C5", {}},
    {0x8107, "BCM4325", {}},
};

// Forgets every remembered identity fact except the once-per-process PCIe
// label (for tests that play several devices in one process).
void product_identity_forget();
