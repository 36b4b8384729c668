#pragma once
// What a chip of the maker's own family reports and holds, for its rows
// (test_chip_zax.cpp).
#include <array>
#include <cstddef>
#include <cstdint>

// The ZAX_OP_SYSTEM_STATUS status block. `fields[k]` is the byte at F + k (F = 9 when the
// software version carries a patch byte, else 8); fields 0 and 1 are the
// revision and the mode.
struct test_zax_status {
    uint8_t major = 1;
    uint8_t minor = 11;
    uint8_t patch = 4;
    std::array<uint8_t, 35> fields{0x20, 0x01}; // a BGA chip in mode 1
    uint8_t parameter_length = 60; // of the answer; the long form needs more

    uint8_t &revision() { return fields[0]; }
    void set_u32(size_t field, uint32_t value);
    bool has_patch() const;
};

struct test_zax_state {
    // What it reports.
    test_zax_status status;
    std::array<uint16_t, 4> mac_version{1, 2, 3, 4};
    std::array<uint16_t, 4> phy_version{5, 6, 7, 8};
    // What it holds after the exchange.
    uint32_t speed = 0; // the chip's UART speed
    std::array<uint8_t, 6> address{};
};
