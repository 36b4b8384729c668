// The hci command through the runner, against a chip played in-process.
#include "command_run.h"
#include "interpreter/interpreter.h"
#include "temp_device_root.h"
#include "test_chip.h"
#include "transport/hci_device.h"
#include "transport/hci_opcodes.h"

#include <gtest/gtest.h>

namespace {

// One line handed to the runner: the events the test chip sends back, the commands expected on the
// wire, the expected standard output and standard error, the result and the reply slot's text.
struct hci_case {
    std::string line;
    std::vector<octets> events; // queued before the line runs
    // Commands in send order, each as hex without its framing.
    std::vector<std::string> sent;
    std::string out;
    std::string err;
    int result;
    std::string reply; // "(none)" when the slot stays empty
};

// Printed through PrintToString, so gtest shows the line quoted.
std::ostream &operator<<(std::ostream &os, const hci_case &c) { return os << testing::PrintToString(c.line); }

// How the cases write a reply slot that stayed empty.
constexpr const char *empty_slot = "(none)";

class HciCommand : public testing::TestWithParam<hci_case> {
protected:
    // A fresh chip is installed for the standard family before each case and removed after it, so
    // queued events never carry over to the next case.
    void SetUp() override { test_chip_install(chip, test_standard_family); }
    void TearDown() override { test_chip_remove(); }
    test_chip chip;
};

// Commands are read back from the chip after the run, so a case that sends nothing expects an
// empty list.
TEST_P(HciCommand, SendsPrintsAndReplies)
{
    const hci_case &c = GetParam();
    // Queued before run, since the command reads its answers from these events.
    chip.events.assign(c.events.begin(), c.events.end());
    // empty_slot is the text the slot holds when the command writes no reply, matching the cases'
    // "(none)".
    const command_outcome r = run(c.line, empty_slot);
    std::vector<std::string> sent;
    for (const test_chip_packet &command : chip.commands())
        sent.push_back(hex(command.unframed()));
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.reply, c.reply);
}

// Shared hci info output for the version answer; the address line follows only when the second
// answer arrives.
const std::string version_block = "Radio Manufacturer:            Broadcom\n"
                                  "Bluetooth HCI Specification:   4.2\n"
                                  "Bluetooth HCI Revision:        0x0102\n"
                                  "Bluetooth LMP Version:         0x08\n"
                                  "Bluetooth LMP Subversion:      0x6103\n";

