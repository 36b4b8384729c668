// The tool against the simulated UART Broadcom chip: what a user sees and
// what the chip saw.
#include "in_order.h"
#include "sim_folder_test.h"
#include "sim_session.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Each test drives a built program through run_session against the uart-bcm profile. The base
// fixture first asserts that strelkit-sim exists.
class UartRoad : public sim_folder_test {
protected:
    // The lines on the uart-bcm profile; with `btsnoop` the chip's traffic
    // stays in the fixture's folder (snoop_folder()).
    sim_session_result run(const std::string &commands, std::vector<std::string> faults = {},
                           const std::string &program = "strelkit", bool btsnoop = false)
    {
        // paced and transcript are always on, so any test can search r.transcript for LINE, SPEED
        // and FAULT records. The folder is set only when btsnoop is asked for; otherwise an empty
        // path is passed.
        return run_session({.device = {"--profile", "uart-bcm"},
                            .faults = faults,
                            .paced = true,
                            .transcript = true,
                            .btsnoop = btsnoop,
                            .program = program,
                            .runs = {{"-c", commands}},
                            .folder = btsnoop ? snoop_folder() : std::filesystem::path()});
    }
    // Lies under the fixture's own folder, so the snoop capture stays with the other files of that
    // test; the first test reads its btsnoop file from here.
    std::filesystem::path snoop_folder() const { return std::filesystem::path(folder) / "session"; }
};

// The five lines hci info prints before the address. They are kept apart so the first test can
// build its expected stdout by concatenation.
const std::string version_block = "Radio Manufacturer:            Broadcom\n"
                                  "Bluetooth HCI Specification:   4.2\n"
                                  "Bluetooth HCI Revision:        0x0100\n"
                                  "Bluetooth LMP Version:         0x08\n"
                                  "Bluetooth LMP Subversion:      0x6103\n";

TEST_F(UartRoad, OpensResetsAndReportsTheChip)
{
    // The fourth argument turns btsnoop on, which keeps the chip's traffic for the decoder run
    // further down.
    const sim_session_result r = run("device -D\nhci reset\nhci info\nhci localName", {}, "strelkit", true);
    const std::string snoop = (snoop_folder() / "btsnoop").string();
    EXPECT_EQ(r.first().status, 0);
    EXPECT_EQ(r.first().out, "Opening com.orvex.uart.bluetooth @ 115200 baud.\n"
                             "Issued HCI Reset\n" +
                                 version_block +
                                 "Bluetooth Address:             02:a5:17:c3:55:01\n"
                                 "Local Name: BCM4355C0 37.4 MHz Murata\n");
    EXPECT_EQ(r.first().err, "");

    // An outside decoder reads the chip's traffic as a Broadcom controller's.
    const std::string btmon = "/usr/bin/btmon";
    // The tool's own stdout and stderr checks have already run at this point, so a machine without
    // the decoder still checks what the user sees.
    if (!std::filesystem::exists(btmon))
        GTEST_SKIP() << "btmon is not installed";
    const child_result decoded = run_child({btmon, "-r", snoop});
    EXPECT_NE(decoded.out.find("HCI Command: Reset (0x03|0x0003) plen 0"), std::string::npos) << decoded.out;
    EXPECT_NE(decoded.out.find("Manufacturer: Broadcom Corporation (15)"), std::string::npos);
    EXPECT_NE(decoded.out.find("Read Local Name"), std::string::npos);
}

TEST_F(UartRoad, CmdPrintsTheWholeEventInTheCurrentBuildOnly)
{
    // The same command runs on two builds. The expected texts differ only by the two leading bytes
    // the current build prints; the remaining twelve bytes are identical.
    const sim_session_result current = run("device -D\nhci cmd 0x1001");
    EXPECT_EQ(current.first().err, "HCI Command Response: 0E 0C 01 01 10 00 08 00 01 08 0F 00 03 61 \n");
    const sim_session_result older = run("device -D\nhci cmd 0x1001", {}, "strelkit-r142");
    EXPECT_EQ(older.first().err, "HCI Command Response: 01 01 10 00 08 00 01 08 0F 00 03 61 \n");
}

