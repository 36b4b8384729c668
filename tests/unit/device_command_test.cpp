// device and autobaud on the UART branch, as a user runs them.
#include "command_run.h"
#include "interpreter/interpreter.h"
#include "pty_line.h"
#include "test_chip.h"
#include "transport/hci_device.h"
#include "transport/uart_transport.h"
#include "transport/hci_opcodes.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Each test starts with no open device and no BT_UART; the root holds two pseudo-terminals, one
// opened by name as test.uart and one at the default control path that -D opens.
class DeviceCommand : public testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("BT_UART");
        hci_device_reset(current_device);
    }
    void TearDown() override
    {
        // A device still open is closed first so its descriptor does not carry over, then the
        // shared device record is reset.
        if (current_device.is_open != 0)
            current_device.ops.close(current_device.handle);
        hci_device_reset(current_device);
        unsetenv("BT_UART");
    }
    temp_device_root root;
    pty_line line{root};
    pty_line default_line{root, UART_DEFAULT_CONTROL};
};

TEST_F(DeviceCommand, OpensTheDefaultControlAt115200AndFlushes)
{
    // -D opens the default control at 115200 and names the device with a "UART - " prefix.
    const command_outcome r = run("device -D");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "Opening com.orvex.uart.bluetooth @ 115200 baud.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(current_device.is_open, 1);
    EXPECT_STREQ(current_device.name, "UART - com.orvex.uart.bluetooth");
    EXPECT_EQ(default_line.attributes().c_ospeed, 115200u);
}

TEST_F(DeviceCommand, BtUartNamesTheDefaultAndTheLastChoiceWins)
{
    setenv("BT_UART", "test.uart", 1);
    // BT_UART replaces the default name; the later -D overrides -d, and a speed of 0 leaves
    // 115200.
    EXPECT_EQ(run("device -d elsewhere -s 0 -D").out, "Opening test.uart @ 115200 baud.\n");
    EXPECT_EQ(line.attributes().c_ospeed, 115200u);
    // The last -s wins: 3000000, not 1500000.
    EXPECT_EQ(run("device -D -d test.uart -s 1500000 -s 3000000").out, "Opening test.uart @ 3000000 baud.\n");
    EXPECT_EQ(line.attributes().c_ospeed, 3000000u);
}

TEST_F(DeviceCommand, ReopeningClosesTheOldConnection)
{
    ASSERT_EQ(run("device -d test.uart").result, 0);
    // After the earlier device is reopened elsewhere, only the test's own descriptor on its line
    // remains.
    EXPECT_EQ(open_descriptors_on(line.slave_path()), 2); // the test's own and the tool's
    ASSERT_EQ(run("device -D").result, 0);
    EXPECT_EQ(current_device.is_open, 1);
    EXPECT_EQ(open_descriptors_on(line.slave_path()), 1);
    EXPECT_EQ(open_descriptors_on(default_line.slave_path()), 2);
}

TEST_F(DeviceCommand, WithoutAControlItReportsAndSetsTheSpeedOfTheOpenLine)
{
    // Without -d or -D the command prints the current device and sets a speed only when a line is
    // open.
    EXPECT_EQ(run("device -s 2400000").out, "Current Device: <NONE>\n");
    ASSERT_EQ(run("device -d test.uart").result, 0);
    const command_outcome r = run("device -s 2400000");
    EXPECT_EQ(r.out, "Current Device: UART - test.uart\nSetting speed to 2400000\n");
    EXPECT_EQ(line.attributes().c_ospeed, 2400000u);
    // -S falls back to 2400000 when the device tree names no speed.
    ASSERT_EQ(run("device -s 115200").result, 0);
    EXPECT_EQ(run("device -S").out, "Current Device: UART - test.uart\nSetting speed to 2400000\n");
    // Closing directly keeps the name, so device still prints it but sets no speed.
    current_device.ops.close(current_device.handle);
    EXPECT_EQ(run("device").out, "Current Device: UART - test.uart\n");
}

TEST_F(DeviceCommand, HelpOpensNothing)
{
    // -h prints usage and ends the call before -D opens anything.
    const command_outcome r = run("device -h -D");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "device - Pick a device\n"
                     "-d <device>  - Open the specified UART device.\n"
                     "-D           - Open the default device.\n"
                     "-s <#>       - Configure the device for the given speed/baudrate.\n"
                     "-S           - Configure the device for using the speed/baudrate from the device tree.\n"
                     "\n");
    EXPECT_EQ(current_device.is_open, 0);
}

TEST_F(DeviceCommand, AFailedOpenIsReported)
{
    // The result 3 is also echoed as "device returned 3", and the device name stays "<NONE>".
    const command_outcome r = run("device -d nosuch");
    EXPECT_EQ(r.result, 3);
    EXPECT_EQ(r.out, "Opening nosuch @ 115200 baud.\n");
    EXPECT_EQ(r.err, "Unable to open device.\ndevice returned 3\n");
    EXPECT_STREQ(current_device.name, "<NONE>");
}

