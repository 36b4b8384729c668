// zax on the maker's own chip behind the kernel HCI driver (orvexbt-zax), as
// a user runs it: strelkit-sim sets up the device, strelkit drives it, the
// summary tells what the chip holds.
#include "output_texts.h"
#include "sim_session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Runs strelkit with the command lines on orvexbt-zax. With `shell_input`
// the tool starts as the interactive shell instead.
sim_session_result run_on_hci(const std::string &commands, const std::vector<sim_file> &files = {},
                              const std::string &shell_input = "")
{
    // paced is not set here. The profile is fixed to orvexbt-zax, and the summary is read from a
    // file.
    sim_session session{.device = {"--profile", "orvexbt-zax"}, .summary = sim_summary::file, .files = files};
    // An empty shell_input means a scripted -c run. Any other text runs the tool with an empty
    // argument list, feeds the text as its input, and sets BT_CHIP in its environment.
    if (shell_input.empty()) {
        session.runs = {{"-c", commands}};
    } else {
        session.runs = {{}};
        session.input = shell_input;
        session.env["BT_CHIP"] = "ZAX BT";
    }
    return run_session(session);
}

// The same byte-to-char copy as the UART file's helper, kept in this file's own anonymous
// namespace.
std::string bytes(const std::vector<uint8_t> &values) { return std::string(values.begin(), values.end()); }

// The device types that make the chip label "ORVEX_VS2".
const sim_file vs2_device = {"run/strelkit/properties/device-types", "orvex-d20\n"};
// Product 84's hash, which the regulatory store holds power tables for.
const sim_file product_84_hash = {
    "run/strelkit/properties/ProductHash",
    bytes({0x11, 0x5f, 0xb6, 0xa7, 0x80, 0xb6, 0x9f, 0x46, 0x5b, 0x41, 0x06, 0x64, 0x18, 0xf5, 0xdf, 0x10,
           0x90, 0xd5, 0x46, 0x6c})};

// On the kernel HCI transport the chip label comes from the device types:
// list 1 or 2 the second generation, list 3 (which wins) its later revision.
// Release 136 knows lists 1 and 2 only, for the label and the vendor.
TEST(ZaxOrvexBt, ChipLabelFromTheDeviceTypeLists)
{
    // Each case runs bcm -v with one device-types file. It checks the label on stdout and the
    // manufacturer number in the log.
    const struct {
        const char *program;
        const char *device_types;
        const char *label;
        const char *manufacturer;
    } cases[] = {
        {"strelkit", "orvex-d20\n", "ORVEX_VS2", "1869772408"},
        {"strelkit", "orvex-d23\n", "ORVEX_VS2", "1869772408"},
        {"strelkit", "orvex-d21\norvex-d31\n", "ORVEX_VS2_5", "1869772408"},
        {"strelkit", "orvex-d30\n", "ORVEX_VS2_5", "1869772408"},
        {"strelkit-r136", "orvex-d20\norvex-d30\n", "ORVEX_VS2", "1869772408"},
        {"strelkit-r136", "orvex-d30\n", "(none)", "1836413537"}, // its "WifiVendor", Murata
    };
    for (const auto &c : cases) {
        // All cases share one test, so the trace tags every failure with its program and list.
        SCOPED_TRACE(std::string(c.program) + " " + c.device_types);
        // The program varies per case, so the r136 build is checked in the same loop as the
        // current build.
        const sim_session_result s = run_session({.device = {"--profile", "orvexbt-zax"},
                                                  .summary = sim_summary::file,
                                                  .files = {{"run/strelkit/properties/device-types", c.device_types}},
                                                  .program = c.program,
                                                  .runs = {{"-c", "bcm -v"}}});
        EXPECT_EQ(s.first().status, 0);
        EXPECT_TRUE(has(s.first().out, std::string("Chipset is ") + c.label + "\n")) << s.first().out;
        EXPECT_TRUE(has(s.first().log, std::string("Manufacturer is ") + c.manufacturer + "\n")) << s.first().log;
        // Without a label from the lists the controller is asked, and no transport is open.
        EXPECT_EQ(has(s.first().err, "Device not open yet"), std::string(c.label) == "(none)") << s.first().err;
    }
}

