// Command lines whose exchange with the chip goes wrong: a silent or noisy
// chip, a refused write, a refused or cut answer. Each case runs its lines
// twice in one simulator session, the fault taking only the first run: the
// first run ends by itself with the exact output and records, and the second
// reaches the full good state.
#include "child_process.h"
#include "log_records.h"
#include "temp_folder.h"
#include "test_files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace {

struct exchange_case {
    const char *name;
    const char *program = "strelkit";
    std::vector<std::string> device; // strelkit-sim options: the profile and the faults
    const char *setup = "";          // shell lines run in the device root before the first run
    const char *lines = "";          // the tool's command lines, for both runs
    std::string out, err;            // the first run's output and error text
    std::vector<std::string> records; // the first run's own error records, in order
    std::vector<std::string> logged;  // texts in the first run's log, in this order
    std::vector<std::string> seen;    // the first run's transcript, in this order
    std::string clean_out, clean_err; // the second run's
    std::vector<std::string> held;    // the summary after both runs
};

void PrintTo(const exchange_case &c, std::ostream *os) { *os << c.name; }

constexpr char session_script[] = R"sh(
cd "$STRELKIT_ROOT"; eval "$XF_SETUP"
STRELKIT_LOG_FILE="$XF_DIR/log1" "$XF_TOOL" -c "$XF_LINES" >"$XF_DIR/out1" 2>"$XF_DIR/err1"; echo $? >"$XF_DIR/status1"
cp "$XF_DIR/transcript" "$XF_DIR/transcript1"
STRELKIT_LOG_FILE="$XF_DIR/log2" "$XF_TOOL" -c "$XF_LINES" >"$XF_DIR/out2" 2>"$XF_DIR/err2"; echo $? >"$XF_DIR/status2"
)sh";

// A memory address that a message prints is no part of what it says.
std::string masked(const std::string &text)
{
    return std::regex_replace(text, std::regex("file 0x[0-9a-f]+\\."), "file 0x?.");
}

bool in_order(const std::string &text, const std::vector<std::string> &parts, std::string &missing)
{
    size_t at = 0;
    for (const std::string &part : parts) {
        at = text.find(part, at);
        if (at == std::string::npos) {
            missing = part;
            return false;
        }
        at += part.size();
    }
    return true;
}

constexpr char uart_opened_text[] = "Opening com.orvex.uart.bluetooth @ 115200 baud.\n";
constexpr char version_block[] = "Radio Manufacturer:            Broadcom\n"
                                 "Bluetooth HCI Specification:   4.2\n"
                                 "Bluetooth HCI Revision:        0x0100\n"
                                 "Bluetooth LMP Version:         0x08\n"
                                 "Bluetooth LMP Subversion:      0x6103\n";

std::string no_answer(const char *opcode) { return std::string("HCI command ") + opcode + ": no answer within 10000 ms"; }

// Two Write RAM records and a Launch RAM, in the 3-byte-header form of a
// Broadcom patch file, and in the H4 form of the maker's image files.
constexpr const char *write_patch = R"(printf '\114\374\010\000\000\040\000\001\002\003\004\114\374\010\004\000\040\000\005\006\007\010\116\374\004\377\377\377\377' >patch.hcd)";
constexpr const char *write_image = R"(printf '\001\114\374\010\000\000\040\000\001\002\003\004\001\114\374\010\004\000\040\000\005\006\007\010\001\116\374\004\000\000\040\000' >image.hcd)";