TEST_F(UartRoad, TheTreeSpeedMovesOnlyTheHost)
{
    // device -S is given no value, yet the expected output sets 3000000. Only the host's SPEED
    // record is searched for in the transcript.
    const sim_session_result r = run("device -D\ndevice -S");
    EXPECT_EQ(r.first().status, 0);
    EXPECT_EQ(r.first().out, "Opening com.orvex.uart.bluetooth @ 115200 baud.\n"
                             "Current Device: UART - com.orvex.uart.bluetooth\n"
                             "Setting speed to 3000000\n");
    EXPECT_NE(r.transcript.find("SPEED host 3000000"), std::string::npos) << r.transcript;
}

// The chip cannot understand the host: the reset's wait ends at its deadline.
TEST_F(UartRoad, AChipAtAnotherSpeedDoesNotAnswer)
{
    // The SPEED record checked below shows that only the host moved to 1500000, so the reset gets
    // no answer. The run still ends before the simulator's limit, with status 0 and one failure on
    // stderr.
    const sim_session_result r = run("device -D\ndevice -s 1500000\nhci reset");
    EXPECT_FALSE(r.sim.timed_out);
    EXPECT_EQ(r.first().status, 0);
    EXPECT_NE(r.transcript.find("SPEED host 1500000"), std::string::npos) << r.transcript;
    EXPECT_EQ(r.first().out.find("Issued HCI Reset"), std::string::npos);
    EXPECT_EQ(r.first().err, "hci returned -1\n");
}

TEST_F(UartRoad, AutobaudBringsChipAndHostIntoStep)
{
    // This starts from the same speed mismatch as the test above, then runs autobaud. The reset
    // after it is answered, and the transcript must show that the reset line was asserted along
    // the way.
    const sim_session_result r = run("device -D\ndevice -s 1500000\nautobaud\nhci reset");
    EXPECT_EQ(r.first().status, 0);
    EXPECT_NE(r.first().out.find("strelkit_command_autobaud : HCI reset !\nautobaud complete!\nIssued HCI Reset\n"),
              std::string::npos)
        << r.first().out;
    EXPECT_EQ(r.first().err, "");
    EXPECT_NE(r.transcript.find("LINE reset asserted"), std::string::npos) << r.transcript;
}

TEST_F(UartRoad, LinesAndQuit)
{
    const sim_session_result r = run("device -D\nwake on\npower off\npower on\nreset pulse 20\nwake pulse 30\nwake on\nquit\n"
                          "echo never");
    EXPECT_EQ(r.first().status, 0);
    EXPECT_EQ(r.first().err, "");
    const std::vector<std::string> order = {"LINE wake asserted",      "LINE power-off asserted", "LINE power-off released",
                                            "LINE power-off asserted", "LINE power-off released", "LINE wake released",
                                            "LINE wake asserted",      "LINE wake released",      "LINE wake asserted",
                                            "LINE wake released"};
    // Ten wake and power-off transitions, expected in this order. The pulse lengths of 20 and 30
    // are not checked here.
    EXPECT_TRUE(in_order(r.transcript, order));
}

// A silent chip ends the wait at its deadline; the next command is answered.
TEST_F(UartRoad, ASilentChipEndsTheWaitAtItsDeadline)
{
    // Two resets run against one fault. stdout holds a single Issued HCI Reset and stderr a single
    // failure, so exactly one of the two resets was answered.
    const sim_session_result r = run("device -D\nhci reset\nhci reset", {"cmd:0x0c03=silent*1"});
    EXPECT_FALSE(r.sim.timed_out);
    EXPECT_EQ(r.first().status, 0);
    EXPECT_NE(r.transcript.find("FAULT cmd:0x0c03=silent*1"), std::string::npos) << r.transcript;
    EXPECT_EQ(r.first().out, "Opening com.orvex.uart.bluetooth @ 115200 baud.\nIssued HCI Reset\n");
    EXPECT_EQ(r.first().err, "hci returned -1\n");
}

TEST_F(UartRoad, ALostLineEndsEveryWait)
{
    // The fault targets only the reset, yet each of the three commands fails, giving three
    // identical lines on stderr. The simulator still does not time out.
    const sim_session_result r = run("device -D\nhci reset\nhci info\nhci localName", {"cmd:0x0c03=drop"});
    EXPECT_EQ(r.first().status, 0);
    EXPECT_FALSE(r.sim.timed_out);
    EXPECT_EQ(r.first().err, "hci returned -1\nhci returned -1\nhci returned -1\n");
}

} // namespace