TEST(ZaxOrvexBt, VersionAndStatusShowTheTransportAndTheLongBlock)
{
    // zax -V, zax -U and hci info run in turn. The expected stdout holds the long status block,
    // then the hci info lines, so the address appears twice.
    const sim_session_result s = run_on_hci("device -D\nzax -V\nzax -U\nhci info");
    EXPECT_EQ(s.first().status, 0) << s.first().err + s.summary;
    EXPECT_EQ(s.first().out, "Using ZAX Chipset changes (ZAX_BT_SW_9_0027_0025, transport OrvexBTHci)\n\n"
                             "pktlen 66\n"
                             "CHIP is: BGA\n"
                             "MAC FW Version:              3.1.20.7\n"
                             "PHY FW Version:              0.0.0.0\n"
                             "Chip Revision:               20\n"
                             "Chip mode:                   01\n"
                             "ROOT Clock:                  0140\n"
                             "Slow Clock used:             01\n"
                             "Process Type:                02\n"
                             "ODP proccess:                00\n"
                             "Deep Sleep Mode:             01\n"
                             "Whitening Mode:              01\n"
                             "CDC Mode:                    00\n"
                             "Hopping Mode:                01\n"
                             "HCI UART Baud Rate:          0001c200\n"
                             "Temperature Index:           03\n"
                             "Detected Temperature:        19\n"
                             "FREF/TCXO Clock:             0026\n"
                             "PLL Sharing Running Mode:    00\n"
                             "RF Type:                     02\n"
                             "RTL Version:                 0315\n"
                             "FPGA User Code:              00000000\n"
                             "MAC bin id:                  00a7c351\n"
                             "PHY bin id:                  0031b7e2\n"
                             "Bluetooth Address:           02:a5:52:d0:00:02\n"
                             "Radio Manufacturer:            Orvex\n"
                             "Bluetooth HCI Specification:   4.2\n"
                             "Bluetooth HCI Revision:        0x0001\n"
                             "Bluetooth LMP Version:         0x08\n"
                             "Bluetooth LMP Subversion:      0x0102\n"
                             "Bluetooth Address:             02:a5:52:d0:00:02\n");
    EXPECT_EQ(s.first().err, "");
    // The log names the chip ZAXBGA, the same name the calibration test below refuses. The summary
    // shows 0xfff8 sent exactly once.
    EXPECT_TRUE(has(s.first().log, "Chip is ZAXBGA")) << s.first().log;
    EXPECT_TRUE(has(s.summary, "0xfff8 x1")) << s.summary;
}

TEST(ZaxOrvexBt, CalibrationReachesAVs2ChipOnly)
{
    // vs2_device gives the ORVEX_VS2 label, so both calibration files reach the chip, each as one
    // 4-byte chunk according to the summary.
    const sim_session_result vs2 = run_on_hci("device -D\nzax -Q", {vs2_device});
    EXPECT_EQ(vs2.first().status, 0);
    EXPECT_TRUE(has(vs2.first().err, "MSF-VS2: Finished sending MSF type 7 file to device\n")) << vs2.first().err;
    EXPECT_TRUE(has(vs2.first().err, "MSF-VS2: Finished sending MSF type 6 file to device\n")) << vs2.first().err;
    EXPECT_TRUE(has(vs2.summary, "zax: calibration type 6: 4 bytes in 1 chunks\n")) << vs2.summary;
    EXPECT_TRUE(has(vs2.summary, "zax: calibration type 7: 4 bytes in 1 chunks\n")) << vs2.summary;
    EXPECT_FALSE(has(vs2.first().log, "Error in Cal data")) << vs2.first().log;

    // The profile's own device type gives the platform label, which takes no calibration.
    const sim_session_result bga = run_on_hci("device -D\nzax -Q");
    EXPECT_EQ(bga.first().status, 0);
    // The refusal appears only on stderr. Neither 0xfd19 nor any calibration record reaches the
    // chip.
    EXPECT_EQ(bga.first().err, "No MSF supported for chip ZAXBGA\n");
    EXPECT_FALSE(has(bga.summary, "0xfd19")) << bga.summary;
    EXPECT_FALSE(has(bga.summary, "zax: calibration")) << bga.summary;
}

