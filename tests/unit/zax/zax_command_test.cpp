// The zax options: dispatch, setters, seed, routing, the open-device test.
#include "zax/zax_fixture.h"

#include "chips/zax/zax.h"
#include "transport/hci_opcodes.h"

#include <cerrno>

namespace {

using Dispatch = ZaxTest;

// With no words, or with a first word that is not an option, no option is handled, so even the
// later "-A" never runs; each call still returns 0 with an empty standard error and nothing
// reaches the chip.
TEST_F(Dispatch, NoOptionOrPlainWordsSendNothing)
{
    for (auto words : {std::vector<std::string>{}, std::vector<std::string>{"words", "-A"}}) {
        outcome o = zax(words);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.err, "");
    }
    EXPECT_TRUE(chip.received.empty());
}

// An unknown letter prints the getopt-style message and then the handler's own "Invalid option
// '?'" line, yet the result stays 0; the second call shows that handling goes on to the next
// option.
TEST_F(Dispatch, UnknownLetterIsReportedAndTheNextOptionRuns)
{
    outcome o = zax({"-x"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "zax: invalid option -- 'x'\nInvalid option '?'\n");

    // A device-tree address is set so that -A can succeed and leave exactly one write to check.
    doubles.mac = {{1, 2, 3, 4, 5, 6}};
    o = zax({"-x", "-A"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "zax: invalid option -- 'x'\nInvalid option '?'\n");
    EXPECT_EQ(chip.opcodes(), std::vector<uint16_t>{ZAX_OP_WRITE_BD_ADDR});
}

// Only the first recognised option is handled: "-N" after "-A" sends no name command, and "-o
// anything" sends nothing, so the count stays at the single address write.
TEST_F(Dispatch, OnlyTheFirstOptionRuns)
{
    doubles.mac = {{1, 2, 3, 4, 5, 6}};
    EXPECT_EQ(zax({"-A", "-N"}).result, 0);
    EXPECT_EQ(chip.opcodes(), std::vector<uint16_t>{ZAX_OP_WRITE_BD_ADDR});
    EXPECT_EQ(zax({"-o", "anything"}).result, 0);
    EXPECT_EQ(chip.received.size(), 1u);
}

// With the chip removed, every option that talks to the chip fails with result 1 and the same
// hint, while -V, -o, -h and -r work without a device.
TEST_F(Dispatch, ChipOptionsNeedAnOpenDevice)
{
    test_chip_remove();
    for (std::vector<std::string> words : {std::vector<std::string>{"-A"}, {"-a", "01:02:03:04:05:06"}, {"-N"},
                                           {"-n", "x"}, {"-B"}, {"-b", "9600"}, {"-F"}, {"-p"}, {"-t"}, {"-W"},
                                           {"-c"}, {"-s"}, {"-S"}, {"-O"}, {"-U"}, {"-R"}, {"-Q"}, {"-q", "/x"},
                                           {"-K"}, {"-w", "/x"}}) {
        outcome o = zax(words);
        EXPECT_EQ(o.result, 1) << words[0];
        EXPECT_EQ(o.err, "First open the port with device -D command\n") << words[0];
    }
    EXPECT_EQ(zax({"-V"}).result, 0);
    EXPECT_EQ(zax({"-o", "x"}).result, 0);
    EXPECT_EQ(zax({"-h"}).result, 0);
    // -r runs the built-in script of type 1 and hands back its result unchanged (7 here), with no
    // pause recorded.
    doubles.script_result = 7;
    EXPECT_EQ(zax({"-r"}).result, 7);
    EXPECT_EQ(doubles.scripts, std::vector<int>{1});
    EXPECT_TRUE(doubles.pauses.empty());
}

// With transport kind 6 the baud options return 0 and send nothing, even though no device is open.
TEST_F(Dispatch, BaudOptionsDoNothingOnTheKernelHciTransport)
{
    doubles.transport_kind = 6;
    test_chip_remove();
    EXPECT_EQ(zax({"-B"}).result, 0);
    EXPECT_EQ(zax({"-b", "115200"}).result, 0);
    EXPECT_TRUE(chip.received.empty());
}

// Help goes only to standard error. The text must start with the header and the -V line, contain
// the -S, -o and -O entries word for word, and end with the -K line followed by a blank line.
TEST_F(Dispatch, HelpListsTheOptionsOnStandardError)
{
    outcome o = zax({"-h"});
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("zax - ZAX Specific Commands\n-V    - Print ZAX version information\n", 0), 0u);
    EXPECT_NE(o.err.find("-S    - Set device for SCO over HCI, Set Event filter to accept any connection and change "
                         "the bT address to 123456\n-o    - For ZAX options: \n\t addr1- to change BT address to "
                         "123456, \n\t hcivoice- for voice over HCI (UART), \n\t pcmvoice- for voice over PCM "
                         "include Kelp L codec configuration script\n-O    - Sleep delay after \"power on\", adapted "
                         "to different ZAX chipsets (BGA, FPGA, etc...)\n"),
              std::string::npos);
    const std::string end = "-K    - Download power regulatory HCD file internally\n\n";
    EXPECT_EQ(o.err.substr(o.err.size() - end.size()), end);
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 22 + 3 + 1); // the -o line holds three more
}

