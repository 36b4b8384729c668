// Catalogue rows of the sequence fixture: the common code with rows of its
// own for the uart-bcm profile of the simulator (its product hash, chip and
// module vendors), and power tables for the uart-zax profile, registered
// before main as catalogue rows are. Each module
// vendor picks a different row, so a test chooses one by the "WifiVendor"
// answer it gives the device.
#include "catalogue/builtin_sequences.h"
#include "firmware/catalogue.h"
#include "firmware/regulatory.h"
#include "transport/hci_opcodes.h"

#include <array>

#include <cstdint>

namespace {

// uart-bcm's "ProductHash" answer, as the identity renders it.
constexpr const char HASH[] = "5a17c3902e41b8067df2339c14e5680ba14fd722";
constexpr const char OTHER_HASH[] = "0000000000000000000000000000000000000001";

constexpr const char *const test_boot_lines[] = {"device -D", "hci reset", "quit"};
// Chooses the firmware without depending on whether the chip takes it.
constexpr const char *const test_init_lines[] = {"device -D", "if bcm -W ? true : true", "quit"};
constexpr const char *const chip_row_boot_lines[] = {"echo chip row boot", "quit"};
constexpr const char *const chip_row_init_lines[] = {"echo chip row init", "quit"};
constexpr const char *const chip_row_deepsleep_lines[] = {"echo chip row deepsleep", "quit"};
constexpr const char *const other_product_lines[] = {"echo other product", "quit"};

template <uint32_t N>
constexpr builtin_sequence lines(const char *name, const char *const (&text)[N])
{
    return builtin_sequence{name, text, N};
}

constexpr builtin_sequence test_boot = lines("test_boot", test_boot_lines);
constexpr builtin_sequence test_init = lines("test_init", test_init_lines);
constexpr builtin_sequence chip_row_boot = lines("chip_row_boot", chip_row_boot_lines);
constexpr builtin_sequence chip_row_init = lines("chip_row_init", chip_row_init_lines);
constexpr builtin_sequence chip_row_deepsleep = lines("chip_row_deepsleep", chip_row_deepsleep_lines);
constexpr builtin_sequence other_product = lines("other_product", other_product_lines);

template <const builtin_sequence &S>
int run(int)
{
    return builtin_sequence_run(S);
}

// The power tables of uart-zax's product (its "ProductHash" answer): the
// records the maker's chip takes, 187 bytes as its software expects.
constexpr const char ZAX_HASH[] = "71e80d5c932af614b0478e39d2650ac71f845be3";
constexpr auto ZAX_POWER_TABLES = [] {
    std::array<uint8_t, 187> blob{};
    size_t at = 0;
    auto record = [&blob, &at](uint16_t opcode, uint8_t length) {
        blob[at++] = 0x01;
        blob[at++] = static_cast<uint8_t>(opcode);
        blob[at++] = static_cast<uint8_t>(opcode >> 8);
        blob[at++] = length;
        for (uint8_t i = 0; i < length; ++i)
            blob[at++] = static_cast<uint8_t>(0x40 + i);
    };
    record(ZAX_OP_POWER_TABLE_HEADER, 18);
    for (int i = 0; i < 6; ++i)
        record(ZAX_OP_POWER_TABLE_ENTRY, 17);
    for (int i = 0; i < 3; ++i)
        record(ZAX_OP_POWER_TABLE_LIMIT, 9);
    return blob;
}();

// HCD records: one byte written to RAM, then the launch.
constexpr uint8_t IMAGE[] = {0x4c, 0xfc, 0x05, 0x00, 0x00, 0x21, 0x00, 0xaa, 0x4e, 0xfc, 0x04, 0xff, 0xff, 0xff, 0xff};
constexpr int32_t IMAGE_SIZE = sizeof IMAGE;

} // namespace

// Registration order is the lookup order; the priorities keep it.
#define FIXTURE_ROW(priority, name, hash, chip, vendor, boot, init, deepsleep, file)                                  \
    [[gnu::constructor(priority)]] void name()                                                                       \
    {                                                                                                                \
        fw_catalogue_add(hash, chip, vendor, boot, init, deepsleep, file, nullptr, IMAGE_SIZE, IMAGE, nullptr);      \
    }

namespace {

// Another product, first of all: never the device's row.
FIXTURE_ROW(201, fixture_other_product, OTHER_HASH, "BCM4355C0", "MUR", run<other_product>, run<other_product>,
            run<other_product>, "other.hcd")
// First row of the product for Murata modules, whatever its chip: found while
// the chip label is unknown.
FIXTURE_ROW(202, fixture_murata_first, HASH, "BCM4387C2", "MUR", run<test_boot>, run<test_init>, nullptr,
            "fixture-first.hcd")
// The row of the chip itself: found once the transport is open.
FIXTURE_ROW(203, fixture_murata_chip, HASH, "BCM4355C0", "MUR", run<chip_row_boot>, run<chip_row_init>,
            run<chip_row_deepsleep>, "fixture-chip.hcd")
// The release's own UART sequences, one module vendor each.
FIXTURE_ROW(204, fixture_usi, HASH, "BCM4355C0", "USI", run<bcm_uart_boot_pulsed_script>, run<quit_script>,
            run<bcm_uart_deepsleep_pulsed_script>, "fixture-usi.hcd")
FIXTURE_ROW(205, fixture_mitsumi, HASH, "BCM4355C0", "MIT", run<bcm_uart_boot_reset_pulsed_script>, run<quit_script>,
            run<bcm_uart_deepsleep_pulsed_script>, "fixture-mit.hcd")
FIXTURE_ROW(206, fixture_semco, HASH, "BCM4355C0", "SMC", run<bcm_uart_boot_regulatory_pulsed_script>,
            run<quit_script>, run<bcm_uart_deepsleep_pulsed_script>, "fixture-smc.hcd")
FIXTURE_ROW(207, fixture_taiyo, HASH, "BCM4355C0", "TY", run<bcm_uart_boot_regulatory_nopulse_script>,
            run<quit_script>, run<bcm_uart_deepsleep_nopulse_script>, "fixture-ty.hcd")
FIXTURE_ROW(208, fixture_stats, HASH, "BCM4355C0", "STA", run<bcm_uart_boot_1500000_regulatory_nopulse_script>,
            run<quit_script>, run<bcm_uart_deepsleep_nopulse_script>, "fixture-sta.hcd")
// No "TDK" row and no "ALL" row for the product: a TDK module finds none, and
// so does a device whose module vendor is unknown.

#undef FIXTURE_ROW

[[gnu::constructor(209)]] void fixture_zax_power_tables()
{
    regulatory_data_add(ZAX_HASH, ZAX_POWER_TABLES.data(), static_cast<int32_t>(ZAX_POWER_TABLES.size()));
}

} // namespace
