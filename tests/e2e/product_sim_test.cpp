// strelkit-sim --product: the device of one catalogue row, on which the
// tool finds that row and runs its boot sequence.
#include "catalogue_images.h"
#include "in_order.h"
#include "sim_session.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Counts newline characters only, so a last line without a closing newline is not counted; for
// "1\tA\n2\tB\n" it returns 2, one per listed product.
size_t count_lines(const std::string &text)
{
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

// With no --release the list is as long as release 146's, both 85 lines.
TEST(ProductSim, ListsEveryProductOfEachReleaseOnce)
{
    const struct {
        std::vector<std::string> args;
        size_t products;
    } cases[] = {{{}, 85}, {{"--release", "146"}, 85}, {{"--release", "142"}, 77}, {{"--release", "136"}, 69}};
    // Each case runs --list-products followed by that case's own options.
    for (const auto &c : cases) {
        std::vector<std::string> options{"--list-products"};
        options.insert(options.end(), c.args.begin(), c.args.end());
        const child_result r = run_session({.device = options, .paced = true}).sim;
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count_lines(r.out), c.products) << r.out;
        // rfind with position 0 can only match at the start, so this checks that the list opens
        // with product 1.
        EXPECT_EQ(r.out.rfind("1\t", 0), 0u) << r.out;
    }
    // A second, unrestricted listing must include product 84 and a row whose chips end the line as
    // a comma-joined list.
    const child_result r = run_session({.device = {"--list-products"}, .paced = true}).sim;
    EXPECT_NE(r.out.find("\n84\t"), std::string::npos);
    EXPECT_NE(r.out.find("BCM4387B0,BCM4387C0,BCM4387C2\n"), std::string::npos) << r.out;
}

