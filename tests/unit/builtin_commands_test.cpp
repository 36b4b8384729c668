/*
 * Tests the built-in commands by running single lines through run(), which returns the command's
 * result, the text written to stderr and the reply slot. The reply slot reads "(null)" when no
 * command set it. Expected texts are written out literally, so any change to a command's wording,
 * usage line or return code shows up here. A final test checks the transport table that a device
 * uses before anything is opened.
 */
#include "command_run.h"
#include "interpreter/command_table.h"
#include "interpreter/interpreter.h"
#include "transport/hci_device.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>

namespace {

// The help text as it must read, line by line: not built from the table, so
// a wrong name, help text or column in the table shows here.
const char *const help_text =
    "Strelkit Help\n"
    "  ?                : Print out all commands and some help.\n"
    "  autobaud         : Run automatic baud rate on the selected device.\n"
    "  device           : Select the device to communicate over.\n"
    "  hci              : Send an HCI command to the Bluetooth device.\n"
    "  zax              : ZAX specific operations.\n"
    "  bcm              : Broadcom specific operations.\n"
    "  msleep           : Sleep the caller for the given number of milliseconds\n"
    "  spam             : Spam data to the UART\n"
    "  if               : if <test> ? a : b\n"
    "  true             : true\n"
    "  false            : false\n"
    "  echo             : echo\n"
    "  power            : Power on/off the Bluetooth device.\n"
    "  reset            : Reset on/off/pulse the Bluetooth device.\n"
    "  wake             : Wake on/off/pulse the Bluetooth device.\n"
    "Give any commands '-h' for more details.\n";

// "?" ignores any words after it, including "-h". It prints the whole table to stderr, returns 0
// and sets no reply.
TEST(Help, ListsEveryRowOnStandardError)
{
    for (const char *line : {"?", "? any words", "?\t-h"}) {
        command_outcome o = run(line);
        EXPECT_EQ(o.result, 0) << line;
        EXPECT_EQ(o.err, help_text) << line;
        EXPECT_EQ(o.reply, "(null)") << line;
    }
}

// One if line together with the result, reply slot and stderr it must produce.
struct if_case {
    std::string line;
    int result;
    std::string reply;
    std::string err;
};

// Prints only the line, so a failing parameter names the case that broke.
std::ostream &operator<<(std::ostream &os, const if_case &c) { return os << testing::PrintToString(c.line); }


class IfCommand : public testing::TestWithParam<if_case> {};

TEST_P(IfCommand, RunsTheChosenBranchWithTheReplySlot)
{
    const if_case &c = GetParam();
    command_outcome o = run(c.line);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.reply, c.reply);
    EXPECT_EQ(o.err, c.err);
}

// It is printed without a newline, so "if returned 1" follows it on the same line.
const char *const usage = "usage: if <test> ? a : b";

// echo leaves each word followed by a blank in the reply and writes each word preceded by a blank
// to stderr, so "echo yes" gives "yes " and " yes\n". An unknown command as the test counts as
// non-zero. A missing branch runs nothing and returns 0. A line with no "?", or with "?" as its
// first word, prints the usage and returns 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, IfCommand,
    testing::Values(
        // A non-zero test selects branch a.
        if_case{"if false ? echo yes : echo no", 0, "yes ", " yes\n"},
        if_case{"if true ? echo yes : echo no", 0, "no ", " no\n"},
        if_case{"if nosuch ? echo x : echo y", 0, "x ", " x\n"},
        if_case{"if false ? echo a b", 0, "a b ", " a b\n"},
        if_case{"if true ? echo a b", 0, "(null)", ""},
        if_case{"if false false false false ?", 1, "(null)", "if returned 1\n"},
        if_case{"if true true true true ?", 0, "(null)", ""},
        if_case{"if true ? echo a :", 0, "(null)", ""},
        if_case{"if false ? false : true", 1, "(null)", "if returned 1\n"},
        if_case{"if true ?", 1, "(null)", std::string(usage) + "if returned 1\n"},
        if_case{"if a b c d e", 1, "(null)", std::string(usage) + "if returned 1\n"},
        if_case{"if ? echo a : echo b", 1, "(null)", std::string(usage) + "if returned 1\n"}));

// A leading 0 means octal and 0x or 0X means hex, and parsing stops at the first digit the base
// rejects. So "08" gives 0, "019" gives 1 and "0777" gives 7·64+7·8+7 = 511. Non-numbers give 0,
// trailing letters are ignored and leading blanks are skipped. 4294967297 is 2^32+1 and gives 1,
// so the value is kept to 32 bits.
TEST(Msleep, TellsOctalFromDecimalAndHexadecimal)
{
    const struct {
        const char *word;
        uint32_t milliseconds;
    } cases[] = {
        {"10", 10},   {"010", 8},  {"0x10", 16}, {"0X1f", 31}, {"08", 0},          {"019", 1},
        {"0", 0},     {"none", 0}, {"12ms", 12}, {" 7", 7},    {"4294967297", 1}, {"0777", 511},
    };
    for (const auto &c : cases)
        EXPECT_EQ(msleep_milliseconds(c.word), c.milliseconds) << c.word;
}

// "0x0a" and octal "012" are both 10, so the four sleeps add up to 0+0+10+10 = 20 ms, the least
// elapsed time allowed. Two words are refused with the usage line and result 1.
TEST(Msleep, ParsesWithBaseDetection)
{
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run("msleep 0").result, 0);
    EXPECT_EQ(run("msleep none").result, 0);
    EXPECT_EQ(run("msleep 0x0a").result, 0);
    EXPECT_EQ(run("msleep 012 ").result, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(20));
    EXPECT_EQ(run("msleep 1 2").err, "usage: msleep <msec>\nmsleep returned 1\n");
}

// With no device open, spam refuses with result 3, and the runner appends its "returned 3" line.
TEST(Spam, NeedsAnOpenDevice)
{
    command_outcome o = run("spam");
    EXPECT_EQ(o.result, 3);
    EXPECT_EQ(o.err, "Device not open yet, use 'device' to open it.\nspam returned 3\n");
}

// Any arguments are ignored, and only the fixed result comes back.
TEST(TrueFalse, IgnoreTheirWords)
{
    EXPECT_EQ(run("true -x y").result, 0);
    EXPECT_EQ(run("false -x y").result, 1);
}

// In this process current_device still carries the no-transport table. Every I/O call returns -1,
// read_event zeroes the length it was given, and poll reports 0. flush and spam must be callable.
// hci_device_reset restores the "<NONE>" name, the closed state and that same table.
TEST(NoTransport, OperationsFailSafely)
{
    const hci_transport_ops &ops = current_device.ops;
    uint8_t buffer[258] = {};
    uint64_t length = 99;
    EXPECT_EQ(ops.send_command(0, buffer, 3), -1);
    EXPECT_EQ(ops.write_packet(0, buffer, 4), -1);
    EXPECT_EQ(ops.send_bytes(0, buffer, 1), -1);
    EXPECT_EQ(ops.read_event(0, buffer, sizeof buffer, &length), -1);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(ops.poll(0), 0);
    EXPECT_EQ(ops.set_speed(0, 115200), -1);
    ops.flush(0);
    ops.spam(0);
    hci_device device;
    hci_device_reset(device);
    EXPECT_STREQ(device.name, "<NONE>");
    EXPECT_EQ(device.is_open, 0);
    EXPECT_EQ(device.ops.read_event, no_transport_ops.read_event);
}

} // namespace
