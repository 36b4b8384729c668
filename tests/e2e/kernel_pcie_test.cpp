// The tool against the simulated kernel HCI driver (orvexbt-zax) and the
// simulated PCIe chip (pcie-bcm): what a user sees, what the log records and
// what the chip and drivers saw.
#include "in_order.h"
#include "sim_folder_test.h"
#include "sim_session.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// What one or more tool processes in turn on one simulated device left.
struct sim_run {
    // Starts at -1, but run() always overwrites it: 0, then the status of the first run that
    // returned nonzero. A later failure never replaces an earlier one, so runs ending 0, 3, 5
    // leave 3.
    int status = -1; // the first failing run's, else 0
    // Taken from the simulator session as a whole, not from any single run.
    bool timed_out = false;
    // out and err are the runs' streams joined in run order with nothing between them; log is the
    // session's log records as one text.
    std::string out, err, log; // every run's in turn
    // The simulated chip's and drivers' record of the session. Tests look in it for lines such as
    // H>C for bytes sent to the chip and C>H for bytes coming back.
    std::string transcript;
};

// Counts non-overlapping occurrences, because each search restarts just past the whole previous
// match: count_of("aaaa", "aa") is 2, not 3. Tests use it both for exact counts and, compared with
// 0, to show that a text is absent.
int count_of(const std::string &text, const std::string &part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Fixture whose base provides the per-test folder that write_image writes into.
class KernelAndPcie : public sim_folder_test {
protected:
    // Runs one or more tool processes (each a -c line list) on one simulated device.
    sim_run run(const std::string &profile, std::vector<std::string> runs, std::vector<std::string> faults = {})
    {
        // Every session is paced, records a transcript and is stopped after 30 seconds. profile
        // names the simulated device, and each fault string is handed to the simulator as given.
        sim_session session{.device = {"--profile", profile},
                            .faults = faults,
                            .paced = true,
                            .transcript = true,
                            .limit = std::chrono::seconds(30)};
        // Each string becomes one tool process given -c and that string, so its newline-separated
        // lines run as commands in one process. The processes run in list order against the same
        // device.
        for (const std::string &lines : runs)
            session.runs.push_back({"-c", lines});
        const sim_session_result s = run_session(session);
        // status starts at 0 rather than -1 so that the loop below can tell whether a failing run
        // has been seen yet; with no runs it stays 0.
        sim_run r{.status = 0, .timed_out = s.sim.timed_out, .log = s.logs(), .transcript = s.transcript};
        for (const sim_run_result &one : s.runs) {
            if (r.status == 0)
                r.status = one.status;
            r.out += one.out;
            r.err += one.err;
        }
        return r;
    }

    std::string write_image(size_t size)
    {
        // The bytes follow i * 13 + 5 truncated to 8 bits, so the image is the same on every run:
        // byte 0 is 5, byte 1 is 18 and byte 20 is 265 mod 256 = 9.
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 13 + 5);
        // The name is fixed, so a second call in one test overwrites the first image.
        const std::string path = folder + "/image.hcd";
        write_file(path, bytes);
        return path;
    }
};

// ---- the kernel HCI driver -------------------------------------------------