// The session's script is the shell's no-op "true", so a non-zero status and the message can only
// come from the simulator rejecting the row options themselves.
TEST(ProductSim, RefusesAmbiguousOrUnknownRows)
{
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--product", "25"}, "pick one with --chip: BCM4387B0, BCM4387C0, BCM4387C2"},
        {{"--product", "25", "--chip", "BCM4355C0"}, "has no chip BCM4355C0"},
        {{"--product", "7", "--vendor", "STA"}, "its vendors: MUR, USI"},
        {{"--product", "70", "--release", "136"}, "release 136 has no product 70"},
    };
    for (const auto &c : cases) {
        const child_result r = run_session({.device = c.args, .paced = true, .script = "true"}).sim;
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// One run of the boot sequence on one row's device.
struct boot_case {
    const char *name;
    std::vector<std::string> options;
    const char *program;
    std::vector<std::string> transcript; // in this order
    std::vector<std::string> log;
    int status; // -1: not checked (the sequence stops where the commands built so far end)
};

void PrintTo(const boot_case &c, std::ostream *os) { *os << c.name; }

class ProductBoot : public testing::TestWithParam<boot_case> {};

// Only "-F boot" runs, within 30 seconds; the test stops on a timeout before any of the log or
// transcript checks.
TEST_P(ProductBoot, FindsTheRowAndRunsItsBootSequence)
{
    const boot_case &c = GetParam();
    const sim_session_result s = run_session({.device = c.options,
                                              .transcript = true,
                                              .program = c.program,
                                              .runs = {{"-F", "boot"}},
                                              .limit = std::chrono::milliseconds(30000)});
    ASSERT_FALSE(s.sim.timed_out);
    if (c.status >= 0) {
        EXPECT_EQ(s.first().status, c.status) << s.first().err;
    }
    const std::string &log = s.first().log;
    // Neither text may appear in the log; the matrix test treats the second one as "no catalogue
    // row found".
    EXPECT_EQ(log.find("No WiFi - Iteration"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error - no firmware for this platform."), std::string::npos) << log;
    // The case's transcript texts must appear in the listed order.
    EXPECT_TRUE(in_order(s.transcript, c.transcript));
    for (const auto &text : c.log)
        EXPECT_NE(log.find(text), std::string::npos) << text << " in\n" << log;
}

// UART rows expect a power cycle before the first host-to-chip bytes; PCIe rows expect a
// function-level reset, the image and running firmware before the first host-to-chip command;
// product 84 checks only its exit status 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProductBoot,
    testing::Values(
        boot_case{"uart", {"--product", "7"}, "strelkit", {"LINE wake asserted", "POWER off", "POWER on", "H>C"}, {}, -1},
        boot_case{"uart_r136_vendor", {"--product", "42", "--vendor", "TY", "--release", "136"}, "strelkit-r136",
                  {"POWER off", "POWER on", "H>C"}, {}, -1},
        boot_case{"pcie", {"--product", "17"}, "strelkit",
                  {"PCIE function-level reset", "PCIE image of", "firmware runs", "H>C 01 01 fc"}, {}, -1},
        boot_case{"pcie_chip", {"--product", "25", "--chip", "BCM4387C2"}, "strelkit",
                  {"PCIE function-level reset", "PCIE image of", "firmware runs", "H>C 01 01 fc"}, {}, -1},
        boot_case{"orvex_vs2", {"--product", "84"}, "strelkit", {}, {}, 0}),
    [](const testing::TestParamInfo<boot_case> &row) { return std::string(row.param.name); });

// What the chip holds after a whole built-in sequence, from the simulator's summary.
struct held_case {
    const char *name;
    std::vector<std::string> options;
    const char *sequence;
    std::vector<std::string> summary;
    const char *image = nullptr; // the row's catalogue image, which the chip must hold exactly
};

void PrintTo(const held_case &c, std::ostream *os) { *os << c.name; }

class ProductHolds : public testing::TestWithParam<held_case> {};

// Runs one built-in sequence with the summary written to a file; each expected text only has to
// appear somewhere in the summary.
TEST_P(ProductHolds, TheChipEndsUpWithWhatTheSequenceLoads)
{
    const held_case &c = GetParam();
    const sim_session_result s = run_session({.device = c.options,
                                              .summary = sim_summary::file,
                                              .runs = {{"-F", c.sequence}},
                                              .limit = std::chrono::milliseconds(30000)});
    ASSERT_FALSE(s.sim.timed_out);
    EXPECT_EQ(s.first().status, 0) << s.first().err;
    // A trailing "\n" in an expected line pins the value's end, so "bcm speed: 3000000\n" does not
    // also match a longer speed.
    for (const auto &line : c.summary)
        EXPECT_NE(s.summary.find(line), std::string::npos) << line << " in\n" << s.summary;
    // The image's crc32 must be 8 characters before it is searched for, in the ", crc32 X,
    // launched" form that the firmware line uses.
    if (c.image != nullptr) {
        const std::string crc = image_crc(c.image);
        ASSERT_EQ(crc.size(), 8u);
        EXPECT_NE(s.summary.find(", crc32 " + crc + ", launched"), std::string::npos) << crc << " in\n" << s.summary;
    }
}

// The last sleep-mode byte is 00 for the nopulse sequences and 01 for the pulsed ones, as in
// sleep_values of the matrix test; the two product-84 cases check init's loads and deepsleep's
// power-off.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProductHolds,
    testing::Values(
        // One product of each UART boot sequence.
        held_case{"uart_boot_1500000_regulatory_nopulse", {"--product", "7"}, "boot",
                  {"bcm firmware: patch, ", "bcm speed: 3000000\n", "bcm sleep mode: 01 00 00 01 01 00 01 00 00 00 00 00",
                   "bcm regulatory: 210 bytes", "uart: chip at 3000000, host at 3000000\n"}},
        held_case{"uart_boot_pulsed", {"--product", "1"}, "boot",
                  {"bcm speed: 3000000\n", "bcm sleep mode: 01 00 00 01 01 00 01 00 00 00 00 01", "bcm regulatory: none\n"},
                  "BCM4350C5_18.1.235.4871_Alder_OS_MUR_BM_MCC_20200727.hcd"},
        held_case{"uart_boot_reset_pulsed", {"--product", "5"}, "boot",
                  {"bcm speed: 3000000\n", "bcm sleep mode: 01 00 00 01 01 00 01 00 00 00 00 01", "bcm regulatory: none\n"},
                  "BCM43452A2_18.1.139.568_Birch_OS_MUR_20200320.hcd"},
        held_case{"uart_boot_regulatory_nopulse", {"--product", "20"}, "boot",
                  {"bcm speed: 3000000\n", "bcm sleep mode: 01 00 00 01 01 00 01 00 00 00 00 00", "bcm regulatory: 210 bytes"},
                  "BCM4357B1_18.5.280.5121_Fennel_OS_MUR_20210127.hcd"},
        held_case{"uart_boot_regulatory_pulsed", {"--product", "30"}, "boot",
                  {"bcm speed: 3000000\n", "bcm sleep mode: 01 00 00 01 01 00 01 00 00 00 00 01", "bcm regulatory: 210 bytes"}},
        held_case{"makers_chip_init", {"--product", "84"}, "init",
                  {"zax: image 1 launched: 3 records, 52 bytes\n", "zax: calibration type 6: ",
                   "zax: calibration type 7: ", "zax: power table: 10 records (0xfd2b x1 0xfd2d x6 0xfd2f x3)\n",
                   "zax: country code 0x00\n"}},
        held_case{"makers_chip_deepsleep", {"--product", "84"}, "deepsleep",
                  {"chip: powered off", "service OrvexBTMgmt: 1 calls\n"}}),
    [](const testing::TestParamInfo<held_case> &row) { return std::string(row.param.name); });

} // namespace
