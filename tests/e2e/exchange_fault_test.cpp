// Command lines whose exchange with the chip goes wrong: a silent or noisy
// chip, a refused write, a refused or cut answer. Each case runs its lines
// twice in one simulator session, the fault taking only the first run: the
// first run ends by itself with the exact output and records, and the second
// reaches the full good state.
#include "in_order.h"
#include "log_records.h"
#include "sim_session.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace {

struct exchange_case {
    const char *name;
    const char *program = "strelkit";
    std::vector<std::string> device; // strelkit-sim options: the profile and the faults
    std::string setup;               // shell lines run in the device root before the first run
    std::string lines;               // the tool's command lines, for both runs
    std::string out, err;            // the first run's output and error text
    std::vector<std::string> records; // the first run's own error records, in order
    std::vector<std::string> logged;  // texts in the first run's log, in this order
    std::vector<std::string> seen;    // the first run's transcript, in this order
    std::string clean_out, clean_err; // the second run's
    std::vector<std::string> held;    // the summary after both runs
    std::vector<std::string> held_first; // the summary after the first run
    bool paced = false;                  // bytes take their line time (a slow UART)
    std::vector<sim_file> files;         // written into the device root before the setup
    std::string between;                 // shell lines run in the device root between the two runs
};

void PrintTo(const exchange_case &c, std::ostream *os) { *os << c.name; }

// A memory address that a message prints is no part of what it says; nor
// how many bytes of a packet a dump's one read took (each a "Data" line).
std::string masked(const std::string &text)
{
    const std::string addresses = std::regex_replace(text, std::regex("file 0x[0-9a-f]+\\."), "file 0x?.");
    return std::regex_replace(addresses, std::regex("(Data [0-9]+ = 0x[0-9a-f]+\n)+"), "Data ...\n");
}

// How many bytes of a cut event were still on the line depends on when the
// deadline fell: the count is no part of what the record says.
std::vector<std::string> counts_masked(std::vector<std::string> records)
{
    for (std::string &r : records)
        r = std::regex_replace(r, std::regex("^UART: [0-9]+ bytes"), "UART: N bytes");
    return records;
}

constexpr char uart_opened_text[] = "Opening com.orvex.uart.bluetooth @ 115200 baud.\n";
constexpr char version_block[] = "Radio Manufacturer:            Broadcom\n"
                                 "Bluetooth HCI Specification:   4.2\n"
                                 "Bluetooth HCI Revision:        0x0100\n"
                                 "Bluetooth LMP Version:         0x08\n"
                                 "Bluetooth LMP Subversion:      0x6103\n";

std::string no_answer(const char *opcode) { return std::string("HCI command ") + opcode + ": no answer within 10000 ms"; }
// What a failed zax download says the chip kept.
std::string records_kept(int count)
{
    return "Records already sent stay in the chip: " + std::to_string(count) +
           " of this download; power cycle or reset it before another download";
}

// Two Write RAM records and a Launch RAM, in the 3-byte-header form of a
// Broadcom patch file, and in the H4 form of the maker's image files.
constexpr const char *write_patch = R"(printf '\114\374\010\000\000\040\000\001\002\003\004\114\374\010\004\000\040\000\005\006\007\010\116\374\004\377\377\377\377' >patch.hcd)";
constexpr const char *write_image = R"(printf '\001\114\374\010\000\000\040\000\001\002\003\004\001\114\374\010\004\000\040\000\005\006\007\010\001\116\374\004\000\000\040\000' >image.hcd)";

// A patch of `writes` Write RAM records and a Launch RAM, in the 3-byte-header
// form of a Broadcom patch file; and an image of the maker's chip in its H4
// form, led by a record that gets no answer.
// (`data` is the second byte that each Write RAM writes.)
std::string bcm_patch(size_t writes, char data = '\x11')
{
    std::string bytes;
    for (size_t i = 0; i < writes; ++i) {
        const uint32_t address = 0x00200000u + 4u * static_cast<uint32_t>(i);
        bytes += std::string{'\x4C', '\xFC', '\x08', static_cast<char>(address), static_cast<char>(address >> 8),
                             static_cast<char>(address >> 16), static_cast<char>(address >> 24)};
        bytes += std::string{static_cast<char>(i), data, '\x22', '\x33'};
    }
    return bytes + std::string("\x4E\xFC\x04\xFF\xFF\xFF\xFF", 7);
}
std::string zax_image(size_t writes, bool led_by_an_unanswered_record, char data = '\x11')
{
    std::string bytes;
    if (led_by_an_unanswered_record)
        bytes += std::string("\x01\x83\xFF\x02\x00\x01", 6);
    for (size_t i = 0; i < writes; ++i) {
        const uint32_t address = 0x00200000u + 4u * static_cast<uint32_t>(i);
        bytes += std::string{'\x01', '\x4C', '\xFC', '\x08', static_cast<char>(address), static_cast<char>(address >> 8),
                             static_cast<char>(address >> 16), static_cast<char>(address >> 24)};
        bytes += std::string{static_cast<char>(i), data, '\x22', '\x33'};
    }
    return bytes + std::string("\x01\x4E\xFC\x04\x00\x00\x20\x00", 8);
}

// The kernel HCI driver goes while a read waits (its registry folder moved
// away) and is back once the first run has ended.
constexpr const char *driver_gone = R"((i=0
until grep -q 'kOrvexBTHciRead waits' "$D/transcript" || [ $i -gt 600 ]; do sleep 0.05; i=$((i+1)); done
mv run/strelkit/registry/OrvexBTHci "$D/hci"
until [ -e "$D/status1" ]; do sleep 0.05; done
mv "$D/hci" run/strelkit/registry/OrvexBTHci) >/dev/null 2>&1 &)";

// The firmware file FILE rewritten in place, at its size, with the bytes of
// FILE.new while the chip holds its answer to the first Write RAM (the row's
// hold fault): the reader has read the first record of the old file and
// reads the rest from the new one, which the clean run downloads whole.
std::string rewritten_during_the_hold(const std::string &file)
{
    return R"((i=0
until grep -q 'FAULT cmd:0xfc4c=hold' "$D/transcript" || [ $i -gt 600 ]; do sleep 0.05; i=$((i+1)); done
dd if=)" + file + ".new of=" + file + " conv=notrunc) >/dev/null 2>&1 &";
}

// On PCIe the file is read whole right after the chip is named, for which
// the tool waits on the Wi-Fi driver's chipset property: the property is
// away when each run starts, and back once the run says it waits for it. In
// the first run's wait FILE is rewritten in place, at its size, with the
// bytes of FILE.new, which the clean run downloads.
std::string rewritten_while_the_chip_is_named(const std::string &file)
{
    return R"(mv run/strelkit/properties/WifiChipset "$D/chipset"
(for n in 1 2; do
  i=0
  until grep -q "couldn't find wifiChipset" "$D/log$n" || [ $i -gt 600 ]; do sleep 0.05; i=$((i+1)); done
  [ $n = 2 ] || dd if=)" + file + ".new of=" + file + R"( conv=notrunc
  mv "$D/chipset" run/strelkit/properties/WifiChipset
done) >/dev/null 2>&1 &)";
}
constexpr const char *chipset_away_again = R"(mv run/strelkit/properties/WifiChipset "$D/chipset")";