// Built on first use: no table object is made before main.
const std::vector<exchange_case> &exchange_cases()
{
    const std::string uart_opened = uart_opened_text;
    // zax -Q names where its data lies in memory: masked (see masked()).
    const std::string msf_lines = "MSF-VS2: type 7. file 0x?. size 4.\nMSF-VS2: Finished sending MSF type 7 file to device\n"
                                  "MSF-VS2: type 6. file 0x?. size 4.\nMSF-VS2: Finished sending MSF type 6 file to device\n";
    // zax -U's short status block of the uart-zax chip, before its address.
    const std::string zax_short_status = "pktlen 13\nCHIP is: BGA\n"
                                         "MAC FW Version:              2.4.9.1\n"
                                         "PHY FW Version:              0.0.0.0\n"
                                         "Chip Revision:               20\n"
                                         "Chip mode:                   02\n"
                                         "ROOT Clock:                  00f0\n"
                                         "Slow Clock used:             00\n"
                                         "Process Type:                01\n"
                                         "ODP proccess:                01\n";
    static const std::vector<exchange_case> cases = {
    // Silence and noise: the wait ends at its deadline, the next command is answered.
    {.name = "uart_reset_silent",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0x0c03=silent*1"},
     .lines = "device -D\nhci reset",
     .out = uart_opened,
     .err = "hci returned -1\n",
     .records = {no_answer("0x0C03")},
     .clean_out = uart_opened + "Issued HCI Reset\n"},
    {.name = "uart_reset_noise",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0x0c03=garbage*1"},
     .lines = "device -D\nhci reset",
     .out = uart_opened,
     .err = "hci returned -1\n",
     .records = {no_answer("0x0C03")},
     .seen = {"FAULT cmd:0x0c03=garbage*1", "NOISE"},
     .clean_out = uart_opened + "Issued HCI Reset\n"},
    {.name = "kernel_hci_reset_silent",
     .device = {"--profile", "orvexbt-zax", "--fault", "cmd:0x0c03=silent*1"},
     .lines = "device -D\nhci reset\nhci reset",
     .out = "Issued HCI Reset\n",
     .err = "hci returned -1\n",
     .records = {no_answer("0x0C03")},
     .logged = {"orvexbt_hci_read: method kOrvexBTHciRead returned 0xE00002D6 (UC_STATUS_TIMEOUT)",
                "orvexbt_hci_read: OrvexBTHci opened afresh after the time-out", "HCI command 0x0C03: no answer"},
     .clean_out = "Issued HCI Reset\nIssued HCI Reset\n"},
    {.name = "kernel_hci_reset_noise",
     .device = {"--profile", "orvexbt-zax", "--fault", "cmd:0x0c03=garbage*1"},
     .lines = "device -D\nhci reset\nhci reset",
     .out = "Issued HCI Reset\n",
     .err = "hci returned -1\n",
     .records = {no_answer("0x0C03")},
     .seen = {"FAULT cmd:0x0c03=garbage*1", "C>H 00 ff 9c 00 7e e1 00 a5"},
     .clean_out = "Issued HCI Reset\nIssued HCI Reset\n"},
    {.name = "uart_write_ram_silent_in_the_middle_of_bcm_w",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0xfc4c=silent@2*1"},
     .setup = write_patch,
     .lines = "device -D\nbcm -w patch.hcd",
     .out = uart_opened,
     .err = "bcm returned -1\n",
     .records = {no_answer("0xFC4C"), "EVNT: Empty", "Command result code was hosed!"},
     .clean_out = uart_opened,
     .held = {"bcm firmware: patch, 3 records, ", ", launched"}},
    {.name = "kernel_hci_write_ram_silent_in_the_middle_of_zax_w",
     .device = {"--profile", "orvexbt-zax", "--fault", "cmd:0xfc4c=silent@2*1"},
     .setup = write_image,
     .lines = "device -D\nzax -w image.hcd",
     .err = "zax returned -1\n",
     .records = {no_answer("0xFC4C"), "EVNT: Empty", "Command result code was hosed!"},
     // The first record of the broken download stays among the chip's records
     // until a launch; the clean run's three follow it.
     .held = {"zax: image 1 launched: 4 records, 44 bytes\n"}},
    {.name = "kernel_hci_power_table_silent",
     .device = {"--product", "84", "--fault", "cmd:0xfd2d=silent@2*1"},
     .lines = "device -D\nzax -K",
     .err = "zax returned 255\n",
     .records = {no_answer("0xFD2D"), "EVNT: Empty", "zax_download_power_tables: Command result code was hosed!",
                 "Power tables download failed!!!"},
     .held = {"zax: power table: 10 records (0xfd2b x1 0xfd2d x6 0xfd2f x3)\n", "zax: country code 0x00\n"}},
    // The fixture program holds power tables for uart-zax's product.
    {.name = "uart_power_table_noise",
     .program = "strelkit-sequence-fixture",
     .device = {"--profile", "uart-zax", "--fault", "cmd:0xfd2d=garbage@2*1"},
     .lines = "device -D\nzax -K",
     .out = uart_opened,
     .err = "zax returned 255\n",
     .records = {no_answer("0xFD2D"), "EVNT: Empty", "zax_download_power_tables: Command result code was hosed!",
                 "Power tables download failed!!!"},
     .clean_out = uart_opened,
     .held = {"zax: power table: 10 records (0xfd2b x1 0xfd2d x6 0xfd2f x3)\n", "zax: country code 0x00\n"}},

    // A write the transport refused: nothing is waited for, the next command goes.
    {.name = "kernel_hci_refused_write_then_hci_cmd",
     .device = {"--profile", "orvexbt-zax", "--fault", "pipe:write=0xE00002BC*1"},
     .lines = "device -D\nhci cmd 0x1001\nhci cmd 0x1001",
     .err = "hci returned -1\nHCI Command Response: 0E 0C 01 01 10 00 08 01 00 08 4C 00 02 01 \n",
     .records = {"HCI command 0x1001 was not sent"},
     .clean_err = "HCI Command Response: 0E 0C 01 01 10 00 08 01 00 08 4C 00 02 01 \n"
                  "HCI Command Response: 0E 0C 01 01 10 00 08 01 00 08 4C 00 02 01 \n"},
    {.name = "kernel_hci_refused_write_then_zax_k",
     .device = {"--product", "84", "--fault", "method:OrvexBTHci:2=0xE00002BC*1"},
     .lines = "device -D\nzax -K",
     .err = "zax returned 3\n",
     .records = {"HCI command 0xFD2B was not sent", "zax_download_power_tables: FAILED to send Raw Bytes to Device IO",
                 "Power tables download failed!!!"},
     .held = {"zax: power table: 10 records (0xfd2b x1 0xfd2d x6 0xfd2f x3)\n", "zax: country code 0x00\n"}},
    {.name = "kernel_hci_refused_write_then_zax_q",
     .device = {"--product", "84", "--fault", "method:OrvexBTHci:2=0xE00002BC*1"},
     .lines = "device -D\nzax -Q",
     .err = msf_lines,
     .records = {"HCI command 0xFD19 was not sent", "MSF chunk 0 was not sent"},
     .clean_err = msf_lines,
     .held = {"zax: calibration type 6: 4 bytes in 1 chunks\n", "zax: calibration type 7: 4 bytes in 1 chunks\n"}},

    // Nothing reported as done that the chip refused, nothing printed that it never sent.
    {.name = "dut_refused",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0x1803=status:0x0c*1"},
     .lines = "device -D\nhci dut",
     .out = uart_opened,
     .err = "DUT Mode not enabled: the chip answered with status 0x0C\n",
     .records = {"DUT Mode not enabled: the chip answered with status 0x0C"},
     .clean_out = uart_opened + "DUT Mode Enabled!\n"},
    {.name = "dut_cut",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0x1803=short*1"},
     .lines = "device -D\nhci dut",
     .out = uart_opened,
     .err = "DUT Mode not enabled: the answer was cut before its status\n",
     .records = {"DUT Mode not enabled: the answer was cut before its status"},
     .clean_out = uart_opened + "DUT Mode Enabled!\n"},
    {.name = "dut_answered_for_another_command",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0x1803=answer-as:0x0c03*1"},
     .lines = "device -D\nhci dut",
     .out = uart_opened,
     .err = "hci returned -1\n",
     .records = {no_answer("0x1803")},
     .clean_out = uart_opened + "DUT Mode Enabled!\n"},
    {.name = "info_with_the_address_refused",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0x1009=status:0x01*1"},
     .lines = "device -D\nhci info",
     .out = uart_opened + version_block,
     .err = "hci returned -1\n",
     .records = {"HCI command 0x1009 refused: status 0x01"},
     .clean_out = uart_opened + version_block + "Bluetooth Address:             02:a5:17:c3:55:01\n"},
    {.name = "info_with_the_version_refused",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0x1001=status:0x01*1"},
     .lines = "device -D\nhci info",
     .out = uart_opened,
     .err = "hci returned -1\n",
     .records = {"HCI command 0x1001 refused: status 0x01"},
     .clean_out = uart_opened + version_block + "Bluetooth Address:             02:a5:17:c3:55:01\n"},
    {.name = "version_refused_then_bcm_W",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0x1001=status:0x01*1"},
     .lines = "device -D\nbcm -W",
     .out = uart_opened,
     .err = "bcm returned -1\n",
     .records = {"HCI command 0x1001 refused: status 0x01",
                 "The chip could not be identified: no firmware to download"},
     .seen = {"FAULT cmd:0x1001=status:0x01*1"},
     .clean_out = uart_opened,
     .clean_err = "bcm returned -1\n"},
    {.name = "power_query_refused",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0xfc00=status:0x01*1"},
     .lines = "device -D\nbcm -e",
     .out = uart_opened,
     .err = "bcm returned -1\n",
     .records = {"HCI command 0xFC00 refused: status 0x01"},
     .clean_out = uart_opened},
    {.name = "send_only_option_refused",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0xfc61=status:0x01*1"},
     .lines = "device -D\nbcm -p",
     .out = uart_opened,
     .records = {"Command 0xFC61 refused by the chip: status 0x01"},
     .clean_out = uart_opened,
     .held = {"bcm pcm format: 01 09 09 08 09\n", "bcm sco routing: 00 00 01 00 00\n"}},

    // Each answer is read by the command it belongs to.
    {.name = "routing_then_a_refused_and_an_accepted_address",
     .device = {"--profile", "orvexbt-zax", "--fault", "cmd:0xfc06=status:0x01*1"},
     .lines = "device -D\nzax -p\nzax -a 01:02:03:04:05:06\nzax -a 01:02:03:04:05:06",
     .err = "zax returned -1\n",
     .records = {"EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x6 0xfc 0x1], waiting for [0xfc06] !"},
     .held = {"chip address: 01:02:03:04:05:06\n"}},
    {.name = "raw_bytes_then_reset",
     .device = {"--profile", "uart-bcm"},
     .lines = "device -D\nbcm -l\nhci reset",
     .out = uart_opened + "Issued HCI Reset\n",
     .seen = {"BCM raw bytes 07 f0 01 07 00 taken", "H>C 01 03 0c 00"},
     .clean_out = uart_opened + "Issued HCI Reset\n"},

    // The bin id read at the layout of the chip's own software version.
    {.name = "bin_id_of_an_8_32_chip_skips_the_boot",
     .device = {"--profile", "orvexbt-zax", "--zax-software", "8.32"},
     .setup = "mkdir -p etc/strelkit; echo 10994513 >etc/strelkit/bin_id.zax",
     .lines = "device -D\nzax -F",
     .logged = {"Default ZAX BGA SW version: 8.32", "MAC bin id: 0x00a7c351.", "CPF bin id: 0x00a7c351.",
                "ZAX BGA chip BIN_ID=00a7c351 equals CPF bin_id -> Skip the boot."},
     .held = {"zax: software 8.32, revision 0x20 (BGA), MAC bin id 0x00a7c351"}},

    // A refused query leaves its record.
    {.name = "local_name_refused",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0x0c14=status:0x01*1"},
     .lines = "device -D\nhci localName",
     .out = uart_opened,
     .err = "hci returned -1\n",
     .records = {"HCI command 0x0C14 refused: status 0x01"},
     .clean_out = uart_opened + "Local Name: BCM4355C0 37.4 MHz Murata\n"},
    {.name = "zax_U_with_the_address_refused",
     .device = {"--profile", "uart-zax", "--fault", "cmd:0x1009=status:0x01*1"},
     .lines = "device -D\nzax -U",
     .out = uart_opened + zax_short_status,
     .err = "zax returned 65535\n",
     .records = {"HCI command 0x1009 refused: status 0x01"},
     .clean_out = uart_opened + zax_short_status + "Bluetooth Address:           02:a5:13:0d:00:05\n"},
    };
    return cases;
}