// Bare "hci" and an unknown word print the invalid message yet return 0. Too few arguments to sef,
// wse or cmd send nothing and return 0, and cmd 0 or 0x10000 sends nothing either, while rfc
// returns 1. The expected bytes show parameters cut to one byte (0x103 to 03, 0x1ff to FF), "010"
// read as octal 08, and cmd keeping the opcode's low 16 bits (0x11001 to 01 10). rfc table 0x50
// takes three parameters, 0x31 takes four and 7 takes one.
INSTANTIATE_TEST_SUITE_P(
    SubCommands, HciCommand,
    testing::Values(
        hci_case{"hci", {}, {}, "", "Invalid HCI command!\n", 0, "(none)"},
        hci_case{"hci nosuch", {}, {}, "", "Invalid HCI command!\n", 0, "(none)"},
        // Reset waits for its own Command Complete; the reply text covers the whole event.
        hci_case{"hci reset",
                 {command_status(HCI_OP_RESET, 0), command_complete(HCI_OP_READ_LOCAL_VERSION, 0),
                  command_complete(HCI_OP_RESET, 0)},
                 {"03 0C 00"},
                 "Issued HCI Reset\n",
                 "",
                 0,
                 "0x0e 0x04 0x01 0x03 0x0c 0x00"},
        hci_case{"hci reset", {}, {"03 0C 00"}, "", "hci returned -1\n", -1, "(none)"},
        // An answer cut before its status is no reset, though the zeroed buffer reads 0 there.
        hci_case{"hci reset", {octets{0x0E, 0x03, 0x01, 0x03, 0x0C}}, {"03 0C 00"}, "", "", 0,
                 "0x0e 0x03 0x01 0x03 0x0c"},
        hci_case{"hci localName", {name_complete("chip one")}, {"14 0C 00"}, "Local Name: chip one\n", "", 0, "(none)"},
        hci_case{"hci info",
                 {version_complete(8, 0x0102, 8, 15, 0x6103),
                  command_complete(HCI_OP_READ_BD_ADDR, 0, {0x66, 0x55, 0x44, 0x33, 0x22, 0x11})},
                 {"01 10 00", "09 10 00"},
                 version_block + "Bluetooth Address:             11:22:33:44:55:66\n",
                 "",
                 0,
                 "0x0e 0x0a 0x01 0x09 0x10 0x00 0x66 0x55 0x44 0x33 0x22 0x11"},
        hci_case{"hci info", {version_complete(8, 0x0102, 8, 15, 0x6103)}, {"01 10 00", "09 10 00"},
                 version_block, "hci returned -1\n", -1, "(none)"},
        hci_case{"hci dut", {command_complete(HCI_OP_ENABLE_DUT_MODE, 0)}, {"03 18 00"}, "DUT Mode Enabled!\n", "", 0,
                 "0x0e 0x04 0x01 0x03 0x18 0x00"},
        // A refused or cut answer says why on standard error too; the result stays 0.
        hci_case{"hci dut", {command_complete(HCI_OP_ENABLE_DUT_MODE, 0x0C)}, {"03 18 00"}, "",
                 "DUT Mode not enabled: the chip answered with status 0x0C\n", 0, "0x0e 0x04 0x01 0x03 0x18 0x0c"},
        hci_case{"hci dut", {command_status(HCI_OP_ENABLE_DUT_MODE, 0x01)}, {"03 18 00"}, "",
                 "DUT Mode not enabled: the chip answered with status 0x01\n", 0, "0x0f 0x04 0x01 0x01 0x03 0x18"},
        hci_case{"hci dut", {octets{0x0E, 0x03, 0x01, 0x03, 0x18}}, {"03 18 00"}, "",
                 "DUT Mode not enabled: the answer was cut before its status\n", 0, "0x0e 0x03 0x01 0x03 0x18"},
        hci_case{"hci sef 1", {}, {}, "", "", 0, "(none)"},
        hci_case{"hci sef 1 2 0x103", {command_complete(HCI_OP_SET_EVENT_FILTER, 0)}, {"05 0C 03 01 02 03"}, "",
                 "Set Event Filter Response: 01 05 0C 00 \n", 0, "0x01 0x05 0x0c 0x00"},
        hci_case{"hci wse", {}, {}, "", "", 0, "(none)"},
        hci_case{"hci wse 3", {command_complete(HCI_OP_WRITE_SCAN_ENABLE, 0x0C)}, {"1A 0C 01 03"}, "",
                 "Write Scan Enable Response: 01 1A 0C 0C \n", 0, "0x01 0x1a 0x0c 0x0c"},
        hci_case{"hci rfc", {}, {}, "", "hci returned 1\n", 1, "(none)"},
        hci_case{"hci rfc 0x50 1 2", {}, {}, "", "hci returned 1\n", 1, "(none)"},
        hci_case{"hci rfc 0x31 1 2 3", {}, {}, "", "hci returned 1\n", 1, "(none)"},
        hci_case{"hci rfc 0x50 1 2 3", {command_complete(HCI_OP_FACTORY_CALIBRATION_READ, 0)}, {"1B FD 04 50 01 02 03"}, "",
                 "Factory Calibration Read Table Response: 01 1B FD 00 \n", 0, "0x01 0x1b 0xfd 0x00"},
        hci_case{"hci rfc 0x31 1 2 3 4", {command_complete(HCI_OP_FACTORY_CALIBRATION_READ, 0, {9})},
                 {"1B FD 05 31 01 02 03 04"}, "", "Factory Calibration Read Table Response: 01 1B FD 00 09 \n", 0,
                 "0x01 0x1b 0xfd 0x00 0x09"},
        hci_case{"hci rfc 7 8", {command_complete(HCI_OP_FACTORY_CALIBRATION_READ, 0)}, {"1B FD 01 07"}, "",
                 "Factory Calibration Read Table Response: 01 1B FD 00 \n", 0, "0x01 0x1b 0xfd 0x00"},
        hci_case{"hci cmd", {}, {}, "", "", 0, "(none)"},
        hci_case{"hci cmd 0", {}, {}, "", "", 0, "(none)"},
        hci_case{"hci cmd 0x10000", {}, {}, "", "", 0, "(none)"},
        hci_case{"hci cmd 0x1001",
                 {version_complete(8, 0x0102, 8, 15, 0x6103)},
                 {"01 10 00"},
                 "",
                 "HCI Command Response: 0E 0C 01 01 10 00 08 02 01 08 0F 00 03 61 \n",
                 0,
                 "0x0e 0x0c 0x01 0x01 0x10 0x00 0x08 0x02 0x01 0x08 0x0f 0x00 0x03 0x61"},
        hci_case{"hci cmd 0x11001 1 0x1ff 010", {command_complete(HCI_OP_READ_LOCAL_VERSION, 1)}, {"01 10 03 01 FF 08"}, "",
                 "HCI Command Response: 0E 04 01 01 10 01 \n", 0, "0x0e 0x04 0x01 0x01 0x10 0x01"},
        hci_case{"hci cmd 0xfc4e", {}, {"4E FC 00"}, "", "hci returned -1\n", -1, "(none)"}));

