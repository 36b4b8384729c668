// The bcm handler: dispatch, help, environment arguments and the exact
// packets of every setter on every transport.
#include "bcm/bcm_fixture.h"

#include "chips/bcm/bcm.h"
#include "interpreter/interpreter.h"
#include "platform/product_identity.h"
#include "transport/hci_device.h"
#include "transport/hci_opcodes.h"

#include <cstdlib>

namespace {

// One row of the packet table: the route the chip sits on, the option words, the expected handler
// result, and every packet the chip must have received, in order.
struct packet_case {
    const char *name;
    hci_binding route;
    std::vector<std::string> words;
    int result;
    std::vector<test_chip_packet> sent; // every packet the chip received, in order
};

// Lets gtest print a failing case by its name instead of its raw bytes.
std::ostream &operator<<(std::ostream &os, const packet_case &c) { return os << c.name; }

// Builds the local-name command with a fixed 248-byte parameter block. The name is cut to 248
// bytes and the rest is zero padded, so "kitchen" gives 7 name bytes and 241 zeros.
std::vector<uint8_t> name_packet(const std::string &name)
{
    std::vector<uint8_t> params(248, 0);
    std::copy_n(name.begin(), std::min<size_t>(name.size(), 248), params.begin());
    return h4(HCI_OP_WRITE_LOCAL_NAME, params);
}

// Builds the five bytes expected on the host's speed change: 0xBA followed by the baud rate, low
// byte first. For example, 115200 gives BA 00 C2 01 00.
std::vector<uint8_t> speed_change(uint32_t baud)
{
    return octets_from_ints({0xBA, static_cast<int>(baud & 0xFF), static_cast<int>((baud >> 8) & 0xFF),
                     static_cast<int>((baud >> 16) & 0xFF), static_cast<int>(baud >> 24)});
}

// Builds a comma list of count consecutive numbers starting at first. For example, numbers(3) is
// "1,2,3" and numbers(3, 0) is "0,1,2".
std::string numbers(int count, int first = 1)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += (i ? "," : "") + std::to_string(first + i);
    return out;
}

// Expected sleep-mode parameters for numbers(count): always 12 bytes, holding 1..count for the
// first min(count, 12) bytes and zeros after. A count of 24 therefore keeps only 1..12.
std::vector<uint8_t> sleep_params(int count)
{
    std::vector<uint8_t> params(12, 0);
    for (int i = 0; i < std::min(count, 12); ++i)
        params[static_cast<size_t>(i)] = static_cast<uint8_t>(i + 1);
    return params;
}

class OptionPackets : public BcmTest, public testing::WithParamInterface<packet_case> {};