// The banner gets the transport suffix only for kind 6; neither form sends anything to the chip.
TEST_F(Dispatch, VersionBannerNamesTheKernelHciTransport)
{
    EXPECT_EQ(zax({"-V"}).out, "Using ZAX Chipset changes (ZAX_BT_SW_9_0027_0025)\n\n");
    doubles.transport_kind = 6;
    EXPECT_EQ(zax({"-V"}).out, "Using ZAX Chipset changes (ZAX_BT_SW_9_0027_0025, transport OrvexBTHci)\n\n");
    EXPECT_TRUE(chip.received.empty());
}

// The -O pause depends on the chip name, in call order: 2000 ms for "ZAXFPGA", 50 ms for "ZAXBGA",
// and also 50 ms when no chip name is known.
TEST_F(Dispatch, PowerOnDelayByChip)
{
    doubles.chip = "ZAXFPGA";
    EXPECT_EQ(zax({"-O"}).result, 0);
    doubles.chip = "ZAXBGA";
    EXPECT_EQ(zax({"-O"}).result, 0);
    doubles.chip.reset();
    EXPECT_EQ(zax({"-O"}).result, 0);
    EXPECT_EQ(doubles.pauses, (std::vector<uint32_t>{2000, 50, 50}));
}

// One -a case: the argument text, the expected result and the exact packet that should reach the
// chip.
struct address_case {
    std::string text;
    int result;
    std::vector<uint8_t> sent; // empty: nothing sent
};

// Names each case after its address text in gtest output.
void PrintTo(const address_case &c, std::ostream *os) { *os << "address " << c.text; }

class Address : public ZaxTest, public testing::WithParamInterface<address_case> {};

// A successful -a leaves exactly one packet, sent through the write-packet path rather than the
// command path that routing uses.
TEST_P(Address, IsSentInTextOrder)
{
    const address_case &c = GetParam();
    EXPECT_EQ(zax({"-a", c.text}).result, c.result);
    if (c.sent.empty()) {
        EXPECT_TRUE(chip.received.empty());
    } else {
        ASSERT_EQ(chip.received.size(), 1u);
        EXPECT_EQ(chip.received[0].bytes, c.sent);
        EXPECT_EQ(chip.received[0].via, VIA_WRITE_PACKET);
    }
}

// The header 1, 0x06, 0xFC, 6 carries opcode 0xFC06 little-endian. Mixed-case hex gives 0x0A to
// 0x5F in text order. Five fields fail with -1 and nothing sent. Dashes are accepted, and "0g"
// yields 0 rather than an error. An unset variable fails with -1.
INSTANTIATE_TEST_SUITE_P(
    Texts, Address,
    testing::Values(address_case{"0a:1B:2c:3D:4e:5F", 0, octets({1, 6, 0xFC, 6, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F})},
                    address_case{"01:02:03:04:05", -1, {}},
                    address_case{"01-02-03-04-05-0g", 0, octets({1, 6, 0xFC, 6, 1, 2, 3, 4, 5, 0})},
                    address_case{"$ZAX_TEST_UNSET_ADDRESS", -1, {}}));

