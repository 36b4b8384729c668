/*
 * Checks each built-in command sequence by running it against the fixture's fake device. The
 * fake's runner records every line it is given and returns a result the test chooses. A table
 * pairs each sequence with the name it must carry and the exact lines it must send. The tests then
 * check three things: a run returns 0 after sending all its lines, a run stops on the first
 * nonzero result and returns it, and the closing quit's result becomes the run's result.
 */
#include "catalogue/builtin_sequences.h"
#include "firmware_fixture.h"

#include <string>

namespace {

using lines = std::vector<std::string>;

// PULSED and NOPULSE differ only in their final byte. PCIE is the line both PCIe sequences send.
const std::string PULSED = "bcm -s 0x01,0x00,0x00,0x01,0x01,0x00,0x01,0x00,0x00,0x00,0x00,0x01";
const std::string NOPULSE = "bcm -s 0x01,0x00,0x00,0x01,0x01,0x00,0x01,0x00,0x00,0x00,0x00,0x00";
const std::string PCIE = "bcm -s 0x0f,0x00,0x02,0x00,0x01,0x00,0x00,0x00,0x00,0x00,0x00,0x00";

// One table row: the sequence under test, the name its name field must equal, and the lines it
// must send. Lines are compared exactly, so the trailing space in several "msleep 200 " lines is
// part of what is checked.
struct sequence_case {
    const builtin_sequence *sequence;
    const char *name;
    lines expected;
};

// The three empty sequences expect no line at all, not even quit, and their runs must still return
// 0.
const sequence_case sequence_cases[] = {
    {&bcm_uart_boot_pulsed_script, "bcm_uart_boot_pulsed_script",
     {"device -D", "wake on", "power off", "msleep 100", "power on", "msleep 100", "hci reset", "bcm -B",
      "msleep 200 ", "bcm -W", "msleep 200 ", "device -s 115200", "msleep 200 ", "bcm -B", "msleep 200 ", "bcm -A",
      "bcm -N", "bcm -Q", PULSED, "msleep 200", "quit"}},
    {&bcm_uart_boot_reset_pulsed_script, "bcm_uart_boot_reset_pulsed_script",
     {"device -D", "wake on", "power off", "msleep 100", "power on", "msleep 100", "hci reset", "bcm -B",
      "msleep 200 ", "bcm -W", "msleep 200 ", "device -s 115200", "msleep 200 ", "bcm -B", "msleep 200 ",
      "hci reset", "bcm -A", "bcm -N", "bcm -Q", PULSED, "msleep 200", "quit"}},
    {&bcm_uart_boot_regulatory_pulsed_script, "bcm_uart_boot_regulatory_pulsed_script",
     {"device -D", "wake on", "power off", "msleep 100", "power on", "msleep 100", "hci reset", "bcm -B",
      "msleep 200 ", "bcm -W", "msleep 200 ", "device -s 115200", "msleep 200 ", "bcm -B", "msleep 200 ", "bcm -A",
      "bcm -N", "bcm -Q", "bcm -x", PULSED, "msleep 200", "quit"}},
    {&bcm_uart_boot_regulatory_nopulse_script, "bcm_uart_boot_regulatory_nopulse_script",
     {"device -D", "wake on", "power off", "msleep 100", "power on", "msleep 100", "hci reset", "bcm -B",
      "msleep 200 ", "bcm -W", "msleep 200 ", "device -s 115200", "msleep 200 ", "bcm -B", "msleep 200 ", "bcm -A",
      "bcm -N", "bcm -Q", "bcm -x", NOPULSE, "msleep 200", "quit"}},
    {&bcm_uart_boot_1500000_regulatory_nopulse_script, "bcm_uart_boot_1500000_regulatory_nopulse_script",
     {"device -D", "wake on", "power off", "msleep 100", "power on", "msleep 100", "hci reset", "bcm -b 1500000",
      "msleep 200 ", "bcm -W", "msleep 200 ", "device -s 115200", "msleep 200 ", "bcm -B", "msleep 200 ", "bcm -A",
      "bcm -N", "bcm -Q", "bcm -x", NOPULSE, "msleep 200", "quit"}},
    {&bcm_uart_deepsleep_pulsed_script, "bcm_uart_deepsleep_pulsed_script",
     {"device -D -S", "wake on", "hci reset", PULSED, "wake off", "quit"}},
    {&bcm_uart_deepsleep_nopulse_script, "bcm_uart_deepsleep_nopulse_script",
     {"device -D -S", "wake on", "hci reset", NOPULSE, "wake off", "quit"}},
    {&bcm_pcie_boot_script, "bcm_pcie_boot_script",
     {"power off", "device -D", "bcm -W", "bcm -A", "bcm -N", "bcm -Q", "bcm -x", PCIE, "quit"}},
    {&bcm_pcie_deepsleep_script, "bcm_pcie_deepsleep_script", {"device -D", "hci reset", PCIE, "quit"}},
    {&quit_script, "quit_script", {"quit"}},
    {&zax_init_script, "zax_init_script",
     {"power off", "power on", "device -D", "zax -Q", "zax -K", "zax -W", "zax -R", "zax -A", "zax -N", "zax -V",
      "zax -U", "quit"}},
    {&zax_deepsleep_script, "zax_deepsleep_script", {"power off", "quit"}},
    {&empty_boot_script, "empty_boot_script", {}},
    {&empty_init_script, "empty_init_script", {}},
    {&empty_deepsleep_script, "empty_deepsleep_script", {}},
};

using sequence_test = firmware_test;

TEST_F(sequence_test, EachSequenceRunsItsLinesInOrder)
{
    for (const sequence_case &c : sequence_cases) {
        SCOPED_TRACE(c.name);
        // The fake device keeps lines for the whole test, so they are cleared before each case.
        // Without this, each case would also see every earlier case's lines.
        device.lines.clear();
        EXPECT_STREQ(c.sequence->name, c.name);
        EXPECT_EQ(builtin_sequence_run(*c.sequence), 0);
        EXPECT_EQ(device.lines, c.expected);
    }
}

TEST_F(sequence_test, StopsAtTheFirstFailingLine)
{
    // Only bcm -W fails. It is the tenth line of the pulsed boot script (device -D, wake on, power
    // off, msleep 100, power on, msleep 100, hci reset, bcm -B, msleep 200, bcm -W), so exactly
    // ten lines are recorded and the run returns 12.
    device.line_result = [](const std::string &line) { return line == "bcm -W" ? 12 : 0; };
    EXPECT_EQ(builtin_sequence_run(bcm_uart_boot_pulsed_script), 12);
    ASSERT_EQ(device.lines.size(), 10u);
    EXPECT_EQ(device.lines.back(), "bcm -W");
}

TEST_F(sequence_test, ResultOfTheClosingQuitIsTheResult)
{
    // zax_deepsleep_script sends power off and then quit, and only quit returns 4. The run's
    // result therefore comes from its last line rather than being fixed at 0.
    device.line_result = [](const std::string &line) { return line == "quit" ? 4 : 0; };
    EXPECT_EQ(builtin_sequence_run(zax_deepsleep_script), 4);
}

} // namespace