class ExchangeFault : public testing::TestWithParam<exchange_case> {};

TEST_P(ExchangeFault, EndsByItselfAndSaysWhatHappened)
{
    const exchange_case &c = GetParam();
    const temp_folder d{"strelkit-xf"};
    std::vector<std::string> argv{built_program("strelkit-sim")};
    argv.insert(argv.end(), c.device.begin(), c.device.end());
    argv.insert(argv.end(), {"--unpaced", "--transcript", (d / "transcript").string(), "--summary",
                             (d / "summary").string(), "--", "/bin/sh", "-c", session_script});
    child_options options;
    options.limit = std::chrono::milliseconds(60000);
    options.env["XF_DIR"] = d.string();
    options.env["XF_TOOL"] = built_program(c.program);
    options.env["XF_SETUP"] = c.setup;
    options.env["XF_LINES"] = c.lines;
    unset_device_overrides(options.env);
    const child_result sim = run_child(argv, options);
    const std::string log1 = read_file(d / "log1"), log2 = read_file(d / "log2");
    const std::string transcript1 = read_file(d / "transcript1"), summary = read_file(d / "summary");
    const std::string out1 = read_file(d / "out1"), err1 = masked(read_file(d / "err1"));
    const std::string out2 = read_file(d / "out2"), err2 = masked(read_file(d / "err2"));
    const std::string status1 = read_file(d / "status1"), status2 = read_file(d / "status2");

    ASSERT_FALSE(sim.timed_out);
    EXPECT_EQ(sim.status, 0) << sim.err;
    EXPECT_EQ(status1, "0\n");
    EXPECT_EQ(out1, c.out);
    EXPECT_EQ(err1, c.err);
    EXPECT_EQ(failure_records(log1, log2), c.records) << log1;
    std::string missing;
    EXPECT_TRUE(in_order(log1, c.logged, missing)) << missing << " in\n" << log1;
    EXPECT_TRUE(in_order(transcript1, c.seen, missing)) << missing << " in\n" << transcript1;

    EXPECT_EQ(status2, "0\n");
    EXPECT_EQ(out2, c.clean_out);
    EXPECT_EQ(err2, c.clean_err);
    for (const std::string &line : c.held)
        EXPECT_NE(summary.find(line), std::string::npos) << line << " in\n" << summary;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExchangeFault, testing::ValuesIn(exchange_cases()),
                         [](const testing::TestParamInfo<exchange_case> &row) { return std::string(row.param.name); });

} // namespace