TEST_P(OptionPackets, AreExactlyThese)
{
    const packet_case &c = GetParam();
    open_route(c.route);
    // The fake MAC is what -A is expected to send. Its byte order is reversed in `addr`.
    world.mac = {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
    // A speed of 0 makes -B fall back to 2400000, as the B_default row shows.
    world.speed = 0;
    outcome o = bcm(c.words);
    EXPECT_EQ(o.result, c.result) << o.err << o.out;
    EXPECT_EQ(chip.received, c.sent);
}

// The address goes out last octet first, so 00:11:22:33:44:55 is sent as 55 44 33 22 11 00.
const auto addr = h4(BCM_OP_WRITE_BD_ADDR, {0x55, 0x44, 0x33, 0x22, 0x11, 0x00});

// Each row checks the exact packets and the transport path (direct write, write_packet,
// send_command or raw bytes) that the route must use.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionPackets,
    testing::Values(
        packet_case{"a_colons", HCI_BINDING_UART, {"-a", "00:11:22:33:44:55"}, 0, {{VIA_DIRECT, addr}}},
        packet_case{"a_dashes", HCI_BINDING_UART, {"-a", "00-11-22-33-44-55"}, 0, {{VIA_DIRECT, addr}}},
        packet_case{"a_not_hex_counts_zero", HCI_BINDING_UART, {"-a", "zz:11:22:33:44:5g"}, 0,
                    {{VIA_DIRECT, h4(BCM_OP_WRITE_BD_ADDR, {0x50, 0x44, 0x33, 0x22, 0x11, 0x00})}}},
        packet_case{"a_short", HCI_BINDING_UART, {"-a", "0011:22:33:44"}, -1, {}},
        packet_case{"A_tree", HCI_BINDING_UART, {"-A"}, 0, {{VIA_DIRECT, addr}}},
        packet_case{"A_pcie", HCI_BINDING_PCIE, {"-A"}, 0, {{VIA_WRITE_PACKET, addr}}},
        packet_case{"A_kernel_hci", HCI_BINDING_KERNEL_HCI, {"-A"}, 0, {{VIA_WRITE_PACKET, addr}}},
        packet_case{"b_3000000", HCI_BINDING_UART, {"-b", "3000000"}, 0,
                    {{VIA_DIRECT, h4(BCM_OP_UPDATE_UART_BAUD_RATE, {0, 0, 0xC0, 0xC6, 0x2D, 0x00})},
                     {VIA_SEND_BYTES, speed_change(3000000)}}},
        packet_case{"b_hex", HCI_BINDING_UART, {"-b", "0x1C200"}, 0,
                    {{VIA_DIRECT, h4(BCM_OP_UPDATE_UART_BAUD_RATE, {0, 0, 0x00, 0xC2, 0x01, 0x00})},
                     {VIA_SEND_BYTES, speed_change(115200)}}},
        packet_case{"b_zero_as_given", HCI_BINDING_UART, {"-b", "0"}, 0,
                    {{VIA_DIRECT, h4(BCM_OP_UPDATE_UART_BAUD_RATE, {0, 0, 0, 0, 0, 0})},
                     {VIA_SEND_BYTES, speed_change(0)}}},
        packet_case{"b_no_number_sends_nothing", HCI_BINDING_UART, {"-b", "fast"}, -1, {}},
        packet_case{"b_empty_sends_nothing", HCI_BINDING_UART, {"-b", ""}, -1, {}},
        packet_case{"B_default", HCI_BINDING_UART, {"-B"}, 0,
                    {{VIA_DIRECT, h4(BCM_OP_UPDATE_UART_BAUD_RATE, {0, 0, 0x00, 0x9F, 0x24, 0x00})},
                     {VIA_SEND_BYTES, speed_change(2400000)}}},
        packet_case{"b_pcie", HCI_BINDING_PCIE, {"-b", "3000000"}, 0, {}},
        packet_case{"B_kernel_hci", HCI_BINDING_KERNEL_HCI, {"-B"}, 0, {}},
        packet_case{"n_name", HCI_BINDING_UART, {"-n", "kitchen"}, 0, {{VIA_WRITE_PACKET, name_packet("kitchen")}}},
        packet_case{"n_300", HCI_BINDING_UART, {"-n", std::string(300, 'x')}, 0,
                    {{VIA_WRITE_PACKET, name_packet(std::string(248, 'x'))}}},
        packet_case{"N_host", HCI_BINDING_PCIE, {"-N"}, 0, {{VIA_WRITE_PACKET, name_packet("hostbox")}}},
        packet_case{"s_10", HCI_BINDING_UART, {"-s", numbers(10)}, 0,
                    {{VIA_DIRECT, h4(BCM_OP_SET_SLEEP_MODE, sleep_params(10))}}},
        packet_case{"s_24", HCI_BINDING_UART, {"-s", numbers(24)}, 0,
                    {{VIA_DIRECT, h4(BCM_OP_SET_SLEEP_MODE, sleep_params(24))}}},
        packet_case{"s_low_bits_and_empty_pieces", HCI_BINDING_KERNEL_HCI, {"-s", "0x109,,,,,,,,,,,-1"}, 0,
                    {{VIA_WRITE_PACKET,
                      h4(BCM_OP_SET_SLEEP_MODE, octets_from_ints({9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}))}}},
        packet_case{"s_9", HCI_BINDING_UART, {"-s", numbers(9)}, -1, {}},
        packet_case{"s_25", HCI_BINDING_UART, {"-s", numbers(25)}, -1, {}},
        packet_case{"p", HCI_BINDING_UART, {"-p"}, 0,
                    {{VIA_SEND_COMMAND, h4(BCM_OP_WRITE_PCM_CONFIG, {1, 9, 9, 8, 9})},
                     {VIA_SEND_COMMAND, h4(BCM_OP_WRITE_SCO_PCM_INT_PARAM, {0, 0, 1, 0, 0})}}},
        packet_case{"t", HCI_BINDING_UART, {"-t"}, 0,
                    {{VIA_SEND_COMMAND, h4(BCM_OP_WRITE_PCM_CONFIG, {1, 9, 9, 9, 9})},
                     {VIA_SEND_COMMAND, h4(BCM_OP_WRITE_SCO_PCM_INT_PARAM, {1, 0, 1, 0, 0})}}},
        packet_case{"g", HCI_BINDING_UART, {"-g"}, 0,
                    {{VIA_SEND_COMMAND, h4(BCM_OP_SET_GPIO, {3, 9, 0})},
                     {VIA_SEND_COMMAND, h4(BCM_OP_SET_GPIO, {4, 9, 0})},
                     {VIA_SEND_COMMAND, h4(BCM_OP_SET_GPIO, {7, 9, 0})}}},
        packet_case{"P", HCI_BINDING_UART, {"-P"}, 0,
                    {{VIA_SEND_COMMAND, h4(BCM_OP_AUDIO_PINS_INACTIVE, {0, 0, 0, 0, 0})}}},
        packet_case{"r", HCI_BINDING_UART, {"-r", "0x200000=1,2,3"}, 0,
                    {{VIA_SEND_COMMAND, h4(BCM_OP_WRITE_RAM, {0x00, 0x00, 0x20, 0x00, 1, 2, 3})}}},
        packet_case{"r_no_equals", HCI_BINDING_UART, {"-r", "0x200000"}, -1, {}},
        packet_case{"r_address_too_big", HCI_BINDING_UART, {"-r", "0x100000000=1"}, -1, {}},
        packet_case{"r_largest_address", HCI_BINDING_UART, {"-r", "0xFFFFFFFF=0x1FF"}, 0,
                    {{VIA_SEND_COMMAND, h4(BCM_OP_WRITE_RAM, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}}},
        packet_case{"l", HCI_BINDING_UART, {"-l"}, 0,
                    {{VIA_SEND_BYTES, octets_from_ints({0x07, 0xF0, 0x01, 0x07, 0x00})}}},
        packet_case{"l_pcie", HCI_BINDING_PCIE, {"-l"}, 0, {}},
        packet_case{"nothing", HCI_BINDING_UART, {}, 0, {}},
        packet_case{"first_option_only", HCI_BINDING_UART, {"-A", "-N"}, 0, {{VIA_DIRECT, addr}}},
        packet_case{"rejected_then_A", HCI_BINDING_UART, {"-z", "-A"}, 0, {{VIA_DIRECT, addr}}},
        packet_case{"u", HCI_BINDING_UART, {"-u"}, 5, {}}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// 300 values are given, but the packet holds 4 address bytes plus 251 values, so it has 255
// parameters. The last one sent is 250.
TEST_F(BcmTest, RamWriteTakesAtMost251Values)
{
    open_route(HCI_BINDING_UART);
    EXPECT_EQ(bcm({"-r", "0x10=" + numbers(300, 0)}).result, 0);
    ASSERT_EQ(chip.commands().size(), 1u);
    const auto params = chip.commands()[0].params();
    ASSERT_EQ(params.size(), 255u);
    EXPECT_EQ(params[4], 0);
    EXPECT_EQ(params[254], 250);
}

TEST_F(BcmTest, SettersFailOnAMissingOrRefusedAnswer)
{
    open_route(HCI_BINDING_UART);
    // A refused status on the address command makes -a fail with -1.
    chip.faults.push_back({FAULT_STATUS, BCM_OP_WRITE_BD_ADDR, 0x0C});
    EXPECT_EQ(bcm({"-a", "00:11:22:33:44:55"}).result, -1);
    chip.faults.push_back({FAULT_STATUS, BCM_OP_UPDATE_UART_BAUD_RATE, 0x0C});
    EXPECT_EQ(bcm({"-b", "115200"}).result, -1);
    // One address command and one baud command went out, and both were refused.
    EXPECT_EQ(chip.commands().size(), 2u);
    for (const test_chip_packet &p : chip.received)
        EXPECT_NE(p.via, VIA_SEND_BYTES); // the host kept its speed
    // From here on the chip never answers, so setters that wait for a reply fail.
    chip.faults.push_back({FAULT_SILENT});
    EXPECT_EQ(bcm({"-n", "x"}).result, -1);
    EXPECT_EQ(bcm({"-s", numbers(12)}).result, -1);
    // The send-only options report success whatever the chip says.
    EXPECT_EQ(bcm({"-p"}).result, 0);
    EXPECT_EQ(bcm({"-r", "1=2"}).result, 0);
}

// Without a MAC in the world, -A fails and logs the reason before any packet is built.
TEST_F(BcmTest, DeviceTreeWithoutAddressFailsBeforeSending)
{
    open_route(HCI_BINDING_UART);
    EXPECT_EQ(bcm({"-A"}).result, -1);
    EXPECT_TRUE(logged("Failed to retrieve address from devicetree."));
    EXPECT_TRUE(chip.received.empty());
}

TEST_F(BcmTest, PredefinedSpeedComesFromTheDevice)
{
    open_route(HCI_BINDING_UART);
    // 1500000 is 0x16E360, which the baud command carries as 60 E3 16 00.
    world.speed = 1500000;
    EXPECT_EQ(bcm({"-B"}).result, 0);
    EXPECT_EQ(chip.commands()[0].bytes, h4(BCM_OP_UPDATE_UART_BAUD_RATE, {0, 0, 0x60, 0xE3, 0x16, 0x00}));
}

// One environment case: the option words, the variable's value (nullopt meaning unset), and the
// expected result, error text and number of commands sent.
struct env_case {
    const char *name;
    std::vector<std::string> words;
    std::optional<std::string> value;
    int result;
    std::string err;
    size_t commands;
};

std::ostream &operator<<(std::ostream &os, const env_case &c) { return os << c.name; }

class EnvironmentArguments : public BcmTest, public testing::WithParamInterface<env_case> {};

TEST_P(EnvironmentArguments, TakeTheVariablesValue)
{
    const env_case &c = GetParam();
    open_route(HCI_BINDING_UART);
    // The variable is set or removed before the run and removed again afterwards, so no case leaks
    // its value into the next.
    if (c.value)
        ::setenv("BCM_TEST_VALUE", c.value->c_str(), 1);
    else
        ::unsetenv("BCM_TEST_VALUE");
    outcome o = bcm(c.words);
    ::unsetenv("BCM_TEST_VALUE");
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(chip.commands().size(), c.commands);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvironmentArguments,
    testing::Values(
        env_case{"a_set", {"-a", "$BCM_TEST_VALUE"}, "00:11:22:33:44:55", 0,
                 "Overriding BDADDR from environment variable: BCM_TEST_VALUE = 00:11:22:33:44:55\n", 1},
        env_case{"a_unset", {"-a", "$BCM_TEST_VALUE"}, std::nullopt, -1,
                 "Overriding BDADDR from environment variable: BCM_TEST_VALUE = (unset)\n", 0},
        env_case{"b_set", {"-b", "$BCM_TEST_VALUE"}, "921600", 0,
                 "Overriding baud rate from environment variable: BCM_TEST_VALUE = 921600\n", 1},
        env_case{"b_unset", {"-b", "$BCM_TEST_VALUE"}, std::nullopt, -1,
                 "Overriding baud rate from environment variable: BCM_TEST_VALUE = (unset)\n", 0},
        env_case{"n_set", {"-n", "$BCM_TEST_VALUE"}, "den", 0,
                 "Overriding hostname from environment variable: BCM_TEST_VALUE = den\n", 1},
        env_case{"n_empty", {"-n", "$BCM_TEST_VALUE"}, "", -1,
                 "Overriding hostname from environment variable: BCM_TEST_VALUE = \n", 0},
        env_case{"n_unset", {"-n", "$BCM_TEST_VALUE"}, std::nullopt, -1,
                 "Overriding hostname from environment variable: BCM_TEST_VALUE = (unset)\n", 0},
        env_case{"n_plain", {"-n", "den"}, std::nullopt, 0, "Using passed hostname: den\n", 1}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// With no route opened, every option that talks to the chip returns 3 with the same message. -u
// still returns 5, and -v, -m and -h need no device.
TEST_F(BcmTest, ExchangeOptionsNeedAnOpenDevice)
{
    for (const char *option : {"-A", "-W", "-e", "-l", "-Q", "-x", "-p"}) {
        outcome o = bcm({option});
        EXPECT_EQ(o.result, 3) << option;
        EXPECT_EQ(o.err, "Device not open yet, use 'device' to open it.\n") << option;
    }
    EXPECT_EQ(bcm({"-w", "/x"}).result, 3);
    EXPECT_EQ(bcm({"-u"}).result, 5);
    EXPECT_EQ(bcm({"-v"}).result, 0);
    EXPECT_EQ(bcm({"-m", "1"}).result, 0);
    EXPECT_EQ(bcm({"-h"}).result, 0);
    EXPECT_TRUE(chip.received.empty());
}

TEST_F(BcmTest, RejectedOptionsAreReportedAndSkipped)
{
    // Both an unknown option and a missing argument are reported twice, once by the option parser
    // and once by the handler, yet the handler still returns 0.
    outcome o = bcm({"-z", "-a"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "bcm: invalid option -- 'z'\nInvalid option '?'\n"
                     "bcm: option requires an argument -- 'a'\nInvalid option '?'\n");
}

// -m returns 1 when the number equals the platform's manufacturer code and 0 otherwise. This also
// holds for 0 and -1.
TEST_F(BcmTest, ManufacturerTestComparesTheVendorCode)
{
    world.manufacturer = vendor_code("mura");
    EXPECT_EQ(bcm({"-m", "1836413537"}).result, 1);
    EXPECT_EQ(bcm({"-m", "1836413538"}).result, 0);
    world.manufacturer = 0;
    EXPECT_EQ(bcm({"-m", "0"}).result, 0);
    world.manufacturer = -1;
    EXPECT_EQ(bcm({"-m", "-1"}).result, 1);
}

TEST_F(BcmTest, PowerReportNeedsFifteenBytesAndFillsTheReply)
{
    open_route(HCI_BINDING_UART);
    // A 15-byte vendor answer fills both the reply and the log. The command itself carries F0 03.
    chip.vendor_answers[BCM_OP_POWER_REPORT] =
        octets_from_ints({0xF0, 0x00, 0x03, 123, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    outcome o = bcm({"-e"}, true);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.reply, "power=1230");
    EXPECT_TRUE(logged("power=1230"));
    EXPECT_EQ(chip.commands()[0].bytes, h4(BCM_OP_POWER_REPORT, {0xF0, 0x03}));

    // One byte short, the answer is refused and the reply stays empty.
    chip.vendor_answers[BCM_OP_POWER_REPORT] = octets_from_ints({0xF0, 0x00, 0x03, 123, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    o = bcm({"-e"}, true);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.reply, "");
    // A nonzero second byte in the answer also fails.
    chip.vendor_answers[BCM_OP_POWER_REPORT] =
        octets_from_ints({0xF0, 0x01, 0x03, 123, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(bcm({"-e"}).result, -1);
}

TEST_F(BcmTest, SerialFlashUpdateIsRefused)
{
    outcome o = bcm({"-u"});
    EXPECT_EQ(o.result, 5);
    EXPECT_TRUE(logged("updateFirmwareInSerialFlash() only works for USB or UART Vantro systems"));
}

const std::string help_head =
    "bcm - Broadcom Specific Commands\n"
    "-w    - Download HCD configuration file /path/to/hcd/file.hcd\n"
    "-W    - Download default HCD \n"
    "-v    - prints the default hcd file loaded \n"
    "-a    - Set BDADDR - 00:00:00:00:00:00\n"
    "-A    - Set BDADDR using devicetree\n"
    "-b    - Set the baud rate - Baud Rate\n"
    "-B    - Set the baud rate using a predefined value\n"
    "-P    - Configure I2S PCM and GPIO pins (inactive function/mode)\n"
    "-g    - Setup the I2S GPIO lines\n"
    "-p    - Routes sco over PCM\n"
    "-t    - Routes sco over Transport (HCI)\n"
    "-n    - Set the local name - Local Name\n"
    "-N    - Set the local name to equal the host name\n"
    "-s    - Set the sleep mode - Sleep Mode, (0x09 = H5)\n"
    "                             Idle Threshold Host, (Not applicable to \n"
    "                             Idle Threshold HC,\n"
    "                             BT WAKE Active Mode,\n"
    "                             Host WAKE Active Mode,\n"
    "                             Allow Host Sleep During SCO,\n"
    "                             Combine Sleep Mode and LPM,\n"
    "                             Enable Tristate Control of UART TX Line,\n"
    "                             Active Connection Handling On Suspend,\n"
    "                             Resume Timeout,\n"
    "                             Enable Break to Host,\n"
    "                             Pulsed Host Wake,\n";

// The newer release lists -u. Release 136 uses tabs, joins the -r and -x lines with no newline
// between them, and drops -u.
TEST_F(BcmTest, HelpOfEachRelease)
{
    outcome o = bcm({"-h"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, help_head + "-m    - Checks manufacturer\n"
                                 "-R    - Run RSSI sweep (MFG FW required)\n"
                                 "-r    - Writes to RAM\n"
                                 "-x    - Load regulatory power table\n"
                                 "-u    - Update firmware in serial flash\n"
                                 "\n");
    use_release_136();
    o = bcm({"-h"});
    EXPECT_EQ(o.err, help_head + "-m\t\t- Checks manufacturer\n"
                                 "-R\t\t- Run RSSI sweep (MFG FW required)\n"
                                 "-r\t\t-  Writes to RAM"
                                 "-x\t\t- Load regulatory power table"
                                 "\n");
    o = bcm({"-u"});
    // Under release 136, -u becomes an ordinary invalid option, which the handler reports but
    // still returns 0 for.
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "bcm: invalid option -- 'u'\nInvalid option '?'\n");
}

TEST_F(BcmTest, RunnerReportsANonZeroResult)
{
    world.manufacturer = vendor_code("mura");
    testing::internal::CaptureStderr();
    // The command-line runner reports any nonzero handler result on stderr.
    EXPECT_EQ(strelkit_run_command_line("bcm -m 1836413537", nullptr), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bcm returned 1\n");
}

} // namespace