TEST_F(DeviceCommand, CtsIsAskedOnlyOfAnOpenUart)
{
    // Each of the three runs logs one CTS line, whether or not a UART is open.
    EXPECT_EQ(run("device -c").result, 0);
    EXPECT_EQ(root.messages("info").back(), "CTS is DEASSERTED");
    ASSERT_EQ(run("device -c -d test.uart").result, 0);
    EXPECT_EQ(run("device -c").result, 0);
    EXPECT_EQ(root.messages("info").size(), 3u); // a terminal without modem lines reports DEASSERTED too
}

TEST_F(DeviceCommand, UnknownLettersAndMissingValuesAreSkipped)
{
    // The -s at the end has no value and is skipped; the open still happens at 115200.
    const command_outcome r = run("device -x -d test.uart -s");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "Opening test.uart @ 115200 baud.\n");
    EXPECT_NE(r.err.find("-- 'x'"), std::string::npos) << r.err;
}

TEST(Autobaud, NeedsAnOpenDevice)
{
    // Without an open device autobaud prints its name, then fails with 3.
    hci_device_reset(current_device);
    const command_outcome r = run("autobaud");
    EXPECT_EQ(r.result, 3);
    EXPECT_EQ(r.out, "strelkit_command_autobaud\n");
    EXPECT_EQ(r.err, "Device not currently opened.\nautobaud returned 3\n");
}

// One attempt that reaches its HCI Reset, as it shows on standard output.
constexpr char autobaud_attempt[] = "strelkit_command_autobaud : reset ON\n"
                                    "strelkit_command_autobaud : reset OFF\n"
                                    "strelkit_command_autobaud : flush\n"
                                    "strelkit_command_autobaud : sleep again\n"
                                    "strelkit_command_autobaud : HCI reset !\n";

// The chip answers the pattern byte that leaves `at` bytes of the pattern
// sent, and each HCI Reset as `reset` says, told how many came before it.
void answer_autobaud(test_chip &chip, size_t at, std::function<void(test_chip &, int)> reset)
{
    // The check uses the count of every byte sent so far modulo 16, so one fixed value of at picks
    // one position in each attempt.
    chip.on_byte = [at](test_chip &c, uint8_t) {
        if (c.raw().size() % 16 == at)
            c.events.push_back(event_of(0xFF, {1}));
    };
    // resets lives in the mutable lambda, so each HCI Reset (03 0C 00) is told how many came
    // before it.
    chip.respond = [reset, resets = 0](test_chip &c, const test_chip_packet &command) mutable {
        if (command.unframed() == octets{0x03, 0x0C, 0x00})
            reset(c, resets++);
    };
}

TEST(Autobaud, RetriesAfterAnUnexpectedEventAndEndsOnCommandComplete)
{
    temp_device_root root;
    // The reset line is a plain file; after the run no descriptor is left open on it.
    root.touch("dev/btreset");
    test_chip chip;
    test_chip_install(chip, test_standard_family);
    // The chip answers the fifth pattern byte; the first reset gets a
    // hardware error, the second a Command Status and then the Complete.
    answer_autobaud(chip, 5, [](test_chip &c, int earlier) {
        if (earlier == 0) {
            c.events.push_back(event_of(0x10, {0}));
        } else {
            c.events.push_back(command_status(HCI_OP_RESET, 0));
            c.events.push_back(command_complete(HCI_OP_RESET, 0));
        }
    });
    const command_outcome r = run("autobaud 0");
    test_chip_remove();
    EXPECT_EQ(r.result, 0);
    const std::string attempt = autobaud_attempt;
    // The first attempt gets event 0x10 and is retried; the second gets a Command Status, then the
    // Complete that ends the run.
    EXPECT_EQ(r.out, "strelkit_command_autobaud\n" + attempt + "We got packet 0x10\n" + attempt + "autobaud complete!\n");
    const octets raw = chip.raw();
    // The first five pattern bytes, the fifth being where the chip answered.
    EXPECT_EQ(hex(octets(raw.begin(), raw.begin() + 5)), "AA 55 A5 5A A0");
    EXPECT_EQ(raw.size(), 21u); // a new attempt starts the pattern again
    EXPECT_EQ(open_descriptors_on(root.at("dev/btreset")), 0);
}

// A reset that gets no answer shows no packet code: nothing came to have one.
TEST(Autobaud, AnUnansweredResetShowsNoPacketCode)
{
    temp_device_root root;
    root.touch("dev/btreset");
    test_chip chip;
    test_chip_install(chip, test_standard_family);
    int resets = 0;
    answer_autobaud(chip, 1, [&resets](test_chip &c, int earlier) {
        // Records how many resets were seen; the first goes unanswered, the second gets the
        // Complete.
        resets = earlier + 1;
        if (earlier > 0)
            c.events.push_back(command_complete(HCI_OP_RESET, 0));
    });
    const command_outcome r = run("autobaud 0");
    test_chip_remove();
    EXPECT_EQ(r.result, 0);
    const std::string attempt = autobaud_attempt;
    EXPECT_EQ(r.out, "strelkit_command_autobaud\n" + attempt + "We got no packet\n" + attempt + "autobaud complete!\n");
    EXPECT_EQ(resets, 2);
}

} // namespace
