// The power, reset and wake lines on a UART-type device: a line is held
// while a descriptor on its node is open.
#include "command_run.h"
#include "platform/control_lines.h"
#include "temp_device_root.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

// Each test gets a fresh device root containing the three empty line nodes.
class ControlLines : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char *node : {"dev/btwake", "dev/btreset", "dev/btpoweroff"})
            root.touch(node);
    }
    // Releases wake and reset and powers back on, so no descriptor stays open into the next test.
    void TearDown() override
    {
        wake_release();
        reset_release();
        chip_power_on();
    }
    // The number of open descriptors on a node is how these tests tell whether its line is held.
    int held(const char *node) const { return open_descriptors_on(root.at(node)); }
    temp_device_root root;
};

// A repeated power off still logs, but it does not open a second descriptor.
TEST_F(ControlLines, PowerOffHoldsTheLineOnceAndPowerOnReleasesIt)
{
    EXPECT_EQ(run("power off").result, 0);
    EXPECT_EQ(run("power off").result, 0);
    EXPECT_EQ(held("dev/btpoweroff"), 1);
    EXPECT_EQ(run("power on").result, 0);
    EXPECT_EQ(held("dev/btpoweroff"), 0);
    const std::vector<std::string> expected = {"bluetooth power is now OFF", "bluetooth power is now OFF",
                                               "bluetooth power is now ON"};
    EXPECT_EQ(root.messages("info"), expected);
}

// With the power node gone, the commands still return 0 and log the state without any error. One
// of the two reset commands leaves no record.
TEST_F(ControlLines, WithoutThePowerNodeNothingIsDrivenButTheStateIsLogged)
{
    std::filesystem::remove(root.at("dev/btpoweroff"));
    EXPECT_EQ(run("power off").result, 0);
    EXPECT_EQ(run("reset pulse 20").result, 0);
    EXPECT_EQ(run("reset on").result, 0);
    const std::vector<std::string> expected = {"bluetooth power is now OFF", "bluetooth reset is now ON"};
    EXPECT_EQ(root.messages("info"), expected);
    EXPECT_TRUE(root.messages("error").empty());
}

// Only the first wake failure is logged, with error number 2, and the pulse adds nothing.
// reset_assert and reset_release use the existing reset node and log nothing.
TEST_F(ControlLines, AMissingNodeIsLoggedWithItsErrorNumber)
{
    std::filesystem::remove(root.at("dev/btwake"));
    EXPECT_EQ(run("wake on").result, 0);
    EXPECT_EQ(run("wake pulse 20").result, 0);
    reset_assert();
    reset_release();
    const std::vector<std::string> expected = {"strelkit: wake failed: error 2"};
    EXPECT_EQ(root.messages("error"), expected);
    EXPECT_TRUE(root.messages("info").empty());
}

// reset on and off drive the power node, not the reset node. The four pulse commands give only
// three records, two of them at 10 ms. All of them return 0 and leave the line released.
TEST_F(ControlLines, ResetDrivesThePowerLine)
{
    EXPECT_EQ(run("reset on").result, 0);
    EXPECT_EQ(held("dev/btpoweroff"), 1);
    EXPECT_EQ(held("dev/btreset"), 0);
    EXPECT_EQ(run("reset off").result, 0);
    EXPECT_EQ(held("dev/btpoweroff"), 0);
    EXPECT_EQ(run("reset pulse 5").result, 0);
    EXPECT_EQ(run("reset pulse 0").result, 0);
    EXPECT_EQ(run("reset pulse 30").result, 0);
    EXPECT_EQ(run("reset pulse").result, 0);
    EXPECT_EQ(held("dev/btpoweroff"), 0);
    const std::vector<std::string> expected = {"bluetooth reset is now ON", "bluetooth reset is now OFF",
                                               "bluetooth reset was pulsed 10 ms", "bluetooth reset was pulsed 10 ms",
                                               "bluetooth reset was pulsed 30 ms"};
    EXPECT_EQ(root.messages("info"), expected);
}

// The second wake on reuses the held descriptor. "0x32" is read as hex and logged as 50 ms, and
// "-5" is logged as 10 ms. on and off log nothing, and each pulse leaves the line released.
TEST_F(ControlLines, AWakePulseLeavesTheLineReleased)
{
    EXPECT_EQ(run("wake on").result, 0);
    EXPECT_EQ(run("wake on").result, 0);
    EXPECT_EQ(held("dev/btwake"), 1);
    EXPECT_EQ(run("wake pulse 0x32").result, 0);
    EXPECT_EQ(held("dev/btwake"), 0);
    EXPECT_EQ(run("wake on").result, 0);
    EXPECT_EQ(run("wake off").result, 0);
    EXPECT_EQ(held("dev/btwake"), 0);
    EXPECT_EQ(run("wake pulse -5").result, 0);
    const std::vector<std::string> expected = {"bluetooth wake was pulsed 50 ms", "bluetooth wake was pulsed 10 ms"};
    EXPECT_EQ(root.messages("info"), expected);
}

// Unlike the reset command, reset_assert holds the reset node itself. Asserting twice still holds
// only one descriptor.
TEST_F(ControlLines, TheResetLineOfAutobaud)
{
    reset_assert();
    reset_assert();
    EXPECT_EQ(held("dev/btreset"), 1);
    reset_release();
    EXPECT_EQ(held("dev/btreset"), 0);
}

// A refused line, its result, the log level it must use and the single record it must write.
struct usage_case {
    std::string line;
    int result;
    std::string level;
    std::string record;
};

std::ostream &operator<<(std::ostream &os, const usage_case &c) { return os << testing::PrintToString(c.line); }

class LineUsage : public ControlLines, public testing::WithParamInterface<usage_case> {};

// Usage errors write nothing to stdout. Result 1 adds the command's "returned 1" line, while reset
// and wake return 0 for "-h". power logs its usage as an error, reset and wake log theirs as info,
// and no line is left held.
TEST_P(LineUsage, IsLoggedOnly)
{
    const usage_case &c = GetParam();
    const command_outcome o = run(c.line);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.err, c.result == 0 ? "" : c.line.substr(0, c.line.find(' ')) + " returned 1\n");
    const std::vector<std::string> expected = {c.record};
    EXPECT_EQ(root.messages(c.level), expected);
    EXPECT_EQ(held("dev/btpoweroff") + held("dev/btwake"), 0);
}

// "power ON" is refused because the words are matched case-sensitively.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineUsage,
    testing::Values(usage_case{"power", 1, "error", "usage: power [on|off]"},
                    usage_case{"power on now", 1, "error", "usage: power [on|off]"},
                    usage_case{"power -h", 1, "error", "usage: power [on|off]"},
                    usage_case{"power ON", 1, "error", "usage: power [on|off]"},
                    usage_case{"reset", 1, "info", "usage: reset [on|off|pulse ms]"},
                    usage_case{"reset -h", 0, "info", "usage: reset [on|off|pulse ms]"},
                    usage_case{"reset on 1 2", 1, "info", "usage: reset [on|off|pulse ms]"},
                    usage_case{"wake", 1, "info", "usage: wake [on|off|pulse ms]"},
                    usage_case{"wake up", 1, "info", "usage: wake [on|off|pulse ms]"},
                    usage_case{"wake -h", 0, "info", "usage: wake [on|off|pulse ms]"}));

} // namespace