TEST(ZaxOrvexBt, PowerTablesFromTheRegulatoryStoreReachTheChip)
{
    // With both the VS2 device type and the product hash present, the tables are found and stderr
    // stays empty.
    const sim_session_result s = run_on_hci("device -D\nzax -K", {vs2_device, product_84_hash});
    EXPECT_EQ(s.first().status, 0);
    EXPECT_EQ(s.first().err, "");
    EXPECT_TRUE(has(s.first().log, "Power tables download Done!")) << s.first().log;
    // Ten records over three commands: 1 + 6 + 3.
    EXPECT_TRUE(has(s.summary, "zax: power table: 10 records (0xfd2b x1 0xfd2d x6 0xfd2f x3)\n")) << s.summary;
    EXPECT_TRUE(has(s.summary, "zax: country code 0x00\n")) << s.summary;
}

TEST(ZaxOrvexBt, NoRegulatoryDataStillSetsTheCountryCode)
{
    // Without those two files the lookup fails and zax returns 22. The country code record still
    // reaches the chip.
    const sim_session_result s = run_on_hci("device -D\nzax -K");
    EXPECT_EQ(s.first().status, 0);
    EXPECT_EQ(s.first().err, "zax returned 22\n");
    EXPECT_TRUE(has(s.first().log, "Failed to find platform specific Regulatory Data")) << s.first().log;
    EXPECT_FALSE(has(s.summary, "zax: power table")) << s.summary;
    EXPECT_TRUE(has(s.summary, "zax: country code 0x00\n")) << s.summary;
}

TEST(ZaxOrvexBt, InitImageFromTheOverrideFileIsHeldAsSent)
{
    const std::vector<uint8_t> image = {
        0x01, 0x4C, 0xFC, 0x09, 0x00, 0x00, 0x20, 0x00, 0x10, 0x20, 0x30, 0x40, 0x50, // write RAM
        0x01, 0x83, 0xFF, 0x02, 0x0A, 0x0B,                                           // kept, unanswered
        0x01, 0x4E, 0xFC, 0x04, 0xFF, 0xFF, 0xFF, 0xFF,                               // launch
    };
    // Three records, so the summary counts 3 records and image.size() bytes.
    const sim_session_result s = run_on_hci("device -D\nzax -W", {{"etc/strelkit/zax_init.hcd", bytes(image)}});
    EXPECT_EQ(s.first().status, 0);
    EXPECT_EQ(s.first().err, "");
    EXPECT_TRUE(has(s.first().log, "Using non-default init file")) << s.first().log;
    EXPECT_TRUE(has(s.first().log, "INIT Done! for zax_platform=1")) << s.first().log;
    EXPECT_TRUE(has(s.summary, "zax: image 1 launched: 3 records, " + std::to_string(image.size()) + " bytes\n"))
        << s.summary;
}

TEST(ZaxOrvexBt, InitImageComesFromTheProductsCatalogueRow)
{
    // No override file is given. With the VS2 type and the product hash, the tool takes its
    // default image: 3 records and 52 bytes according to the summary.
    const sim_session_result s = run_on_hci("device -D\nzax -W", {vs2_device, product_84_hash});
    EXPECT_EQ(s.first().status, 0);
    EXPECT_TRUE(has(s.first().log, "Using default init file")) << s.first().log;
    EXPECT_TRUE(has(s.first().log, "INIT Done! for zax_platform=1")) << s.first().log;
    EXPECT_TRUE(has(s.summary, "zax: image 1 launched: 3 records, 52 bytes\n")) << s.summary;
}

TEST(ZaxOrvexBt, TheShellOfAZaxBtStartsWithTheVersion)
{
    // The commands are empty and shell_input is given, so the tool starts as the interactive shell
    // and reads these lines as input.
    const sim_session_result s = run_on_hci("", {}, "device -D\nzax -U\nquit\n");
    EXPECT_EQ(s.first().status, 0) << s.first().err;
    // rfind starting from position 0 can only match at the start. Comparing the result with 0
    // therefore checks that stdout begins with the welcome text and the version line.
    EXPECT_EQ(s.first().out.rfind("\nWelcome to Strelkit... Rev 6.0\n\n"
                            "Using ZAX Chipset changes (ZAX_BT_SW_9_0027_0025, transport OrvexBTHci)\n\n",
                            0),
              0u)
        << s.first().out;
    EXPECT_TRUE(has(s.first().out, "MAC bin id:                  00a7c351\n")) << s.first().out;
    // 0xfe1f in the summary shows that zax -U's query reached the chip through the shell.
    EXPECT_TRUE(has(s.summary, "0xfe1f")) << s.summary;
}

} // namespace