// Built on first use: no table object is made before main.
const std::vector<exchange_case> &exchange_cases()
{
    const std::string uart_opened = uart_opened_text;
    // A name that takes two seconds at 1200 baud.
    const std::string long_name(240, 'N');
    const std::string long_name_used = "Using passed hostname: " + long_name + "\n";
    // zax -Q names where its data lies in memory: masked (see masked()).
    const std::string msf_lines = "MSF-VS2: type 7. file 0x?. size 4.\nMSF-VS2: Finished sending MSF type 7 file to device\n"
                                  "MSF-VS2: type 6. file 0x?. size 4.\nMSF-VS2: Finished sending MSF type 6 file to device\n";
    // The type 7 chunk failed: no "Finished" for it, the type 6 download goes on.
    const std::string msf_type_7_failed_record = "MSF-VS2: type 7: chunk 0 failed; the calibration may be incomplete";
    const std::string msf_type_7_failed = "MSF-VS2: type 7. file 0x?. size 4.\n" + msf_type_7_failed_record +
                                          "\nMSF-VS2: type 6. file 0x?. size 4.\n"
                                          "MSF-VS2: Finished sending MSF type 6 file to device\n";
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
    // Nine distinct commands whose writes the PCIe library calls short: the
    // chip got each whole and answers it; each answer is read before the
    // next command goes, so none is ever taken for another's. (The chip
    // knows none of the nine: it answers each with status 0x01.)
    std::string nine_lines = "device -D\n";
    std::string nine_errors, nine_answers;
    std::vector<std::string> nine_records;
    for (const char *opcode : {"0x0C23", "0x0C25", "0x0C38", "0x0C39", "0x0C58", "0x1005", "0x0C5A", "0x0C5B", "0x0C5C"}) {
        nine_lines += std::string("hci cmd ") + opcode + "\n";
        nine_errors += "hci returned -1\n";
        nine_answers += std::string("HCI Command Response: 0E 04 01 ") + (opcode + 4) + " " + std::string(opcode + 2, 2) +
                        " 01 \n";
        nine_records.push_back("PCIe write failed: ret 1, written 2, expected 3");
        nine_records.push_back(std::string("HCI command ") + opcode + " may have reached the chip, though its write failed");
        nine_records.push_back(std::string("HCI command ") + opcode + ": its late answer came and was dropped");
    }
    nine_records.push_back("EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x1 0xfc 0x12], waiting for [0xfc01] !");
    // 300 bytes: 42 Command Completes of HCI Reset with status 0x12, then zeros.
    std::string reset_refusals;
    for (int i = 0; i < 42; ++i)
        reset_refusals += "040E0401030C12";
    reset_refusals += "000000000000";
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
    // The noise is a record shorter than the event it names.
    {.name = "kernel_hci_reset_noise",
     .device = {"--profile", "orvexbt-zax", "--fault", "cmd:0x0c03=garbage*1"},
     .lines = "device -D\nhci reset\nhci reset",
     .out = "Issued HCI Reset\n",
     .err = "hci returned -1\n",
     .records = {"HCI command 0x0C03: a vendor event cut (8 of 159 bytes) came and was dropped", no_answer("0x0C03")},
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
     .records = {no_answer("0xFC4C"), "EVNT: Empty", "Command result code was hosed!", records_kept(2)},
     // The first record of the broken download stays among the chip's records
     // until a launch; the clean run's three follow it.
     .held = {"zax: image 1 launched: 4 records, 44 bytes\n"}},
    {.name = "kernel_hci_power_table_silent",
     .device = {"--product", "84", "--fault", "cmd:0xfd2d=silent@2*1"},
     .lines = "device -D\nzax -K",
     .err = "zax returned 255\n",
     .records = {no_answer("0xFD2D"), "EVNT: Empty", "zax_download_power_tables: Command result code was hosed!",
                 "Power tables download failed!!!", "HCI command 0xFD2D: its late answer did not come; the next one goes out"},
     .held = {"zax: power table: 10 records (0xfd2b x1 0xfd2d x6 0xfd2f x3)\n", "zax: country code 0x00\n"}},
    // The fixture program holds power tables for uart-zax's product.
    {.name = "uart_power_table_noise",
     .program = "strelkit-sequence-fixture",
     .device = {"--profile", "uart-zax", "--fault", "cmd:0xfd2d=garbage@2*1"},
     .lines = "device -D\nzax -K",
     .out = uart_opened,
     .err = "zax returned 255\n",
     .records = {no_answer("0xFD2D"), "EVNT: Empty", "zax_download_power_tables: Command result code was hosed!",
                 "Power tables download failed!!!", "HCI command 0xFD2D: its late answer did not come; the next one goes out"},
     .clean_out = uart_opened,
     .held = {"zax: power table: 10 records (0xfd2b x1 0xfd2d x6 0xfd2f x3)\n", "zax: country code 0x00\n"}},

    // After a deadline: an answer that comes late is dropped as the late answer
    // it is, never taken for the next command's; a stream cut in the middle of
    // an event is drained back in step before the next command.
    {.name = "late_answer_then_the_same_opcode_refused",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0xfc01=delay:11000*1", "--fault", "cmd:0xfc01=status:0x12*1"},
     .lines = "device -D\nbcm -a 11:22:33:44:55:66\nmsleep 1000\nbcm -a 11:22:33:44:55:77\nbcm -n after",
     .out = uart_opened,
     .err = "bcm returned -1\nbcm returned -1\nUsing passed hostname: after\n",
     .records = {no_answer("0xFC01"), "EVNT: Empty", "HCI command 0xFC01: its late answer came and was dropped",
                 "EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x1 0xfc 0x12], waiting for [0xfc01] !"},
     .seen = {"FAULT cmd:0xfc01=delay:11000*1", "BCM address 11:22:33:44:55:66", "FAULT cmd:0xfc01=status:0x12*1"},
     .clean_out = uart_opened,
     .clean_err = "Using passed hostname: after\n",
     .held = {"chip address: 11:22:33:44:55:77\n"},
     .held_first = {"chip address: 11:22:33:44:55:66\n", "chip name: after\n"}},
    {.name = "late_answer_then_other_setters",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0xfc27=delay:11000*1"},
     // The answer comes a second into the pause: the setters after it find it waiting.
     .lines = "device -D\nbcm -s 1,1,1,1,1,1,1,1,1,1,1,1\nmsleep 2000\nbcm -a 11:22:33:44:55:66\nbcm -n after\nbcm -p",
     .out = uart_opened,
     .err = "bcm returned -1\nUsing passed hostname: after\n",
     .records = {no_answer("0xFC27"), "EVNT: Empty", "HCI command 0xFC27: its late answer came and was dropped"},
     .clean_out = uart_opened,
     .clean_err = "Using passed hostname: after\n",
     .held_first = {"chip address: 11:22:33:44:55:66\n", "chip name: after\n", "bcm sco routing: 00 00 01 00 00\n"}},
    {.name = "late_answer_then_hci_reset",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0xfc01=delay:11000*1"},
     .lines = "device -D\nbcm -a 11:22:33:44:55:66\nhci reset\nmsleep 1000\nbcm -n after\nbcm -a 11:22:33:44:55:77",
     .out = uart_opened + "Issued HCI Reset\n",
     .err = "bcm returned -1\nUsing passed hostname: after\n",
     .records = {no_answer("0xFC01"), "EVNT: Empty", "HCI Reset answered: no late answer of another command is owed any more"},
     .clean_out = uart_opened + "Issued HCI Reset\n",
     .clean_err = "Using passed hostname: after\n",
     // The reset dropped the late command: the chip never took the first address.
     .held_first = {"chip address: 11:22:33:44:55:77\n", "chip name: after\n"}},
    // One command in flight: nothing goes out while the chip owes an answer.
    // Record 5 of the first patch is answered 14 s late, after its wait;
    // the second download goes out only once that answer came, so the late
    // record lands in the first download, and the chip runs the second.
    {.name = "record_late_then_another_download_on_an_overtaking_chip",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0xfc4c=delay:14000@5*1"},
     // The pause lets a launched patch start before the next download.
     .lines = "device -D\nbcm -w A.hcd\nmsleep 200\nbcm -w B.hcd\nmsleep 1000",
     .out = uart_opened,
     .err = "bcm returned -1\n",
     .records = {no_answer("0xFC4C"), "EVNT: Empty", "Command result code was hosed!",
                 "HCI command 0xFC4C: its late answer came and was dropped"},
     .seen = {"FAULT cmd:0xfc4c=delay:14000@5*1", "C>H 04 0e 04 01 4c fc 00", "H>C 01 2e fc 00"},
     .clean_out = uart_opened,
     .held = {"bcm firmware: patch, 3 records, 8 bytes, crc32 "},
     .held_first = {"bcm firmware: patch, 3 records, 8 bytes, crc32 "},
     .files = {{"A.hcd", bcm_patch(39)}, {"B.hcd", bcm_patch(2)}}},
    {.name = "record_late_then_another_download_on_the_kernel_hci",
     .device = {"--profile", "orvexbt-zax", "--fault", "cmd:0xfc4c=delay:14000@2*1"},
     .lines = "device -D\nzax -w A.hcd\nzax -w B.hcd\nmsleep 1000",
     .err = "zax returned -1\n",
     .records = {no_answer("0xFC4C"), "EVNT: Empty", "Command result code was hosed!", records_kept(2),
                 "HCI command 0xFC4C: its late answer came and was dropped"},
     .seen = {"FAULT cmd:0xfc4c=delay:14000@2*1", "C>H 04 0e 04 01 4c fc 00", "H>C 01 83 ff 02 00 01"},
     .files = {{"A.hcd", zax_image(39, false)}, {"B.hcd", zax_image(2, true)}}},
    {.name = "record_late_then_another_download_on_an_in_order_chip",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0xfc4c=hold:14000@5*1"},
     .lines = "device -D\nbcm -w A.hcd\nmsleep 200\nbcm -w B.hcd\nmsleep 1000",
     .out = uart_opened,
     .err = "bcm returned -1\n",
     .records = {no_answer("0xFC4C"), "EVNT: Empty", "Command result code was hosed!",
                 "HCI command 0xFC4C: its late answer came and was dropped"},
     .seen = {"FAULT cmd:0xfc4c=hold:14000@5*1", "C>H 04 0e 04 01 4c fc 00", "H>C 01 2e fc 00"},
     .clean_out = uart_opened,
     .held = {"bcm firmware: patch, 3 records, 8 bytes, crc32 "},
     .held_first = {"bcm firmware: patch, 3 records, 8 bytes, crc32 "},
     .files = {{"A.hcd", bcm_patch(39)}, {"B.hcd", bcm_patch(2)}}},
    {.name = "record_late_then_another_download_on_the_kernel_hci_in_order",
     .device = {"--profile", "orvexbt-zax", "--fault", "cmd:0xfc4c=hold:14000@2*1"},
     .lines = "device -D\nzax -w A.hcd\nzax -w B.hcd\nmsleep 1000",
     .err = "zax returned -1\n",
     .records = {no_answer("0xFC4C"), "EVNT: Empty", "Command result code was hosed!", records_kept(2),
                 "HCI command 0xFC4C: its late answer came and was dropped"},
     .seen = {"FAULT cmd:0xfc4c=hold:14000@2*1", "C>H 04 0e 04 01 4c fc 00", "H>C 01 83 ff 02 00 01"},
     .files = {{"A.hcd", zax_image(39, false)}, {"B.hcd", zax_image(2, true)}}},
    // An answer given up on is still dropped when it comes, 30 s late.
    {.name = "answer_given_up_on_comes_30_s_late",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0xfc01=delay:30000*1"},
     .lines = "device -D\nbcm -a 11:22:33:44:55:66\nmsleep 14000\nbcm -n first\nmsleep 10000\n"
              "bcm -s 1,1,1,1,1,1,1,1,1,1,1,1",
     .out = uart_opened,
     .err = "bcm returned -1\nUsing passed hostname: first\n",
     .records = {no_answer("0xFC01"), "EVNT: Empty", "HCI command 0xFC01: its late answer came and was dropped"},
     .seen = {"FAULT cmd:0xfc01=delay:30000*1", "CHIP name \"first\"", "BCM address 11:22:33:44:55:66",
              "BCM sleep mode"},
     .clean_out = uart_opened,
     .clean_err = "Using passed hostname: first\n",
     .held_first = {"chip address: 11:22:33:44:55:66\n", "chip name: first\n", "bcm sleep mode: 01 01 01 01"}},
    // A chip that takes nothing for 25 s in the middle of a download: the
    // next download waits for the record's answer once, gives up, and the
    // answer, when it comes, is dropped before the download's own. The last
    // pause lets the launched patch start before the clean run's first command.
    {.name = "record_held_25_s_then_another_download",
     .device = {"--product", "1", "--fault", "cmd:0xfc4c=hold:25000@3*1"},
     .lines = "device -D\nbcm -W\nmsleep 100\nbcm -W\nmsleep 200",
     .out = uart_opened,
     .err = "bcm returned -1\n",
     .records = {no_answer("0xFC4C"), "EVNT: Empty", "Command result code was hosed!",
                 "HCI command 0xFC4C: its late answer did not come; the next one goes out",
                 "HCI command 0xFC4C: its late answer came and was dropped"},
     .seen = {"FAULT cmd:0xfc4c=hold:25000@3*1", "HOLD answer to 0xfc4c sent", "C>H 04 0e 04 01 2e fc 00"},
     .clean_out = uart_opened,
     .held_first = {", launched at "}},
    // A chip that answers nothing costs each command its own deadline: the
    // wait for its owed answer gives up once, and the commands after it go.
    {.name = "silent_chip_every_command_waits_once",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0xfc01=silent*3"},
     .lines = "device -D\nbcm -a 11:22:33:44:55:01\nbcm -a 11:22:33:44:55:02\nbcm -a 11:22:33:44:55:03",
     .out = uart_opened,
     .err = "bcm returned -1\nbcm returned -1\nbcm returned -1\n",
     .records = {no_answer("0xFC01"), "EVNT: Empty",
                 "HCI command 0xFC01: its late answer did not come; the next one goes out", no_answer("0xFC01"),
                 "EVNT: Empty", no_answer("0xFC01"), "EVNT: Empty"},
     .clean_out = uart_opened,
     .held = {"chip address: 11:22:33:44:55:03\n"}},
    // A power cycle drops what the chip held: its answer is owed no more.
    {.name = "owed_answer_then_a_power_cycle",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0xfc01=delay:14000*1"},
     .lines = "device -D\nbcm -a 11:22:33:44:55:66\npower off\npower on\ndevice -D\nbcm -a 11:22:33:44:55:77",
     .out = uart_opened + uart_opened,
     .err = "bcm returned -1\n",
     .records = {no_answer("0xFC01"), "EVNT: Empty", "bluetooth power off: no late answer is owed any more"},
     .clean_out = uart_opened + uart_opened,
     .held_first = {"chip address: 11:22:33:44:55:77\n"}},
    // Autobaud and the raw bytes of bcm -l go through the exchange too: a
    // line that takes nothing ends each write at its deadline.
    {.name = "autobaud_on_a_line_held_off",
     .device = {"--profile", "uart-bcm", "--fault", "uart:stall=15000*1"},
     .lines = "device -D\nhci reset\nautobaud",
     // The first attempt ends when its first byte has not gone by the
     // deadline; the second finds the line taking bytes again.
     .out = uart_opened + "Issued HCI Reset\nstrelkit_command_autobaud\n"
            "strelkit_command_autobaud : reset ON\nstrelkit_command_autobaud : reset OFF\n"
            "strelkit_command_autobaud : flush\n"
            "strelkit_command_autobaud : reset ON\nstrelkit_command_autobaud : reset OFF\n"
            "strelkit_command_autobaud : flush\nstrelkit_command_autobaud : sleep again\n"
            "strelkit_command_autobaud : HCI reset !\nautobaud complete!\n",
     .records = {"Error writing 1 bytes 0 / 1 to device: Connection timed out"},
     .seen = {"FAULT uart:stall=15000*1", "UART host bytes held off for 15000 ms", "UART host bytes taken again",
              "AUTOBAUD sync pattern at 115200", "H>C 01 03 0c 00"},
     .clean_out = uart_opened + "Issued HCI Reset\nstrelkit_command_autobaud\n"
                  "strelkit_command_autobaud : reset ON\nstrelkit_command_autobaud : reset OFF\n"
                  "strelkit_command_autobaud : flush\nstrelkit_command_autobaud : sleep again\n"
                  "strelkit_command_autobaud : HCI reset !\nautobaud complete!\n"},
    {.name = "raw_bytes_on_a_line_held_off",
     .device = {"--profile", "uart-bcm", "--fault", "uart:stall=14000*1"},
     .lines = "device -D\nhci reset\nbcm -l\nhci reset",
     .out = uart_opened + "Issued HCI Reset\nIssued HCI Reset\n",
     .records = {"Error writing 1 bytes 0 / 5 to device: Connection timed out"},
     .seen = {"FAULT uart:stall=14000*1", "UART host bytes held off for 14000 ms", "UART host bytes taken again",
              "H>C 01 03 0c 00"},
     .clean_out = uart_opened + "Issued HCI Reset\nIssued HCI Reset\n"},
    // The deadline cuts a packet that is not the answer: the answer is still
    // owed, and dropped when it comes; the record names what was cut.
    {.name = "acl_packet_cut_then_the_owed_answer",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0xfc01=inject:7000:0201204000AABBCCDDEEFF00112233*1",
                "--fault", "cmd:0xfc01=delay:14000*1"},
     .lines = "device -D\nbcm -a 11:22:33:44:55:66\nbcm -n after",
     .out = uart_opened,
     .err = "ACL/SCO DATA?!?!? What do you think I am? A Bluetooth stack?\nbcm returned -1\nUsing passed hostname: after\n",
     .records = {"HCI command 0xFC01: no answer within 10000 ms; an ACL packet cut at the deadline (15 of 69 bytes)",
                 "EVNT: Empty", "UART: nothing more of the ACL packet cut at the deadline came; the stream is in step again",
                 "HCI command 0xFC01: its late answer came and was dropped"},
     .seen = {"INJECT 15 bytes", "BCM address 11:22:33:44:55:66", "CHIP name \"after\""},
     .clean_out = uart_opened,
     .clean_err = "Using passed hostname: after\n",
     .held_first = {"chip address: 11:22:33:44:55:66\n", "chip name: after\n"}},
    {.name = "vendor_event_cut_then_the_owed_answer",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0xfc01=inject:7000:04FF0FF0000311223344*1", "--fault",
                "cmd:0xfc01=delay:14000*1"},
     .lines = "device -D\nbcm -a 11:22:33:44:55:66\nbcm -n after",
     .out = uart_opened,
     .err = "bcm returned -1\nUsing passed hostname: after\n",
     .records = {"HCI command 0xFC01: no answer within 10000 ms; a vendor event cut at the deadline (10 of 18 bytes)",
                 "EVNT: Empty", "UART: nothing more of the event cut at the deadline came; the stream is in step again",
                 "HCI command 0xFC01: its late answer came and was dropped"},
     .seen = {"INJECT 10 bytes", "BCM address 11:22:33:44:55:66", "CHIP name \"after\""},
     .clean_out = uart_opened,
     .clean_err = "Using passed hostname: after\n",
     .held_first = {"chip address: 11:22:33:44:55:66\n", "chip name: after\n"}},
    // A vendor event of another sub-event is no late report: the next command
    // goes only once the report itself came.
    {.name = "another_vendor_event_while_a_report_is_owed",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0xfc00=delay:14000*1", "--fault",
                "cmd:0xfc00=inject:12000:04FF02AABB*1"},
     .lines = "device -D\nbcm -e\nhci info\nbcm -e",
     .out = uart_opened + version_block + "Bluetooth Address:             02:a5:17:c3:55:01\n",
     .err = "bcm returned -1\n",
     .records = {no_answer("0xFC00"), "HCI command 0xFC00: the old command's late Command Status came and was dropped",
                 "HCI command 0xFC00: its late answer came and was dropped"},
     .seen = {"FAULT cmd:0xfc00=delay:14000*1", "INJECT 5 bytes beside 0xfc00's answer", "C>H 04 ff 0f f0 00 03",
              "H>C 01 01 10 00"},
     .clean_out = uart_opened + version_block + "Bluetooth Address:             02:a5:17:c3:55:01\n"},
    {.name = "slow_uart_event_cut_at_the_deadline",
     .device = {"--profile", "uart-zax", "--fault", "cmd:0x0c14=delay:8800*1"},
     .lines = "device -D\nzax -b 1200\nzax -n " + long_name + "\n"
              "hci localName\nhci cmd 0x1001\nhci cmd 0x1001\nzax -b 115200",
     .out = uart_opened,
     .err = long_name_used + "hci returned -1\nHCI Command Response: 0E 0C 01 01 10 00 06 0A 00 06 0D 00 10 01 \n"
            "HCI Command Response: 0E 0C 01 01 10 00 06 0A 00 06 0D 00 10 01 \n",
     // What was left of the name is drained; the next answers are the chip's own.
     .records = {"HCI command 0x0C14: answer cut at the deadline (10000 ms)",
                 "UART: N bytes of the event cut at the deadline dropped; the stream is in step again"},
     .seen = {"SPEED chip 1200", "FAULT cmd:0x0c14=delay:8800*1", "SPEED chip 115200 (command)"},
     .clean_out = uart_opened + "Local Name: " + long_name + "\n",
     .clean_err = long_name_used + "HCI Command Response: 0E 0C 01 01 10 00 06 0A 00 06 0D 00 10 01 \n"
                  "HCI Command Response: 0E 0C 01 01 10 00 06 0A 00 06 0D 00 10 01 \n",
     // zax -b 115200 was taken, and reported so.
     .held_first = {"chip name: " + long_name + "\n", "UART 115200\nuart: chip at 115200"},
     .paced = true},
    // A sweep's deadline grows with the samples it asks for.
    {.name = "long_sweep_answered_after_12_s",
     .device = {"--product", "1", "--fault", "cmd:0xfcff=delay:12000*1"},
     .lines = "device -D\nbcm -W\nmsleep 100\nbcm -R 20000",
     .out = uart_opened,
     .err = "RSSI Sweep Results:\n# Iteration: 20000\nStart Frequency: 0 MHz \nStop Frequency: 0 MHz \nGain: 0\n"
            "0 MHz: -40 dBm \n\n",
     .seen = {"FAULT cmd:0xfcff=delay:12000*1", "rssi sweep 0-0 MHz, 20000 iterations: 1 values"},
     .clean_out = uart_opened,
     .clean_err = "RSSI Sweep Results:\n# Iteration: 20000\nStart Frequency: 0 MHz \nStop Frequency: 0 MHz \nGain: 0\n"
                  "0 MHz: -40 dBm \n\n",
     .held_first = {"bcm firmware: ", ", launched"}},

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
     .err = msf_type_7_failed,
     .records = {"HCI command 0xFD19 was not sent", "MSF chunk 0 was not sent", msf_type_7_failed_record},
     .clean_err = msf_lines,
     .held = {"zax: calibration type 6: 4 bytes in 1 chunks\n", "zax: calibration type 7: 4 bytes in 1 chunks\n"}},
    // A chunk the chip refused by its reason is no good chunk: the download
    // of its type does not say it finished.
    {.name = "kernel_hci_calibration_chunk_refused_then_zax_q",
     .device = {"--product", "84", "--fault", "cmd:0xfd19=reason:1*1"},
     .lines = "device -D\nzax -Q",
     .err = msf_type_7_failed,
     .records = {"MSF-VS2 type 7 Error in Cal data. reason 1", msf_type_7_failed_record},
     .seen = {"FAULT cmd:0xfd19=reason:1*1", "ZAX calibration type 6: 4 bytes in 1 chunks"},
     .clean_err = msf_lines,
     .held = {"zax: calibration type 6: 4 bytes in 1 chunks\n", "zax: calibration type 7: 4 bytes in 1 chunks\n"},
     .held_first = {"zax: calibration type 6: 4 bytes in 1 chunks\n"}},
    // bcm -Q says which chunks of each set failed, and still gives 0.
    {.name = "extended_calibration_chunk_refused_then_bcm_q",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0xfd97=status:0x12*1"},
     .lines = "device -D\nbcm -Q",
     .out = uart_opened,
     .err = "Extended calibration: chunk 0 failed; the calibration may be incomplete\n",
     .records = {"Extended calibration: chunk 0 failed; the calibration may be incomplete"},
     .seen = {"H>C 01 97 fd e9 03 00 00 31 32 33 34", "FAULT cmd:0xfd97=status:0x12*1", "C>H 04 0e 04 01 97 fd 12"},
     .clean_out = uart_opened,
     .held = {"bcm quinta calibration: 230 bytes, crc32 "},
     .files = {{"run/strelkit/device-tree/bluetooth/bluetooth-quinta-calibration", "1234"}}},
    {.name = "tx_calibration_piece_unanswered_then_bcm_q",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0xfd18=silent@2*1"},
     .lines = "device -D\nbcm -Q",
     .out = uart_opened,
     .err = "TX calibration: chunk 1 failed; the calibration may be incomplete\n",
     .records = {no_answer("0xFD18"), "HCI command 0xFD18: its late answer did not come; the next one goes out",
                 "TX calibration: chunk 1 failed; the calibration may be incomplete"},
     .seen = {"FAULT cmd:0xfd18=silent@2*1", "BCM tx calibration 300 bytes"},
     .clean_out = uart_opened,
     .held = {"bcm tx calibration: 320 bytes, crc32 ", "bcm rx calibration: 206 bytes, crc32 "},
     .held_first = {"bcm tx calibration: 300 bytes, crc32 ", "bcm rx calibration: 206 bytes, crc32 "},
     .files = {{"run/strelkit/device-tree/bluetooth/bluetooth-tx-calibration", std::string(320, 'T')},
               {"run/strelkit/device-tree/bluetooth/bluetooth-rx-calibration", std::string(206, 'R')}}},

    // A stalled write or driver: each step ends at its deadline, an answer that may still come is owed.
    {.name = "uart_write_stalled_then_a_setter",
     .device = {"--profile", "uart-bcm", "--fault", "uart:stall=11000*1"},
     .lines = "device -D\nhci reset\nhci reset\nbcm -a 01:02:03:04:05:06",
     .out = uart_opened + "Issued HCI Reset\n",
     .err = "hci returned -1\n",
     .records = {"Error writing bytes : (-1/3), errno is 110", "HCI command 0x0C03 was not sent"},
     .seen = {"FAULT uart:stall=11000*1", "UART host bytes held off for 11000 ms", "UART host bytes taken again",
              "H>C 01 01 fc 06 06 05 04 03 02 01"},
     .clean_out = uart_opened + "Issued HCI Reset\nIssued HCI Reset\n",
     .held = {"chip address: 01:02:03:04:05:06\n"}},
    {.name = "kernel_hci_write_stalled_then_the_same_setter",
     .device = {"--profile", "orvexbt-zax", "--fault", "method:OrvexBTHci:2=stall:11000*1"},
     .lines = "device -D\nzax -a 01:02:03:04:05:06\nzax -a 06:05:04:03:02:01",
     .err = "zax returned -1\n",
     .records = {"HCI command 0xFC06 may have reached the chip, though its write failed", "Unable to send BDADDR: -1",
                 "HCI command 0xFC06: its late answer came and was dropped"},
     .logged = {"orvexbt_hci_write: method kOrvexBTHciWrite returned 0xE00002D6 (UC_STATUS_TIMEOUT)",
                "orvexbt_hci_write: connection to OrvexBTHci closed after the time-out",
                "orvexbt_hci_write: OrvexBTHci opened afresh after the time-out"},
     .seen = {"FAULT method:OrvexBTHci:2=stall:11000*1", "OrvexBTHci reply stalls 11000 ms after its header",
              "OrvexBTHci method 0 kOrvexBTHciOpen status 0x00000000", "H>C 01 06 fc 06 01 02 03 04 05 06",
              "C>H 04 0e 04 01 06 fc 00", "H>C 01 06 fc 06 06 05 04 03 02 01"},
     .held = {"chip address: 06:05:04:03:02:01\n"}},
    // The chunk's write timed out in the driver, which had it: the chip
    // takes it, and its answer is dropped as owed.
    {.name = "kernel_hci_write_stalled_then_zax_q",
     .device = {"--product", "84", "--fault", "method:OrvexBTHci:2=stall:11000*1"},
     .lines = "device -D\nzax -Q",
     .err = msf_type_7_failed,
     .records = {"HCI command 0xFD19 may have reached the chip, though its write failed",
                 "MSF chunk 0 may have reached the chip; its answer is owed", msf_type_7_failed_record,
                 "HCI command 0xFD19: its late answer came and was dropped"},
     .seen = {"FAULT method:OrvexBTHci:2=stall:11000*1", "ZAX calibration type 7: 4 bytes in 1 chunks",
              "ZAX calibration type 6: 4 bytes in 1 chunks"},
     .clean_err = msf_lines,
     .held_first = {"zax: calibration type 6: 4 bytes in 1 chunks\n", "zax: calibration type 7: 4 bytes in 1 chunks\n"}},
    {.name = "pcie_write_stalled_then_the_same_setter",
     .device = {"--profile", "pcie-bcm", "--fault", "pcie:running=1", "--fault", "pcie:stall=11000*1"},
     .lines = "device -D\nbcm -a 01:02:03:04:05:06\nbcm -a 06:05:04:03:02:01",
     .err = "bcm returned -1\n",
     .records = {"PCIe write of 9 bytes: no reply by the deadline",
                 "HCI command 0xFC01 may have reached the chip, though its write failed", "unable to send BDADDR: -1",
                 "HCI command 0xFC01: its late answer came and was dropped"},
     .seen = {"FAULT pcie:stall=11000*1", "PCIE stalled command reply sent", "H>C 01 01 fc 06 06 05 04 03 02 01",
              "C>H 04 0e 04 01 01 fc 00", "H>C 01 01 fc 06 01 02 03 04 05 06"},
     .held = {"chip address: 06:05:04:03:02:01\n"}},
    {.name = "kernel_hci_driver_gone_while_a_reset_waits",
     .device = {"--profile", "orvexbt-zax", "--fault", "cmd:0x0c03=silent*1"},
     .setup = driver_gone,
     .lines = "device -D\nhci reset\nhci reset",
     .err = "hci returned -1\nDevice not open yet, use 'device' to open it.\n",
     .records = {no_answer("0x0C03"), "OrvexBTHci could not be opened again after the time-out: the device is closed"},
     .logged = {"orvexbt_hci_read: connection to OrvexBTHci closed after the time-out",
                "orvexbt_hci_connect: OrvexBTHci service did not appear by the deadline"},
     .clean_out = "Issued HCI Reset\nIssued HCI Reset\n"},
    {.name = "kernel_hci_late_answer_lands_in_the_reopened_session",
     .device = {"--profile", "orvexbt-zax", "--fault", "cmd:0xfc06=delay:11000*1"},
     .lines = "device -D\nzax -a 01:02:03:04:05:06\nzax -a 06:05:04:03:02:01",
     .err = "zax returned -1\n",
     .records = {no_answer("0xFC06"), "EVNT: Empty", "HCI command 0xFC06: its late answer came and was dropped"},
     .logged = {"orvexbt_hci_read: connection to OrvexBTHci closed after the time-out",
                "orvexbt_hci_read: OrvexBTHci opened afresh after the time-out"},
     .seen = {"FAULT cmd:0xfc06=delay:11000*1", "OrvexBTHci method 0 kOrvexBTHciOpen status 0x00000000",
              "C>H 04 0e 04 01 06 fc 00", "H>C 01 06 fc 06 06 05 04 03 02 01"},
     .held = {"chip address: 06:05:04:03:02:01\n"}},
    // The chip got the short write whole and answers it; it refuses the next address.
    {.name = "pcie_short_write_then_setters",
     .device = {"--profile", "pcie-bcm", "--fault", "pcie:running=1", "--fault", "pcie:short=1*1", "--fault",
                "cmd:0xfc01=status:0x12@2*1"},
     .lines = "device -D\nbcm -a 01:02:03:04:05:06\nbcm -a 06:05:04:03:02:01\nbcm -n strelkit",
     .err = "bcm returned -1\nbcm returned -1\nUsing passed hostname: strelkit\n",
     .records = {"PCIe write failed: ret 1, written 8, expected 9",
                 "HCI command 0xFC01 may have reached the chip, though its write failed", "unable to send BDADDR: -1",
                 "HCI command 0xFC01: its late answer came and was dropped",
                 "EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x1 0xfc 0x12], waiting for [0xfc01] !"},
     .seen = {"FAULT pcie:short=1*1", "BCM address 01:02:03:04:05:06", "FAULT cmd:0xfc01=status:0x12@2*1",
              "CHIP name \"strelkit\""},
     .clean_err = "Using passed hostname: strelkit\n",
     .held = {"chip address: 06:05:04:03:02:01\n", "chip name: strelkit\n"}},

    {.name = "more_failed_writes_than_answers_could_be_forgotten",
     .device = {"--profile", "pcie-bcm", "--fault", "pcie:running=1", "--fault", "pcie:short=1*9", "--fault",
                "cmd:0xfc01=status:0x12*1"},
     .lines = nine_lines + "bcm -a 01:02:03:04:05:06",
     .err = nine_errors + "bcm returned -1\n",
     .records = nine_records,
     .clean_err = nine_answers,
     .held = {"chip address: 01:02:03:04:05:06\n"}},

    // Each PCIe reply is matched to its own write: one that never comes, or
    // comes after its write gave up, spoils no later write.
    {.name = "pcie_lost_reply_then_setters",
     .device = {"--profile", "pcie-bcm", "--fault", "pcie:running=1", "--fault", "pcie:lost=1*1"},
     .lines = "device -D\nbcm -a 01:02:03:04:05:06\nbcm -n strelkit\nbcm -a 06:05:04:03:02:01",
     .err = "bcm returned -1\nUsing passed hostname: strelkit\n",
     .records = {"PCIe write of 9 bytes: no reply by the deadline",
                 "HCI command 0xFC01 may have reached the chip, though its write failed", "unable to send BDADDR: -1",
                 "HCI command 0xFC01: its late answer came and was dropped"},
     .seen = {"FAULT pcie:lost=1*1", "H>C 01 01 fc 06 06 05 04 03 02 01", "CHIP name \"strelkit\"",
              "H>C 01 01 fc 06 01 02 03 04 05 06"},
     .clean_err = "Using passed hostname: strelkit\n",
     .held = {"chip address: 06:05:04:03:02:01\n", "chip name: strelkit\n"}},
    {.name = "pcie_reply_after_its_write_gave_up",
     .device = {"--profile", "pcie-bcm", "--fault", "pcie:running=1", "--fault", "pcie:late=14000*1"},
     .lines = "device -D\nbcm -a 01:02:03:04:05:06\nmsleep 7000\nbcm -n strelkit\nbcm -a 06:05:04:03:02:01",
     .err = "bcm returned -1\nUsing passed hostname: strelkit\n",
     .records = {"PCIe write of 9 bytes: no reply by the deadline",
                 "HCI command 0xFC01 may have reached the chip, though its write failed", "unable to send BDADDR: -1",
                 "HCI command 0xFC01: its late answer came and was dropped"},
     .seen = {"FAULT pcie:late=14000*1", "H>C 01 01 fc 06 06 05 04 03 02 01", "CHIP name \"strelkit\""},
     .clean_err = "Using passed hostname: strelkit\n",
     .held_first = {"chip address: 06:05:04:03:02:01\n", "chip name: strelkit\n"}},
    // An endpoint that stops reading ends the image's send at its bound, which
    // grows with the image.
    {.name = "pcie_frozen_endpoint_during_an_image",
     .device = {"--profile", "pcie-bcm", "--fault", "pcie:freeze=60000*1"},
     .lines = "device -D\nbcm -w big.bin",
     .err = "bcm returned -1\n",
     .records = {"PCIe sendImage failed"},
     .seen = {"FAULT pcie:freeze=60000*1", "reads nothing for 60000 ms"},
     .files = {{"big.bin", std::string(8u << 20, '\x5A')}}},
    // An endpoint that pauses 5 s and then takes the image is within that
    // bound, for the send of a big image and for the reply to a small one.
    // The reset first stops the firmware that the run before started.
    {.name = "pcie_endpoint_paused_5_s_during_a_big_image",
     .device = {"--profile", "pcie-bcm", "--fault", "pcie:freeze=5000*1"},
     .lines = "power off\ndevice -D\nbcm -w big.bin",
     .seen = {"FAULT pcie:freeze=5000*1", "reads nothing for 5000 ms", "PCIE image of 8388608 bytes taken: firmware runs"},
     .held = {"pcie: firmware runs, 2 images taken\n"},
     .held_first = {"pcie: firmware runs, 1 images taken\n"},
     .files = {{"big.bin", std::string(8u << 20, '\x5A')}}},
    {.name = "pcie_endpoint_paused_5_s_during_the_catalogue_image",
     .device = {"--product", "17", "--fault", "pcie:freeze=5000*1"},
     .lines = "power off\ndevice -D\nbcm -W",
     .seen = {"FAULT pcie:freeze=5000*1", "reads nothing for 5000 ms", "PCIE image of ", " bytes taken: firmware runs"},
     .held = {"pcie: firmware runs, 2 images taken\n"},
     .held_first = {"pcie: firmware runs, 1 images taken\n"}},

    // A firmware file over the PCIe image bound is refused by its size, before
    // any of it is read or sent (the sparse 2 GiB file takes no room). The
    // file stays for both runs: each refuses it alike.
    {.name = "pcie_image_file_over_the_bound",
     .device = {"--product", "17"},
     .setup = "truncate -s 2G big.bin",
     .lines = "device -D\nbcm -w big.bin",
     .err = "bcm returned -1\n",
     .logged = {"Firmware file big.bin is 2147483648 bytes, more than the 67108864 bytes of a PCIe image: not loaded"},
     .clean_err = "bcm returned -1\n",
     .held = {"pcie: boot ROM, 0 images taken"}},

    // A kernel HCI open that fails says so, as the other transports do; the
    // command's result stays 0.
    {.name = "kernel_hci_connection_refused_then_hci_reset",
     .device = {"--profile", "orvexbt-zax", "--fault", "connect:OrvexBTHci=0xE00002E2*1"},
     .lines = "device -D\nhci reset",
     .err = "Unable to open device.\nDevice not open yet, use 'device' to open it.\n",
     .logged = {"orvexbt_hci_open: orvexbt_hci_connect returned 0xE00002E2"},
     .clean_out = "Issued HCI Reset\n"},
    {.name = "kernel_hci_open_fails_then_hci_reset",
     .device = {"--profile", "orvexbt-zax", "--fault", "method:OrvexBTHci:0=0xE00002D7*1"},
     .lines = "device -D\nhci reset",
     .err = "Unable to open device.\nDevice not open yet, use 'device' to open it.\n",
     .logged = {"orvexbt_hci_open: method kOrvexBTHciOpen returned 0xE00002D7 (UC_STATUS_OFFLINE)"},
     .clean_out = "Issued HCI Reset\n"},
    // A firmware file rewritten in place at its size while it is read is
    // not launched: the chip holds records of both files, none run, until
    // the clean run downloads the new file whole.
    {.name = "uart_bcm_w_file_rewritten_in_place",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0xfc4c=hold:5000*1"},
     .setup = rewritten_during_the_hold("patch.hcd"),
     .lines = "device -D\nbcm -w patch.hcd",
     .out = uart_opened,
     .err = "bcm returned -1\n",
     .records = {"Firmware file patch.hcd kept its 29 bytes but not its change times: it changed while it was read"},
     .seen = {"FAULT cmd:0xfc4c=hold:5000*1", "H>C 01 4c fc 08 04 00 20 00 01 22 22 33"},
     .clean_out = uart_opened,
     .held = {"bcm firmware: patch, 3 records, 8 bytes, crc32 " + crc32_hex(bcm_patch(2, '\x22')) + ", launched"},
     .held_first = {"bcm firmware: loading, 2 records, 8 bytes, crc32 " +
                    crc32_hex(bcm_patch(2).substr(0, 11) + bcm_patch(2, '\x22').substr(11, 11)) + "\n"},
     .files = {{"patch.hcd", bcm_patch(2)}, {"patch.hcd.new", bcm_patch(2, '\x22')}}},
    // The records the chip took stay in it, not launched, and the record
    // says so; the power cycle before each download leaves the clean run's
    // image alone.
    {.name = "kernel_hci_zax_w_file_rewritten_in_place",
     .device = {"--profile", "orvexbt-zax", "--fault", "cmd:0xfc4c=hold:5000*1"},
     .setup = rewritten_during_the_hold("image.hcd"),
     .lines = "device -D\npower off\npower on\nzax -w image.hcd",
     .err = "zax returned -1\n",
     .records = {"Firmware file image.hcd kept its 32 bytes but not its change times: it changed while it was read",
                 records_kept(2)},
     .seen = {"FAULT cmd:0xfc4c=hold:5000*1", "H>C 01 4c fc 08 04 00 20 00 01 22 22 33"},
     .held = {"zax: image 1 launched: 3 records, 32 bytes\n"},
     .held_first = {"zax: image records not launched: 2, 24 bytes\n"},
     .files = {{"image.hcd", zax_image(2, false)}, {"image.hcd.new", zax_image(2, false, '\x22')}}},
    // On PCIe the whole file is read, then found changed: nothing is sent.
    {.name = "pcie_bcm_w_file_rewritten_in_place",
     .device = {"--profile", "pcie-bcm"},
     .setup = rewritten_while_the_chip_is_named("fw.bin"),
     .lines = "device -D\nbcm -w fw.bin",
     .err = "bcm returned -1\n",
     .records = {"Firmware file fw.bin kept its 29 bytes but not its change times: it changed while it was read"},
     .held = {"pcie: firmware runs, 1 images taken\n",
              "pcie last image: 29 bytes, crc32 " + crc32_hex(bcm_patch(2, '\x22')) + "\n"},
     .held_first = {"pcie: boot ROM, 0 images taken\n"},
     .files = {{"fw.bin", bcm_patch(2)}, {"fw.bin.new", bcm_patch(2, '\x22')}},
     .between = chipset_away_again},

    // A raw dump whose packet stops after its first byte, or after its
    // header, ends at the deadline and says so.
    {.name = "dump_cut_after_its_first_byte",
     .device = {"--profile", "uart-zax", "--fault", "cmd:0x0c03=inject:500:02*1"},
     .lines = "device -D\nhci reset\nzax -c",
     .out = uart_opened + "Issued HCI Reset\n",
     .err = "ACL data: the packet was cut at the deadline: 0 of 4 header bytes came within 10000 ms\nzax returned 1\n",
     .records = {"ACL data: the packet was cut at the deadline: 0 of 4 header bytes came within 10000 ms"},
     .seen = {"INJECT 1 bytes beside 0x0c03's answer"},
     .clean_out = uart_opened + "Issued HCI Reset\n",
     .clean_err = "No ACL data: nothing came within 10000 ms\n"},
    {.name = "dump_cut_after_its_header",
     .device = {"--profile", "uart-zax", "--fault", "cmd:0x0c03=inject:500:0201200A00*1"},
     .lines = "device -D\nhci reset\nzax -c",
     .out = uart_opened + "Issued HCI Reset\n",
     .err = "ACL data header 4 bytes=0x1, 0x20, 0xa, 0x0\nACL data length=10\n"
            "ACL data: the packet was cut at the deadline: 0 of 10 data bytes came within 10000 ms\nzax returned 1\n",
     .records = {"ACL data: the packet was cut at the deadline: 0 of 10 data bytes came within 10000 ms"},
     .seen = {"INJECT 5 bytes beside 0x0c03's answer"},
     .clean_out = uart_opened + "Issued HCI Reset\n",
     .clean_err = "No ACL data: nothing came within 10000 ms\n"},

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

    // Every answer read as it came. What the host holds goes with the chip's
    // state: an answer that came before a power cycle and was never read is
    // dropped with it, so the refusal of the next address is what it gets.
    {.name = "answer_held_by_the_host_then_a_power_cycle_on_the_uart",
     .device = {"--product", "7", "--fault", "cmd:0xfc01=status:0x12@2*1", "--fault", "cmd:0xfc01=delay:12000*1"},
     .lines = "device -D\nbcm -a 11:22:33:44:55:66\nmsleep 4000\npower off\npower on\nbcm -a 11:22:33:44:55:77",
     .out = uart_opened,
     .err = "bcm returned -1\nbcm returned -1\n",
     .records = {no_answer("0xFC01"), "EVNT: Empty", "bluetooth power off: no late answer is owed any more",
                 "UART: N bytes that the chip sent before it lost its state dropped",
                 "EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x1 0xfc 0x12], waiting for [0xfc01] !"},
     .seen = {"FAULT cmd:0xfc01=delay:12000*1", "FAULT cmd:0xfc01=status:0x12@2*1"},
     .clean_out = uart_opened,
     .held = {"chip address: 11:22:33:44:55:77\n"},
     .held_first = {"chip address: 00:1a:00:00:00:00\n"}},
    {.name = "answer_held_by_the_host_then_a_power_cycle_on_the_kernel_hci",
     .device = {"--product", "84", "--fault", "cmd:0xfc06=status:0x12@2*1", "--fault", "cmd:0xfc06=delay:12000*1"},
     .lines = "device -D\nzax -a 11:22:33:44:55:66\nmsleep 4000\npower off\npower on\nzax -a 11:22:33:44:55:77",
     .err = "zax returned -1\nzax returned -1\n",
     .records = {no_answer("0xFC06"), "EVNT: Empty", "bluetooth power off: no late answer is owed any more",
                 "EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x6 0xfc 0x12], waiting for [0xfc06] !"},
     .logged = {"orvexbt_hci_transport_reset: HCI Transport was reset!"},
     .held = {"chip address: 11:22:33:44:55:77\n"},
     .held_first = {"chip address: 00:1a:00:00:00:00\n"}},

    // Opening the connection again resets nothing in the chip: its late
    // answer comes into the new connection and is dropped there as owed.
    {.name = "answer_owed_then_the_device_opened_again_on_the_uart",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0xfc01=hold:15000*1", "--fault", "cmd:0xfc01=status:0x12*1"},
     .lines = "device -D\nbcm -a 11:22:33:44:55:66\ndevice -D\nbcm -a 11:22:33:44:55:77",
     .out = uart_opened + uart_opened,
     .err = "bcm returned -1\nbcm returned -1\n",
     .records = {no_answer("0xFC01"), "EVNT: Empty", "HCI command 0xFC01: its late answer came and was dropped",
                 "EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x1 0xfc 0x12], waiting for [0xfc01] !"},
     .clean_out = uart_opened + uart_opened,
     .held = {"chip address: 11:22:33:44:55:77\n"},
     .held_first = {"chip address: 11:22:33:44:55:66\n"}},
    {.name = "answer_owed_then_the_device_opened_again_on_the_kernel_hci",
     .device = {"--profile", "orvexbt-zax", "--fault", "cmd:0xfc06=hold:15000*1", "--fault",
                "cmd:0xfc06=status:0x12*1"},
     .lines = "device -D\nzax -a 11:22:33:44:55:66\ndevice -D\nzax -a 11:22:33:44:55:77",
     .err = "zax returned -1\nzax returned -1\n",
     .records = {no_answer("0xFC06"), "EVNT: Empty", "HCI command 0xFC06: its late answer came and was dropped",
                 "EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x6 0xfc 0x12], waiting for [0xfc06] !"},
     .held = {"chip address: 11:22:33:44:55:77\n"},
     .held_first = {"chip address: 11:22:33:44:55:66\n"}},
    {.name = "answer_owed_then_the_device_opened_again_on_pcie",
     .device = {"--profile", "pcie-bcm", "--fault", "pcie:running=1", "--fault", "cmd:0xfc01=hold:15000*1", "--fault",
                "cmd:0xfc01=status:0x12*1"},
     .lines = "device -D\nbcm -a 11:22:33:44:55:66\ndevice -D\nbcm -a 11:22:33:44:55:77",
     .err = "bcm returned -1\nbcm returned -1\n",
     .records = {no_answer("0xFC01"), "EVNT: Empty", "HCI command 0xFC01: its late answer came and was dropped",
                 "EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x1 0xfc 0x12], waiting for [0xfc01] !"},
     .held = {"chip address: 11:22:33:44:55:77\n"},
     .held_first = {"chip address: 11:22:33:44:55:66\n"}},

    // A record shorter than its event is no answer: nothing of it past what
    // came is read, so a refusal is never taken for an acceptance, and no
    // value is shown that did not come.
    {.name = "refusal_cut_to_6_bytes_on_the_kernel_hci",
     .device = {"--product", "84", "--fault", "cmd:0xfc06=status:0x12*1", "--fault", "pipe:cut=6*1"},
     .lines = "device -D\nzax -a 11:22:33:44:55:66\nzax -a 11:22:33:44:55:77",
     .err = "zax returned -1\n",
     .records = {"HCI command 0xFC06: answer cut (6 of 7 bytes came)", "EVNT: Empty"},
     .held = {"chip address: 11:22:33:44:55:77\n"},
     .held_first = {"chip address: 11:22:33:44:55:77\n"}},
    {.name = "reset_refusal_cut_to_6_bytes_on_the_kernel_hci",
     .device = {"--product", "84", "--fault", "cmd:0x0c03=status:0x0c*1", "--fault", "pipe:cut=6*1"},
     .lines = "device -D\nhci reset",
     .err = "hci returned -1\n",
     .records = {"HCI command 0x0C03: answer cut (6 of 7 bytes came)"},
     .clean_out = "Issued HCI Reset\n"},
    {.name = "version_cut_to_9_bytes_on_the_kernel_hci",
     .device = {"--product", "84", "--fault", "pipe:cut=9*1"},
     .lines = "device -D\nhci info",
     .err = "hci returned -1\n",
     .records = {"HCI command 0x1001: answer cut (9 of 15 bytes came)"},
     .clean_out = "Radio Manufacturer:            Orvex\n"
                  "Bluetooth HCI Specification:   4.2\n"
                  "Bluetooth HCI Revision:        0x0001\n"
                  "Bluetooth LMP Version:         0x08\n"
                  "Bluetooth LMP Subversion:      0x0102\n"
                  "Bluetooth Address:             00:1a:00:00:00:00\n"},
    {.name = "refusal_cut_to_5_bytes_on_pcie",
     .device = {"--product", "17", "--fault", "pcie:running=1", "--fault", "pcie:oversize=5*1", "--fault",
                "cmd:0xfc01=status:0x12*1"},
     .lines = "device -D\nbcm -a 11:22:33:44:55:66\nbcm -a 11:22:33:44:55:77",
     .err = "bcm returned -1\n",
     .records = {"HCI command 0xFC01: answer cut (6 of 7 bytes came)", "EVNT: Empty"},
     .held = {"chip address: 11:22:33:44:55:77\n"},
     .held_first = {"chip address: 11:22:33:44:55:77\n"}},
    {.name = "power_report_cut_to_5_bytes_on_pcie",
     .device = {"--product", "17", "--fault", "pcie:running=1", "--fault", "pcie:oversize=5*2"},
     .lines = "device -D\nbcm -e",
     .err = "bcm returned -1\n",
     .records = {"HCI command 0xFC00: a Command Status cut (6 of 7 bytes) came and was dropped",
                 "HCI command 0xFC00: answer cut (6 of 18 bytes came)"}},

    // A read that fails before the deadline leaves the answer owed: it is
    // dropped when it comes, and each later answer is read by its own command.
    {.name = "read_without_a_packet_then_the_same_opcode_on_the_kernel_hci",
     .device = {"--product", "84", "--fault", "cmd:0xfc06=status:0x12@2*1", "--fault", "pipe:empty=1*1"},
     .lines = "device -D\nzax -a 11:22:33:44:55:66\nzax -a 11:22:33:44:55:77\nzax -n after",
     .err = "zax returned -1\nzax returned -1\nUsing passed hostname: after\n",
     .records = {"orvexbt_io_get_hci_event: num_items mismatch, expected 1 received 0",
                 "HCI command 0xFC06: the read failed before its answer came; the answer is owed", "EVNT: Empty",
                 // The read without a packet used up a number of the driver's.
                 "orvexbt_io_get_hci_event: seq_num[pipe=5] mismatch, expected 1 received 0",
                 "orvexbt_io_get_hci_event: resetting next seq_num to 1",
                 "HCI command 0xFC06: its late answer came and was dropped",
                 "EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x6 0xfc 0x12], waiting for [0xfc06] !"},
     .clean_err = "Using passed hostname: after\n",
     .held = {"chip address: 11:22:33:44:55:77\n", "chip name: after\n"},
     .held_first = {"chip address: 11:22:33:44:55:66\n", "chip name: after\n"}},
    {.name = "failed_read_then_the_same_opcode_on_pcie",
     .device = {"--product", "17", "--fault", "pcie:running=1", "--fault", "cmd:0xfc01=status:0x12@2*1", "--fault",
                "cmd:0xfc01=event-first*1", "--fault", "pcie:read=3*1"},
     .lines = "device -D\nbcm -a 11:22:33:44:55:66\nbcm -a 11:22:33:44:55:77\nbcm -n after",
     .err = "bcm returned -1\nbcm returned -1\nUsing passed hostname: after\n",
     .records = {"PCIe read failed: requested 258, received 0",
                 "HCI command 0xFC01: the read failed before its answer came; the answer is owed", "EVNT: Empty",
                 "HCI command 0xFC01: its late answer came and was dropped",
                 "EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x1 0xfc 0x12], waiting for [0xfc01] !"},
     .clean_err = "Using passed hostname: after\n",
     .held = {"chip address: 11:22:33:44:55:77\n", "chip name: after\n"},
     .held_first = {"chip address: 11:22:33:44:55:66\n", "chip name: after\n"}},

    // An answer matched only to what asked for it. A reset's answer that no
    // reset asked for ends no debt; the late address is still dropped.
    {.name = "reset_answer_no_reset_asked_for",
     .device = {"--product", "7", "--fault", "cmd:0xfc01=status:0x12@2*1", "--fault", "cmd:0xfc01=hold:12500*1",
                "--fault", "cmd:0xfc01=inject:12000:040E0401030C00*1"},
     .lines = "device -D\nbcm -a 11:22:33:44:55:66\nbcm -a 11:22:33:44:55:77",
     .out = uart_opened,
     .err = "bcm returned -1\nbcm returned -1\n",
     .records = {no_answer("0xFC01"), "EVNT: Empty",
                 "HCI Reset answered, though no HCI Reset was sent: the answer was dropped, the late answers are still "
                 "owed",
                 "HCI command 0xFC01: its late answer came and was dropped",
                 "EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x1 0xfc 0x12], waiting for [0xfc01] !"},
     .clean_out = uart_opened,
     .held = {"chip address: 11:22:33:44:55:77\n"},
     .held_first = {"chip address: 11:22:33:44:55:66\n"}},
    // A vendor event led by F0 is no power report: only the report's own form
    // (F0 00 03 and its length) pays the report's debt.
    {.name = "vendor_event_led_by_f0_while_a_report_is_owed",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0xfc00=delay:14000*1", "--fault",
                "cmd:0xfc00=inject:12000:04FF03F00102*1"},
     .lines = "device -D\nbcm -e\nhci info\nbcm -e",
     .out = uart_opened + version_block + "Bluetooth Address:             02:a5:17:c3:55:01\n",
     .err = "bcm returned -1\n",
     .records = {no_answer("0xFC00"), "HCI command 0xFC00: the old command's late Command Status came and was dropped",
                 "HCI command 0xFC00: its late answer came and was dropped"},
     .logged = {"power=450"},
     .clean_out = uart_opened + version_block + "Bluetooth Address:             02:a5:17:c3:55:01\n"},
    // A late answer that accepts a new speed: the chip moved to it, so the
    // host follows, as it would have in time; the command still failed.
    {.name = "speed_accepted_after_its_wait_then_the_host_follows",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0xfc18=delay:12000*1"},
     .lines = "device -D\nbcm -b 3000000\nhci info\nbcm -b 115200",
     .out = uart_opened + version_block + "Bluetooth Address:             02:a5:17:c3:55:01\n",
     .err = "bcm returned -1\n",
     .records = {no_answer("0xFC18"), "EVNT: Empty", "HCI command 0xFC18: its late answer came and was dropped",
                 "HCI command 0xFC18: the chip took the speed of 3000000 baud; the host follows"},
     .seen = {"FAULT cmd:0xfc18=delay:12000*1", "BCM speed 3000000"},
     .clean_out = uart_opened + version_block + "Bluetooth Address:             02:a5:17:c3:55:01\n",
     .held = {"uart: chip at 115200, host at 115200\n"}},

    // The drain drops the rest of a cut event by its own length, no more: the
    // late answer right behind it is read as it came, and dropped as owed.
    {.name = "cut_event_rest_then_the_late_answer_at_once",
     .device = {"--profile", "uart-bcm", "--fault", "cmd:0xfc01=inject:9950:04FF0FF00003112233*1", "--fault",
                "cmd:0xfc01=inject:10020:445566778899AABBCC*1", "--fault", "cmd:0xfc01=delay:10030*1"},
     .lines = "device -D\nbcm -a 11:22:33:44:55:66\nbcm -n after",
     .out = uart_opened,
     .err = "bcm returned -1\nUsing passed hostname: after\n",
     .records = {"HCI command 0xFC01: no answer within 10000 ms; a vendor event cut at the deadline (9 of 18 bytes)",
                 "EVNT: Empty", "UART: N bytes of the event cut at the deadline dropped; the stream is in step again",
                 "HCI command 0xFC01: its late answer came and was dropped"},
     .clean_out = uart_opened,
     .clean_err = "Using passed hostname: after\n",
     .held_first = {"chip address: 11:22:33:44:55:66\n", "chip name: after\n"}},

    // A dump that reads part of a packet (its one read takes 256 bytes at the
    // most) leaves its rest on the line: the next command drops that rest
    // first, and is answered. The packet's data hold what reads as refusals
    // of a reset, were they taken for events.
    {.name = "dump_reads_part_of_a_packet",
     .device = {"--profile", "uart-zax", "--fault", "cmd:0x0c03=inject:500:0201202C01" + reset_refusals + "*1"},
     .lines = "device -D\nhci reset\nzax -c\nhci reset",
     .out = uart_opened + "Issued HCI Reset\nIssued HCI Reset\n",
     .err = "ACL data header 4 bytes=0x1, 0x20, 0x2c, 0x1\nACL data length=300\nData ...\n",
     .records = {"UART: N bytes of the ACL packet that a dump read in part dropped; the stream is in step again"},
     .seen = {"INJECT 305 bytes beside 0x0c03's answer", "H>C 01 03 0c 00", "C>H 04 0e 04 01 03 0c 00"},
     .clean_out = uart_opened + "Issued HCI Reset\nIssued HCI Reset\n",
     .clean_err = "No ACL data: nothing came within 10000 ms\n"},
    };
    return cases;
}