TEST_F(KernelAndPcie, KernelHciOpensAndResets)
{
    // One process opens the default device, resets the controller and prints its information.
    const sim_run r = run("orvexbt-zax", {"device -D\nhci reset\nhci info"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Issued HCI Reset\n"
                     "Radio Manufacturer:            Orvex\n"
                     "Bluetooth HCI Specification:   4.2\n"
                     "Bluetooth HCI Revision:        0x0001\n"
                     "Bluetooth LMP Version:         0x08\n"
                     "Bluetooth LMP Subversion:      0x0102\n"
                     "Bluetooth Address:             02:a5:52:d0:00:02\n");
    EXPECT_EQ(r.err, "");
    // The driver is connected before it is opened, and both records carry the driver client's
    // category rather than the tool's.
    EXPECT_TRUE(in_order(r.log, {"default com.orvex.bluetooth orvexbt_hci orvexbt_hci_connect: Service OrvexBTHci "
                                 "connected!",
                                 "default com.orvex.bluetooth orvexbt_hci orvexbt_hci_open: Service OrvexBTHci "
                                 "opened!"}));
    // The service is there from the start, so no wait for it is logged and no record-numbering
    // check fails.
    EXPECT_EQ(count_of(r.log, "waiting for first match"), 0);
    EXPECT_EQ(count_of(r.log, "mismatch"), 0);
    // The chip saw the commands through the pipes.
    EXPECT_TRUE(in_order(r.transcript, {"kOrvexBTHciOpen status 0x00000000", "H>C 01 03 0c 00",
                                        "C>H 04 0e 04 01 03 0c 00"}));
}

TEST_F(KernelAndPcie, KernelHciCloseAndReopen)
{
    // A close before any open reports Device not Opened on standard error, and the bare device at
    // the end prints its usage there too. Neither makes the exit status nonzero.
    const sim_run r = run("orvexbt-zax", {"device -C\ndevice -D\ndevice -C\ndevice -D\nhci reset\ndevice"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Issued HCI Reset\n");
    EXPECT_EQ(r.err, "Device not Opened\n"
                     "device - Pick a device\n"
                     "-D           - Open the default device.\n"
                     "-C           - Close the default device.\n\n");
    // Two opens mean two connections, but only the second close met an open device, so only one
    // close is logged.
    EXPECT_EQ(count_of(r.log, "orvexbt_hci_connect: Service OrvexBTHci connected!"), 2);
    EXPECT_EQ(count_of(r.log, "orvexbt_hci_close: Service OrvexBTHci closed and disconnected!"), 1);
    EXPECT_EQ(count_of(r.transcript, "DRIVER OrvexBTHci open type 0"), 2);
}

// 257 commands are one more than a counter running 0..255 holds, so the last command and its event
// carry number 0 again. The log shows that events accept the wrap, and the transcript shows that
// commands do too.
TEST_F(KernelAndPcie, KernelHciRecordsAreNumberedAcross257Commands)
{
    std::string lines = "device -D\n";
    for (int i = 0; i < 257; ++i)
        lines += "hci reset\n";
    const sim_run r = run("orvexbt-zax", {lines});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(count_of(r.out, "Issued HCI Reset\n"), 257);
    EXPECT_EQ(count_of(r.log, "mismatch"), 0); // events numbered 0..255, 0 as expected
    EXPECT_EQ(count_of(r.transcript, "command record"), 0); // commands likewise
    EXPECT_EQ(count_of(r.transcript, "H>C 01 03 0c 00"), 257);
}

TEST_F(KernelAndPcie, KernelHciWaitsForALateService)
{
    // The late fault makes the service appear only after a delay, so the tool may or may not find
    // it on its first look.
    const sim_run r = run("orvexbt-zax", {"device -D\nhci reset"}, {"late:OrvexBTHci=200"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Issued HCI Reset\n");
    // Whether the tool came first is the machine's to say; when it waited, the notification released it.
    EXPECT_EQ(count_of(r.log, "Couldn't find OrvexBTHci service, waiting for first match"),
              count_of(r.log, "DeviceFoundCB: releasing waiting thread"));
    EXPECT_EQ(count_of(r.log, "Service OrvexBTHci opened!"), 1);
}

TEST_F(KernelAndPcie, KernelHciDriverFaults)
{
    // One driver fault, the standard output it must leave, and a record that must appear at least
    // once.
    struct fault_case {
        const char *name;
        std::vector<std::string> faults;
        const char *out;
        const char *record;
    };
    // Faults that stop the reset leave empty output. The others are absorbed: a read aborted by a
    // signal is repeated, and a sequence gap or an oversized record (999 bytes trimmed to 257) is
    // logged while reading goes on.
    const fault_case cases[] = {
        {"aborted reads are repeated", {"method:OrvexBTHci:3=0xE00002EB*2"}, "Issued HCI Reset\n",
         "orvexbt_hci_read: method kOrvexBTHciRead was aborted by signal! Read again"},
        {"a sequence gap is not fatal", {"pipe:gap=4*1"}, "Issued HCI Reset\n",
         "seq_num[pipe=5] mismatch, expected 0 received 4"},
        {"a record without a packet", {"pipe:empty=1*1"}, "",
         "num_items mismatch, expected 1 received 0"},
        {"an oversized record", {"pipe:oversize=1000*1"}, "Issued HCI Reset\n",
         "retlen 999 is bigger then maxsize 257, triming..."},
        {"a failing read", {"method:OrvexBTHci:3=0xE00002CA"}, "",
         "orvexbt_hci_read: method kOrvexBTHciRead returned 0xE00002CA (UC_STATUS_IO_ERROR)"},
        {"a failing open", {"method:OrvexBTHci:0=0xE00002D7"}, "",
         "orvexbt_hci_open: method kOrvexBTHciOpen returned 0xE00002D7 (UC_STATUS_OFFLINE)"},
    };
    // Each case starts a session of its own, so one case's fault never reaches the next. Even the
    // failing open leaves exit status 0.
    for (const fault_case &c : cases) {
        const sim_run r = run("orvexbt-zax", {"device -D\nhci reset"}, c.faults);
        EXPECT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        // At least once, since a record can repeat, for instance once per aborted read. The whole
        // log is printed on failure.
        EXPECT_GE(count_of(r.log, c.record), 1) << c.name << "\n" << r.log;
    }
}

TEST_F(KernelAndPcie, KernelHciPowerThroughTheManagementDriver)
{
    // On this device power goes through the management driver, and the reset after power on still
    // reaches the chip.
    const sim_run r = run("orvexbt-zax", {"device -D\npower off\npower on\nhci reset"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Issued HCI Reset\n");
    EXPECT_TRUE(in_order(r.transcript, {"POWER off (OrvexBTMgmt)", "POWER on (OrvexBTMgmt)", "H>C 01 03 0c 00"}));
    EXPECT_TRUE(in_order(r.log, {"bluetooth power is now OFF", "bluetooth power is now ON"}));
}

// ---- PCIe -----------------------------------------------------------------

TEST_F(KernelAndPcie, PcieOpensTheBootTransportWhereHciFails)
{
    // With no firmware image sent, the PCIe device opens only its boot transport, on which the HCI
    // reset cannot be written. hci returned -1 goes to standard error and nothing goes to standard
    // output.
    const sim_run r = run("pcie-bcm", {"device -D\nhci reset\ndevice"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "hci returned -1\n");
    // The reset that was not sent is not waited for.
    EXPECT_TRUE(in_order(r.log, {"info com.orvex.bluetooth Strelkit PCIe creating BTI transport",
                                 "info com.orvex.bluetooth Strelkit PCIe successfully created BTI transport",
                                 "error com.orvex.bluetooth Strelkit PCIe write failed: ret 0, written 0, expected 3",
                                 "error com.orvex.bluetooth Strelkit HCI command 0x0C03 was not sent"}));
    // A command that was never sent is not followed by a read for its answer.
    EXPECT_EQ(count_of(r.log, "PCIe read failed"), 0) << r.log;
    // The boot transport is created with flags 0 and later closed.
    EXPECT_TRUE(in_order(r.transcript, {"PCIE BTI transport created (ring 1000, flags 0)", "PCIE BTI transport closed"}));
    EXPECT_EQ(count_of(r.transcript, "H>C"), 0); // the chip saw no HCI traffic
}

TEST_F(KernelAndPcie, PcieHciAfterAnImageTransfer)
{
    // 64 KiB plus 3 bytes is 65539, the size the chip reports taking, which shows that the 3-byte
    // tail is sent too.
    const std::string image = write_image(64 * 1024 + 3);
    const sim_run r = run("pcie-bcm", {"device -D\nbcm -w " + image + "\nhci reset"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Issued HCI Reset\n");
    EXPECT_TRUE(in_order(r.log, {"PCIe successfully created BTI transport", "PCIe successfully transferred FW File",
                                 "PCIe creating HCI transport", "PCIe successfully created HCI transport"}));
    // After the image, the boot transport is closed and the HCI transport is created with flags 8.
    // The reset goes out on it and its Command Complete event (04 0e) comes back.
    EXPECT_TRUE(in_order(r.transcript, {"PCIE image of 65539 bytes taken: firmware runs", "PCIE BTI transport closed",
                                        "PCIE HCI transport created (ring 1000, flags 8)", "H>C 01 03 0c 00",
                                        "C>H 04 0e 04 01 03 0c 00"}));
}

TEST_F(KernelAndPcie, PcieBootTransportFirstInANewProcess)
{
    const std::string image = write_image(4096);
    // Two processes on one device: the first sends a 4096-byte image, and the second opens the
    // device again with the firmware already running.
    const sim_run r = run("pcie-bcm", {"device -D\nbcm -w " + image, "device -D\nhci reset"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Issued HCI Reset\n");
    // The second process tries the boot transport, which a running firmware no longer has.
    EXPECT_TRUE(in_order(r.log, {"PCIe successfully transferred FW File", "PCIe successfully created HCI transport",
                                 "PCIe creating BTI transport", "PCIe failed to create BTI transport",
                                 "PCIe creating HCI transport", "PCIe successfully created HCI transport"}));
}

TEST_F(KernelAndPcie, PcieFallsBackToHci)
{
    // The running fault starts the chip with firmware running, so the boot transport is refused
    // and the tool falls back to HCI, which makes exactly two creation attempts.
    const sim_run r = run("pcie-bcm", {"device -D\nhci reset"}, {"pcie:running=1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Issued HCI Reset\n");
    EXPECT_EQ(count_of(r.log, "PCIe creating"), 2);
    EXPECT_TRUE(in_order(r.log, {"PCIe creating BTI transport", "error com.orvex.bluetooth Strelkit PCIe failed to "
                                                                 "create BTI transport",
                                 "PCIe creating HCI transport", "PCIe successfully created HCI transport"}));

    // Refused on both: the device cannot be opened.
    const sim_run both = run("pcie-bcm", {"device -D"}, {"pcie:bti=2"});
    // Even when neither transport can be created, the process exits 0; the failed open is reported
    // as device returned 3.
    EXPECT_EQ(both.status, 0);
    EXPECT_EQ(both.err, "Unable to open device.\ndevice returned 3\n");
    EXPECT_EQ(count_of(both.log, "PCIe failed to create BTI transport"), 1);
    EXPECT_EQ(count_of(both.log, "PCIe failed to create HCI transport"), 1);
}

TEST_F(KernelAndPcie, PciePowerOffIsAFunctionLevelReset)
{
    const std::string image = write_image(4096);
    // The image is sent first so that there is running firmware for power off to stop.
    const sim_run r = run("pcie-bcm", {"device -D\nbcm -w " + image + "\npower off\npower on\ndevice -D"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(in_order(r.log, {"PCIe successfully created HCI transport", "default com.orvex.bluetooth Strelkit PCIe "
                                                                            "FLR",
                                 "bluetooth power is now OFF", "bluetooth power is now ON",
                                 "PCIe creating BTI transport", "PCIe successfully created BTI transport"}));
    EXPECT_TRUE(in_order(r.transcript, {"function-level reset: firmware stopped, transports ended",
                                        "DRIVER OrvexBluetoothModule method 5 kOrvexBluetoothModuleFLR status "
                                        "0x00000000"}));
    // Module driver method 3 is never called, which shows that power on issues no driver call on
    // PCIe.
    EXPECT_EQ(count_of(r.transcript, "OrvexBluetoothModule method 3"), 0); // power on does nothing

    // A failing reset method is logged once, with its status in lowercase hex.
    const sim_run failing = run("pcie-bcm", {"power off"},
                                {"method:OrvexBluetoothModule:5=0xE00002E9"});
    EXPECT_EQ(count_of(failing.log, "error com.orvex.bluetooth Strelkit PCIe FLR failed: 0xe00002e9"), 1);
}

// On PCIe the wake line is never held: on and off do nothing, a pulse still
// opens and closes its node.
TEST_F(KernelAndPcie, PcieWakeOnlyPulses)
{
    // Each command line, how many times the wake node must be asserted and released, and the one
    // record expected, if any.
    const struct {
        const char *line;
        int wake_opens;
        const char *record; // null: none
    } cases[] = {
        {"wake on", 0, nullptr},
        {"wake on\nwake off", 0, nullptr},
        {"wake pulse 20", 1, "info com.orvex.bluetooth Strelkit bluetooth wake was pulsed 20 ms\n"},
    };
    // Each case runs alone in its own session, with no device -D before it.
    for (const auto &c : cases) {
        const sim_run r = run("pcie-bcm", {c.line});
        EXPECT_EQ(r.status, 0) << c.line;
        EXPECT_EQ(r.err, "") << c.line;
        EXPECT_EQ(count_of(r.transcript, "LINE wake asserted"), c.wake_opens) << c.line << "\n" << r.transcript;
        EXPECT_EQ(count_of(r.transcript, "LINE wake released"), c.wake_opens) << c.line << "\n" << r.transcript;
        // With no record expected, no record mentions bluetooth wake at all; with one expected,
        // exactly one does and it is the given one.
        EXPECT_EQ(count_of(r.log, "bluetooth wake"), c.record != nullptr ? 1 : 0) << c.line << "\n" << r.log;
        if (c.record != nullptr) {
            EXPECT_EQ(count_of(r.log, c.record), 1) << r.log;
        }
    }
}

// A write that the library calls failed sends a command that is not waited
// for; one cut short leaves its answer owed: the next command meets its own.
TEST_F(KernelAndPcie, PcieTrafficFaults)
{
    // One PCIe traffic fault, the standard output it must leave, and the one record it must log.
    struct fault_case {
        const char *name;
        const char *fault;
        const char *out;
        const char *record;
    };
    // All four faults leave standard output empty, so no Issued HCI Reset line is printed in any
    // of them.
    const fault_case cases[] = {
        {"a short write", "pcie:short=1", "", "PCIe write failed: ret 1, written 2, expected 3"},
        {"a refused write", "pcie:write=5", "", "PCIe write failed: ret 0, written 0, expected 3"},
        {"a failing read", "pcie:read=3", "", "PCIe read failed: requested 258, received 0"},
        {"a refused image", "pcie:image=2", "", "PCIe sendImage failed"},
    };
    // Written once and shared by all four cases.
    const std::string image = write_image(1024);
    for (const fault_case &c : cases) {
        // Each fault gets *1 appended. The sequence sends the image, a reset, and then a raw
        // command 0x1001, whose response the tool prints on standard error.
        const sim_run r = run("pcie-bcm", {"device -D\nbcm -w " + image + "\nhci reset\nhci cmd 0x1001"},
                              {std::string(c.fault) + "*1"});
        EXPECT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        // Exactly one record per case; the whole log is printed on failure.
        EXPECT_EQ(count_of(r.log, c.record), 1) << c.name << "\n" << r.log;
        // The refused-image case is left out of this check. The bytes 0E 0C 01 01 10 00 are a
        // Command Complete event with 12 parameter bytes and 1 allowed packet, for opcode 0x1001
        // written low byte first (01 10), with status 00. So the raw command got its own answer,
        // not the one owed to the reset.
        if (std::string(c.fault) != "pcie:image=2") {
            // The next command, sent whole, gets its own answer.
            EXPECT_NE(r.err.find("HCI Command Response: 0E 0C 01 01 10 00 "), std::string::npos)
                << c.name << "\n" << r.err;
        }
    }
}

} // namespace