// Without a device-tree address, -A fails with -1, logs the reason and sends nothing.
TEST_F(Address, FromTheDeviceTreeInStoredOrder)
{
    EXPECT_EQ(zax({"-A"}).result, -1);
    EXPECT_TRUE(logged("Failed to retrieve address from devicetree."));
    EXPECT_TRUE(chip.received.empty());

    // The device-tree bytes go out exactly as stored, 0x66 first, with no reordering.
    doubles.mac = {{0x66, 0x55, 0x44, 0x33, 0x22, 0x11}};
    EXPECT_EQ(zax({"-A"}).result, 0);
    EXPECT_EQ(chip.received.at(0).bytes, octets({1, 6, 0xFC, 6, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
}

// A leading "$" names an environment variable. Its value is announced on standard error and then
// parsed as an ordinary address.
TEST_F(Address, FromAnEnvironmentVariable)
{
    setenv("ZAX_TEST_ADDRESS", "aa:bb:cc:dd:ee:ff", 1);
    outcome o = zax({"-a", "$ZAX_TEST_ADDRESS"});
    // Unsetting right after the call keeps the variable from reaching later tests.
    unsetenv("ZAX_TEST_ADDRESS");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "Overriding BDADDR from environment variable: ZAX_TEST_ADDRESS = aa:bb:cc:dd:ee:ff\n");
    EXPECT_EQ(chip.zax.address, (std::array<uint8_t, 6>{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));

    // An unset variable is announced as "(unset)" instead of a value.
    o = zax({"-a", "$ZAX_TEST_UNSET_ADDRESS"});
    EXPECT_EQ(o.err, "Overriding BDADDR from environment variable: ZAX_TEST_UNSET_ADDRESS = (unset)\n");
}

using Name = ZaxTest;

// The name command has opcode bytes 0x13, 0x0C and length 0xF8 (248), so the packet is always 4 +
// 248 = 252 bytes. "seven77" is zero-padded, and a 300-byte name is cut to its first 248 bytes.
TEST_F(Name, IsPaddedOrCutTo248Bytes)
{
    outcome o = zax({"-n", "seven77"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "Using passed hostname: seven77\n");
    std::vector<uint8_t> expected = octets({1, 0x13, 0x0C, 0xF8});
    expected.insert(expected.end(), {'s', 'e', 'v', 'e', 'n', '7', '7'});
    expected.resize(252, 0);
    EXPECT_EQ(chip.received.at(0).bytes, expected);

    const std::string long_name(300, 'q');
    EXPECT_EQ(zax({"-n", long_name}).result, 0);
    expected = octets({1, 0x13, 0x0C, 0xF8});
    expected.resize(252, 'q');
    EXPECT_EQ(chip.received.at(1).bytes, expected);
}

// -N takes the platform host name and logs it at debug level.
TEST_F(Name, HostNameOrEnvironment)
{
    EXPECT_EQ(zax({"-N"}).result, 0);
    EXPECT_EQ(chip.local_name, "zaxbox");
    EXPECT_TRUE(logged("debug com.orvex.bluetooth Strelkit Using host name: zaxbox"));

    setenv("ZAX_TEST_NAME", "fromenv", 1);
    outcome o = zax({"-n", "$ZAX_TEST_NAME"});
    unsetenv("ZAX_TEST_NAME");
    EXPECT_EQ(o.err, "Overriding hostname from environment variable: ZAX_TEST_NAME = fromenv\n");
    EXPECT_EQ(chip.local_name, "fromenv");

    // An unset variable or an empty host name fails with -1 and sends nothing, so only the two
    // good names reached the chip.
    o = zax({"-n", "$ZAX_TEST_UNSET_NAME"});
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, "Overriding hostname from environment variable: ZAX_TEST_UNSET_NAME = (unset)\n");
    doubles.host_name = "";
    EXPECT_EQ(zax({"-N"}).result, -1);
    EXPECT_EQ(chip.received.size(), 2u);
}

using Baud = ZaxTest;

// The chip command carries the speed little-endian: 115200 = 0x0001C200 gives 0x00, 0xC2, 0x01,
// 0x00. The host side is set only after the chip accepts.
TEST_F(Baud, ChipFirstThenHost)
{
    EXPECT_EQ(zax({"-b", "115200"}).result, 0);
    EXPECT_EQ(chip.commands().at(0).bytes, octets({1, 0x36, 0xFF, 4, 0x00, 0xC2, 0x01, 0x00}));
    EXPECT_EQ(chip.host_speed, 115200u);

    EXPECT_EQ(zax({"-B"}).result, 0);
    EXPECT_EQ(chip.commands().at(1).bytes, octets({1, 0x36, 0xFF, 4, 0x00, 0x9F, 0x24, 0x00}));
    // With a platform speed set, -B uses it instead of its own default.
    doubles.speed = 3000000;
    EXPECT_EQ(zax({"-B"}).result, 0);
    EXPECT_EQ(chip.zax.speed, 3000000u);
    EXPECT_EQ(zax({"-b", "0x0"}).result, 0); // sent as given
    EXPECT_EQ(chip.zax.speed, 0u);
}

// A refusing status (0x12) gives -1 with errno EBADMSG. The host speed stays at 115200 because it
// is changed only after the chip agrees.
TEST_F(Baud, HostKeepsItsSpeedWhenTheChipRefuses)
{
    chip.host_speed = 115200;
    chip.faults.push_back({FAULT_STATUS, ZAX_OP_SET_UART_SPEED, 0x12});
    EXPECT_EQ(zax({"-b", "3000000"}).result, -1);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(chip.host_speed, 115200u);

    // An unset variable fails before anything is sent, so only the refused command was received.
    outcome o = zax({"-b", "$ZAX_TEST_UNSET_BAUD"});
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, "Overriding baud rate from environment variable: ZAX_TEST_UNSET_BAUD = (unset)\n");
    EXPECT_EQ(chip.received.size(), 1u);
}

using Wait = ZaxTest;

// An event that is not the awaited answer is logged and skipped, and the wait goes on to the real
// answer.
TEST_F(Wait, SkipsOtherEventsAndChecksTheAnswer)
{
    doubles.mac = {{1, 2, 3, 4, 5, 6}};
    chip.faults.push_back({FAULT_EVENT_FIRST, std::nullopt, 2});
    EXPECT_EQ(zax({"-A"}).result, 0);
    EXPECT_TRUE(logged("EVNT: Previous command did not complete yet: 13"));

    // A non-zero status gives -1 with EBADMSG, and the log shows the raw event bytes next to the
    // awaited opcode 0xfc06.
    chip.faults = {{FAULT_STATUS, ZAX_OP_WRITE_BD_ADDR, 0x01}};
    EXPECT_EQ(zax({"-A"}).result, -1);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_TRUE(logged("EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x6 0xfc 0x1], waiting for [0xfc06] !"));

    // An answer for another opcode (0xFC07) also counts as EBADMSG.
    chip.faults = {{FAULT_ANSWER_AS, ZAX_OP_WRITE_BD_ADDR, 0xFC07}};
    EXPECT_EQ(zax({"-A"}).result, -1);
    EXPECT_EQ(errno, EBADMSG);

    // No answer at all gives EIO and an error-level "Empty" record.
    chip.faults = {{FAULT_SILENT, ZAX_OP_WRITE_BD_ADDR}};
    EXPECT_EQ(zax({"-A"}).result, -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(logged("error com.orvex.bluetooth Strelkit EVNT: Empty"));
}

// A write result of 1 or -1 is a failure. The option returns -1 (with EIO for the address) and
// logs the value.
TEST_F(Wait, WriteFailures)
{
    doubles.mac = {{1, 2, 3, 4, 5, 6}};
    chip.write_result = 1;
    EXPECT_EQ(zax({"-A"}).result, -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(logged("Unable to send BDADDR: 1"));
    chip.write_result = -1;
    EXPECT_EQ(zax({"-n", "x"}).result, -1);
    EXPECT_TRUE(logged("Unable to send local name: -1"));
    // After a failed write the chip is never read.
    EXPECT_EQ(chip.reads, 0);
}

// The routing reads its own answer, so the next option's wait meets its own.
TEST_F(Wait, RoutingReadsItsOwnAnswer)
{
    // -p and -t differ only in their first parameter byte, 0x00 or 0x01, and both use the command
    // path. Each reads its own answer, so two commands give two reads, and a success logs nothing
    // about routing.
    EXPECT_EQ(zax({"-p"}).result, 0);
    EXPECT_EQ(chip.received.at(0).bytes, octets({1, 0x10, 0xFE, 5, 0x00, 0x78, 0xFF, 0x01, 0xFF}));
    EXPECT_EQ(chip.received.at(0).via, VIA_SEND_COMMAND);
    EXPECT_EQ(zax({"-t"}).result, 0);
    EXPECT_EQ(chip.received.at(1).bytes, octets({1, 0x10, 0xFE, 5, 0x01, 0x78, 0xFF, 0x01, 0xFF}));
    EXPECT_EQ(chip.reads, 2);
    EXPECT_FALSE(logged("SCO routing"));

    // A leftover routing answer would meet this wait and hide the injected status. The -1 with
    // EBADMSG, and then the clean retry, show the wait sees the address command's own answer.
    chip.faults.push_back({FAULT_STATUS, ZAX_OP_WRITE_BD_ADDR, 0x01});
    EXPECT_EQ(zax({"-a", "01:02:03:04:05:06"}).result, -1);
    EXPECT_EQ(errno, EBADMSG);
    chip.faults.clear();
    EXPECT_EQ(zax({"-a", "01:02:03:04:05:06"}).result, 0);

    // A refused routing still reports 0, and says so in the log.
    chip.faults.push_back({FAULT_STATUS, ZAX_OP_SCO_ROUTING, 0x12});
    EXPECT_EQ(zax({"-p"}).result, 0);
    EXPECT_TRUE(logged("SCO routing 0x00 was not set"));
}

using Seed = ZaxTest;

// The seed is 24 bytes (length 0x18) from random_bytes, whose double counts up from 0xA0. The
// bytes must not appear in the log.
TEST_F(Seed, SendsTwentyFourRandomBytes)
{
    EXPECT_EQ(zax({"-R"}).result, 0);
    std::vector<uint8_t> expected = octets({1, 0x44, 0xFE, 0x18});
    for (int i = 0; i < 24; ++i)
        expected.push_back(static_cast<uint8_t>(0xA0 + i));
    EXPECT_EQ(chip.received.at(0).bytes, expected);
    EXPECT_FALSE(logged("a0a1a2"));

    chip.faults.push_back({FAULT_STATUS, ZAX_OP_RANDOM_SEED, 3});
    // A refused seed returns 0xFFFF rather than -1.
    EXPECT_EQ(zax({"-R"}).result, 0xFFFF);
}

// If the random source fails, nothing is sent. A failed write of the seed also gives 0xFFFF, with
// a "FAILED" record.
TEST_F(Seed, FailedRandomSourceSendsNothing)
{
    doubles.random_fails = true;
    EXPECT_EQ(zax({"-R"}).result, 0xFFFF);
    EXPECT_TRUE(chip.received.empty());
    EXPECT_TRUE(logged("error com.orvex.bluetooth Strelkit No random bytes for the seed"));

    doubles.random_fails = false;
    chip.write_result = -1;
    EXPECT_EQ(zax({"-R"}).result, 0xFFFF);
    EXPECT_TRUE(logged("error com.orvex.bluetooth Strelkit FAILED"));
}

// -S passes five commands to command_hci as argv words, each starting with an empty word and
// "cmd". It then sends the address 6, 5, 4, 3, 2, 1 through the write path.
TEST_F(Dispatch, ScoOverHciRunsFiveHciLinesThenTheTestAddress)
{
    EXPECT_EQ(zax({"-S"}).result, 0);
    const std::vector<std::vector<std::string>> expected{
        {"", "cmd", "0x1009"},
        {"", "cmd", "0xc1a", "0x03"},
        {"", "cmd", "0xc05", "0x02", "0x00", "0x03"},
        {"", "cmd", "0xfe10", "0x01", "0x78", "0xff", "0x01", "0xff"},
        {"", "cmd", "0xfe11"},
    };
    EXPECT_EQ(doubles.hci_calls, expected);
    ASSERT_EQ(chip.received.size(), 1u);
    EXPECT_EQ(chip.received[0].bytes, octets({1, 6, 0xFC, 6, 6, 5, 4, 3, 2, 1}));
}

// Fewer than ten values send nothing but still return 0. Values past the twelfth are dropped,
// exactly ten are padded with two zeros, and hex such as 0x10 is accepted; the parameter length is
// always 12.
TEST_F(Dispatch, SleepModeNeedsTenValues)
{
    EXPECT_EQ(zax_set_sleep_mode("1,2,3,4,5,6,7,8,9"), 0);
    EXPECT_TRUE(chip.received.empty());
    EXPECT_EQ(zax_set_sleep_mode("1,2,3,4,5,6,7,8,9,0x10,11,12,13"), 0);
    EXPECT_EQ(chip.received.at(0).bytes, octets({1, 0x27, 0xFC, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x10, 11, 12}));
    EXPECT_EQ(zax_set_sleep_mode("1,2,3,4,5,6,7,8,9,10"), 0);
    EXPECT_EQ(chip.received.at(1).bytes, octets({1, 0x27, 0xFC, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0}));
}

} // namespace