// With the device reset and no chip installed, -h prints its usage to standard error with result
// 0. reset refuses with a hint, still returns 0 and leaves the reply slot untouched.
TEST(HciCommandClosed, HelpAndTheClosedDevice)
{
    hci_device_reset(current_device);
    const command_outcome help = run("hci -h", empty_slot);
    EXPECT_EQ(help.result, 0);
    EXPECT_EQ(help.err, "usage: hci <command>\n"
                        "where <command> is one of:\n"
                        "  info             : Sends read local version to device\n"
                        "  reset            : Sends reset command to device\n"
                        "  dut              : Places device into dut test mode\n"
                        "  sef              : Set event filter (Type, Condition, AutoAccept)\n"
                        "  wse              : Write scan enable (Scan)\n"
                        "  cmd              : Send HCI command (Command, Param1, Param2, Param3, ..., ParamN)\n"
                        "  localName        : Sends the read local name command to device\n");
    const command_outcome closed = run("hci reset", empty_slot);
    EXPECT_EQ(closed.result, 0);
    EXPECT_EQ(closed.err, "Device not open yet, use 'device' to open it.\n");
    EXPECT_EQ(closed.reply, "(none)");
}

TEST(HciCommandReset, AFailedResetIsLoggedWholeAndStillSucceeds)
{
    // The root whose "error" messages are checked at the end.
    temp_device_root root;
    test_chip chip;
    test_chip_install(chip, test_standard_family);
    // A Command Complete for reset carrying a non-zero status.
    chip.events = {command_complete(HCI_OP_RESET, 0x0C)};
    const command_outcome r = run("hci reset", empty_slot);
    // Removed by hand, since this TEST has no fixture TearDown to do it.
    test_chip_remove();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.reply, "0x0e 0x04 0x01 0x03 0x0c 0x0c");
    // The failed reset is logged as a header record followed by one record per byte of the event,
    // while the result stays 0 and standard output stays empty.
    const std::vector<std::string> expected = {"HCI Reset failed, got unexpected data:", " 0E", " 04", " 01",
                                               " 03",
                                               " 0C",
                                               " 0C"};
    EXPECT_EQ(root.messages("error"), expected);
}

} // namespace