class ExchangeFault : public testing::TestWithParam<exchange_case> {};

TEST_P(ExchangeFault, EndsByItselfAndSaysWhatHappened)
{
    const exchange_case &c = GetParam();
    const sim_session_result s = run_session({.device = c.device,
                                              .paced = c.paced,
                                              .transcript = true,
                                              .summary = sim_summary::file,
                                              .files = c.files,
                                              .script = c.setup,
                                              .program = c.program,
                                              .runs = {{"-c", c.lines}, {"-c", c.lines}},
                                              .between = c.between,
                                              .limit = std::chrono::milliseconds(90000)});
    ASSERT_EQ(s.runs.size(), 2u);
    const sim_run_result &first = s.runs[0], &clean = s.runs[1];

    ASSERT_FALSE(s.sim.timed_out);
    EXPECT_EQ(s.sim.status, 0) << s.sim.err;
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, c.out);
    EXPECT_EQ(masked(first.err), c.err);
    EXPECT_EQ(counts_masked(failure_records(first.log, clean.log)), c.records) << first.log;
    EXPECT_TRUE(in_order(first.log, c.logged));
    EXPECT_TRUE(in_order(first.transcript, c.seen));

    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.out, c.clean_out);
    EXPECT_EQ(masked(clean.err), c.clean_err);
    for (const std::string &line : c.held)
        EXPECT_NE(s.summary.find(line), std::string::npos) << line << " in\n" << s.summary;
    for (const std::string &line : c.held_first)
        EXPECT_NE(first.summary.find(line), std::string::npos) << line << " in\n" << first.summary;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExchangeFault, testing::ValuesIn(exchange_cases()),
                         [](const testing::TestParamInfo<exchange_case> &row) { return std::string(row.param.name); });

} // namespace
