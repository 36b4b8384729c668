// The 0xFE1F status block: platform, layouts by software version, bin id, zax -U.
#include "zax/zax_fixture.h"

#include "chips/zax/zax.h"
#include "transport/hci_opcodes.h"

#include <cerrno>

namespace {

struct layout_case {
    uint8_t major, minor;
    int base;
    std::string record;
};

// gtest uses this printer to name each case by its software version.
void PrintTo(const layout_case &c, std::ostream *os) { *os << "software " << int{c.major} << "." << int{c.minor}; }

class StatusLayout : public ZaxTest, public testing::WithParamInterface<layout_case> {};

TEST_P(StatusLayout, ChoosesTheFieldBaseByVersion)
{
    const layout_case &c = GetParam();
    chip.zax.status.major = c.major;
    chip.zax.status.minor = c.minor;
    // Revision 0x0F makes the expected platform 2 for every version.
    chip.zax.status.revision() = 0x0F; // KELP at F, whichever F is
    EXPECT_EQ(zax_get_platform(), 2);
    // The status read is the bare H4 command for 0xFE1F with no parameters, sent along the
    // write-packet path.
    EXPECT_EQ(chip.received.at(0).bytes, octets({1, 0x1F, 0xFE, 0}));
    EXPECT_EQ(chip.received.at(0).via, VIA_WRITE_PACKET);
    EXPECT_TRUE(logged(c.record)) << log();
    EXPECT_EQ(zax_sw_version.major, c.major);
    EXPECT_EQ(zax_sw_version.minor, c.minor);
}

// Version 1.10 logs major.minor only. Versions 1.11 and 2.0 add a third part of 4. Version 8.32 is
// logged under the default layout.
INSTANTIATE_TEST_SUITE_P(
    Versions, StatusLayout,
    testing::Values(layout_case{1, 10, 8, "info com.orvex.bluetooth Strelkit SW version: 1.10, chip revision: 15, chip mode=1"},
                    layout_case{1, 11, 9, "SW version: 1.11.4, chip revision: 15, chip mode=1"},
                    layout_case{2, 0, 9, "SW version: 2.0.4, chip revision: 15, chip mode=1"},
                    layout_case{8, 32, 8, "Default ZAX BGA SW version: 8.32, chip revision: 15, chip mode=1"}));

using Platform = ZaxTest;

TEST_F(Platform, ByRevisionAndOnFailure)
{
    // Revisions 0xFF and 0x42 give platform 0, 0x20 gives 1, and 0x0F gives 2.
    for (auto [revision, platform] : {std::pair{0xFF, 0}, {0x20, 1}, {0x0F, 2}, {0x42, 0}}) {
        chip.zax.status.revision() = static_cast<uint8_t>(revision);
        EXPECT_EQ(zax_get_platform(), platform) << revision;
    }
    // A bad status, a silent chip and a failed write each give 255. The bad status also sets errno
    // to EBADMSG.
    chip.faults.push_back({FAULT_STATUS, ZAX_OP_SYSTEM_STATUS, 1});
    EXPECT_EQ(zax_get_platform(), 255);
    EXPECT_EQ(errno, EBADMSG);
    chip.faults = {{FAULT_SILENT, ZAX_OP_SYSTEM_STATUS}}; // the read fails: no endless wait
    EXPECT_EQ(zax_get_platform(), 255);
    chip.write_result = -1;
    EXPECT_EQ(zax_get_platform(), 255);
    EXPECT_TRUE(logged("error com.orvex.bluetooth Strelkit FAILED"));
    EXPECT_EQ(zax_platform_name(255), std::string("UNKNOWN"));
    EXPECT_EQ(zax_platform_name(2), std::string("KELP"));
}

// The bin id comes only from a status event long enough to hold fields 27 to 30. A length of 58 on
// a UART, or 60 reported as a whole event, gives 0. A length of 59, reported as 61, gives
// 0x0A0B0C0D.
TEST_F(Platform, MacBinIdNeedsTheLongForm)
{
    chip.zax.status.set_u32(27, 0x0A0B0C0D);
    chip.zax.status.parameter_length = 58; // reported 58 on a UART
    EXPECT_EQ(zax_read_mac_bin_id(), 0u);
    chip.reported_length = REPORTS_WHOLE_EVENT; // reported 60 on the kernel HCI transport
    EXPECT_EQ(zax_read_mac_bin_id(), 0u);
    chip.zax.status.parameter_length = 59; // reported 61
    EXPECT_EQ(zax_read_mac_bin_id(), 0x0A0B0C0Du);
    EXPECT_EQ(chip.received.at(0).via, VIA_SEND_COMMAND);
    EXPECT_TRUE(logged("MAC bin id: 0x0a0b0c0d."));
    chip.faults.push_back({FAULT_SILENT, ZAX_OP_SYSTEM_STATUS});
    EXPECT_EQ(zax_read_mac_bin_id(), 0u);
}

using SystemStatus = ZaxTest;

TEST_F(SystemStatus, PrintsTheWholeBlockForTheLongForm)
{
    // Each field from 2 on holds 0x10 plus its index, so every printed value traces back to its
    // bytes. The MAC bin id 2e2d2c2b is fields 27 to 30 printed high byte first, and the baud rate
    // 1e1d1c1b is fields 11 to 14.
    auto &f = chip.zax.status.fields;
    for (size_t k = 2; k < f.size(); ++k)
        f[k] = static_cast<uint8_t>(0x10 + k);
    chip.zax.status.parameter_length = 61;
    outcome o = zax({"-U"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out, "pktlen 61\n"
                     "CHIP is: BGA\n"
                     "MAC FW Version:              1.2.3.4\n"
                     "PHY FW Version:              5.7.6.8\n"
                     "Chip Revision:               20\n"
                     "Chip mode:                   01\n"
                     "ROOT Clock:                  1312\n"
                     "Slow Clock used:             14\n"
                     "Process Type:                15\n"
                     "ODP proccess:                16\n"
                     "Deep Sleep Mode:             17\n"
                     "Whitening Mode:              18\n"
                     "CDC Mode:                    19\n"
                     "Hopping Mode:                1a\n"
                     "HCI UART Baud Rate:          1e1d1c1b\n"
                     "Temperature Index:           1f\n"
                     "Detected Temperature:        20\n"
                     "FREF/TCXO Clock:             2221\n"
                     "PLL Sharing Running Mode:    23\n"
                     "RF Type:                     24\n"
                     "RTL Version:                 2625\n"
                     "FPGA User Code:              2a292827\n"
                     "MAC bin id:                  2e2d2c2b\n"
                     "PHY bin id:                  3231302f\n"
                     "Bluetooth Address:           11:22:33:44:55:66\n");
    // The version text from the firmware-versions reply also becomes current_file. Three commands
    // go out in order: firmware versions, status, then the address read.
    EXPECT_EQ(doubles.current_file, "MAC FW Version: 1.2.3.4, PHY FW Version: 5.7.6.8");
    EXPECT_EQ(chip.opcodes(), (std::vector<uint16_t>{ZAX_OP_FIRMWARE_VERSIONS, ZAX_OP_SYSTEM_STATUS, HCI_OP_READ_BD_ADDR}));
}

TEST_F(SystemStatus, ShortFormAndOtherChips)
{
    chip.zax.status.parameter_length = 60;
    doubles.chip = "BCM4355C0";
    outcome o = zax({"-U"});
    EXPECT_EQ(o.result, 0);
    EXPECT_NE(o.out.find("PHY FW Version:              0.0.0.0\n"), std::string::npos);
    EXPECT_NE(o.out.find("ODP proccess:"), std::string::npos);
    EXPECT_EQ(o.out.find("Deep Sleep Mode:"), std::string::npos);
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1 + 1 + 8 + 1);
    EXPECT_EQ(doubles.current_file, "");

    doubles.chip = "ORVEX_VS1";
    chip.zax.status.revision() = 0x42; // no CHIP line
    o = zax({"-U"});
    EXPECT_EQ(o.out.find("CHIP is"), std::string::npos);
    EXPECT_NE(o.out.find("PHY FW Version:              5.6.7.8\n"), std::string::npos);
}

TEST_F(SystemStatus, FailuresGive0xFFFFAfterTheVersionText)
{
    // Any step failing after the version text makes zax -U return 0xFFFF. A failed version read
    // leaves current_file as it was.
    chip.faults.push_back({FAULT_STATUS, ZAX_OP_SYSTEM_STATUS, 2});
    EXPECT_EQ(zax({"-U"}).result, 0xFFFF);
    EXPECT_EQ(doubles.current_file, "MAC FW Version: 1.2.3.4, PHY FW Version: 5.7.6.8");
    chip.faults = {{FAULT_SILENT, HCI_OP_READ_BD_ADDR}};
    EXPECT_EQ(zax({"-U"}).result, 0xFFFF);
    chip.faults = {{FAULT_SILENT, ZAX_OP_FIRMWARE_VERSIONS}};
    doubles.current_file = "kept";
    EXPECT_EQ(zax({"-U"}).result, 0xFFFF);
    EXPECT_EQ(doubles.current_file, "kept");
}

TEST_F(Platform, HcdChoiceBySubversion)
{
    // A value with no subversion pairs is returned unchanged, and no command is sent.
    EXPECT_EQ(zax_select_hcd_by_subversion("/tmp/x:y"), "/tmp/x:y");
    EXPECT_TRUE(chip.received.empty());
    // Otherwise the local version's subversion, 0x4104 here, picks the matching path. No match, or
    // a failed version read, gives nullopt.
    chip.version->subversion = 0x4104;
    EXPECT_EQ(zax_select_hcd_by_subversion("0x4103:/fw/a,0x4104:/fw/b"), "/fw/b");
    EXPECT_TRUE(logged("Using HCD File: /fw/b"));
    EXPECT_EQ(zax_select_hcd_by_subversion("0x4103:/fw/a,0x4105:/fw/b"), std::nullopt);
    chip.faults.push_back({FAULT_SILENT, HCI_OP_READ_LOCAL_VERSION});
    EXPECT_EQ(zax_select_hcd_by_subversion("0:/fw/a,0x4104:/fw/b"), std::nullopt);
}

} // namespace
