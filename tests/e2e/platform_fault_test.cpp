// The platform's faults on the simulated device: a driver method failing, the
// PCIe library missing or incomplete, a firmware or PTB file that is wrong or
// missing, a device property missing or malformed, a control-line node
// missing. Each case breaks the device, runs a sequence and checks its exit
// status, its messages, its log records and what the chip saw; then it mends
// the device and runs the sequence again in the same root, which must reach
// the full good state: nothing the first run left behind may stand in the way.
#include "catalogue_images.h"
#include "in_order.h"
#include "sim_session.h"
#include "temp_folder.h"
#include "test_files.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Replaces every occurrence of from and resumes searching just past the inserted text, so a
// replacement that itself contains from is not expanded again: replace_all("{a}-{a}", "{a}", "x")
// gives "x-x".
std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The product hash of catalogue product N, from the generated rows
// ("index product hash ..." a line).
std::string product_hash(int product)
{
    // Reads the catalogue's products.tsv afresh on every call, and expand calls this three times
    // for each text it fills in.
    std::istringstream rows(read_file(current_catalogue / "products.tsv"));
    // Each line is split on tabs into index, product number and hash; a line with fewer than three
    // fields never matches.
    for (std::string line; std::getline(rows, line);) {
        std::istringstream fields(line);
        std::string index, number, hash;
        // The product number is compared as text, so 7 matches a field "7" but not "07".
        if (std::getline(fields, index, '\t') && std::getline(fields, number, '\t') &&
            std::getline(fields, hash, '\t') && number == std::to_string(product))
            return hash;
    }
    // With no matching row the result is "?", so the expected texts that use it cannot be found
    // and only the cases using that hash fail.
    return "?";
}

// The UART firmware image of product 7. Its catalogue path reaches the fault scripts as FP_IMAGE,
// and its checksum fills {crc} in uart_good.
constexpr const char *uart_image = "BCM4355C0_18.1.203.5323_Cedar_OS_MUR_MCC_TRS_20200320.hcd";

// The names the fault and repair lines use, before the fault breaks the
// device; the repair mends it once the first run and what it started in the
// background have ended. Every run ends by itself.
constexpr const char *fault_names = R"sh(
FW="$R/usr/share/firmware/bluetooth"; PROPS="$R/run/strelkit/properties"
TREE="$R/run/strelkit/device-tree/bluetooth"; LIB="$R/usr/lib/OrvexConvergedTransport.dylib"
MI="$R/run/strelkit/registry/OrvexBCMWLANCore/properties/ModuleInfo"
# Waits (boundedly) until the first run has logged a record holding the text.
after_record() {
    i=0
    while [ $i -lt 600 ] && ! grep -qF -- "$1" "$D/log1" 2>/dev/null; do sleep 0.05; i=$((i + 1)); done
}
)sh";

// One row of the table: how to break the device, what the broken first run must show, and what the
// mended second run must reach.
struct fault_case {
    // Also the gtest name of the case, so it must be unique and use only letters, digits and
    // underscores.
    const char *name;
    // Passed to the simulator as the device. Fault options given here break a driver method or
    // delay a service without any shell lines.
    std::vector<std::string> device; // strelkit-sim options: the product and its faults
    // The sequence named after -F in both runs: init for product 84, boot otherwise. It also
    // appears in messages such as Sequence boot failed.
    const char *word = "boot";
    // Appended after fault_names in the session script, so it can use R, D, FW, PROPS, TREE, LIB,
    // MI and after_record. A line ending in & starts a watcher that mends a property once a record
    // appears.
    const char *fault = "";     // shell lines that break the device before the first run
    // Runs only after a shell wait, so the first run and any watcher have ended. It stays empty
    // when the fault lives in the device options or a watcher already restored the file.
    const char *repair = "";    // shell lines that mend it before the second run
    // No case in the table or its helpers sets this, so every first run must exit 0, even one
    // whose sequence fails.
    int status = 0;             // the first run's exit status
    // Expanded before comparison. With err_whole, an empty list demands an empty standard error.
    std::vector<std::string> err;   // the first run's standard error, line by line
    // With false, the lines must appear in this order, but other lines may come before, between or
    // after them.
    bool err_whole = true;          // false: these lines in order among others
    // Expanded and matched line by line with in_order, so other records may sit between the
    // expected ones.
    std::vector<std::string> log;   // records of the first run in this order; a final '*' matches a prefix
    // Searched for as written, without expansion, anywhere in the first run's log.
    std::vector<std::string> not_logged; // texts in no record of the first run
    // Not expanded; matched in order against the first run's transcript.
    std::vector<std::string> seen;       // the first run's transcript, in this order
    // Not expanded; a plain substring search, so "BCM " with its space rules out every BCM traffic
    // line but not chip names such as BCM4377B2 that might appear.
    std::vector<std::string> unseen;     // never in the first run's transcript
    // Each line is expanded and looked for anywhere in the session summary, which covers both
    // runs. That is why a PCIe count of images taken adds up what the two runs sent.
    std::vector<std::string> held;       // the summary after the second run
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

// Log records, as "level subsystem category message".
std::string tool(const char *level, const std::string &message)
{
    return std::string(level) + " com.orvex.bluetooth Strelkit " + message;
}
// Records from the driver clients carry their own category, such as orvexbt_hci or orvexbt_mgmt,
// in place of Strelkit.
std::string client(const char *level, const char *category, const std::string &message)
{
    return std::string(level) + " com.orvex.bluetooth " + category + " " + message;
}

// The good state of each device after its sequence.
const std::vector<std::string> uart_good{"bcm firmware: patch, 357 records, 89296 bytes, crc32 {crc}, launched",
                                         "bcm speed: 3000000\n",
                                         "bcm sleep mode: 01 00 00 01 01 00 01 00 00 00 00 00 (asleep)\n",
                                         "bcm regulatory: 210 bytes",
                                         "chip address: 02:a5:17:c3:55:01\n",
                                         "uart: chip at 3000000, host at 3000000\n"};
// A line of the good state that varies per case is kept only as a prefix: "pcie: firmware runs, "
// is completed by each case with the number of images taken over both runs.
const std::vector<std::string> pcie_good{"pcie: firmware runs, ", "bcm regulatory: 250 bytes",
                                         "bcm sleep mode: 0f 00 02 00 01 00 00 00 00 00 00 00",
                                         "chip address: 02:a5:3e:87:00:03\n"};
// The state product 84 reaches after init. Cases whose first run fails still expect all of it,
// because the mended run must rebuild everything.
const std::vector<std::string> zax_good{"zax: image 1 launched: 3 records, 52 bytes\n",
                                        "zax: calibration type 6: 4 bytes in 1 chunks\n",
                                        "zax: calibration type 7: 4 bytes in 1 chunks\n",
                                        "zax: power table: 10 records (0xfd2b x1 0xfd2d x6 0xfd2f x3)\n",
                                        "zax: country code 0x00\n", "zax: random seeds taken: 1\n"};

// Returns a copy of lines with more appended in order, so the shared good states are never
// changed.
std::vector<std::string> with(std::vector<std::string> lines, const std::vector<std::string> &more)
{
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// Simulator options that select catalogue products 7, 17 and 84, which these cases boot over UART,
// PCIe and the kernel HCI driver.
const std::vector<std::string> uart7{"--product", "7"};
const std::vector<std::string> pcie17{"--product", "17"};
const std::vector<std::string> zax84{"--product", "84"};
// The line that UART boots, and some init runs, print first on standard error.
constexpr const char *not_open = "Device not open yet, use 'device' to open it.";
// {root} is filled in by expand with this test's root folder, so the same text matches the paths
// in every test's records.
const std::string fw_dir = "{root}/usr/share/firmware/bluetooth/";
// The PCIe firmware row's file for product 17; its 228696 bytes are the size the records and
// transcript report.
const std::string fw17 = fw_dir + "BCM4377B2_18.5.229.6767_PCIE_Elm_OS_MUR_20210127.bin";
const std::string ptb17 = fw_dir + "BCM4377B2_ptb_Elm_OS_MUR_K_R_1.ptb";
// The transport library path; the dlopen error records repeat it, so those cases build their
// expected text from it twice.
const std::string library = "{root}/usr/lib/OrvexConvergedTransport.dylib";

// What a refused PCIe firmware file logs and leaves: the boot transport open,
// no image sent, the sequence stopped at bcm -W.
fault_case pcie_file_refused(const char *name, const char *fault, const char *reason)
{
    // Product 17 with its firmware refused: the function-level reset and the boot transport are
    // seen, but no image, HCI transport or BCM traffic. held counts 1 image taken, sent by the
    // second run alone. The repair copies $D/fw over $F, so every fault passed here must set F and
    // save the good file as $D/fw.
    return {.name = name,
            .device = pcie17,
            .fault = fault,
            .repair = R"(cp "$D/fw" "$F")",
            .err = {"bcm returned -1", "Sequence boot failed with result -1 (a command's result)"},
            .log = {tool("info", "Expecting firmware file: " + fw17), tool("info", "Opening firmware file: " + fw17),
                    tool("error", reason), tool("error", "firmware file checksum mismatch"),
                    tool("error", "readPCIEFWFromMemory: expected: 228696, returned: -1")},
            .not_logged = {"firmeare file SHA check passed", "PCIe successfully transferred FW File"},
            .seen = {"PCIE function-level reset", "PCIE BTI transport created"},
            .unseen = {"PCIE image of", "PCIE HCI transport created", "BCM "},
            .held = with(pcie_good, {"pcie: firmware runs, 1 images taken\n"})};
}

// A truncated or malformed override file on the UART: download mode, then the
// reader's refusal; the patch is never launched and the speed stays.
fault_case uart_override_refused(const char *name, const char *file, const char *reason)
{
    // Each override fault switches ReleaseType to Internal and writes an override file, either cut
    // from FP_IMAGE or built byte by byte. reason is the reader's own record. Download mode at
    // 1500000 is reached, but no launch, address or sleep mode follows. The repair removes the
    // file and sets ReleaseType back to User.
    return {.name = name,
            .device = uart7,
            .fault = file,
            .repair = R"(rm "$R/etc/strelkit/BCM4355C0_override.hcd"; printf User >"$PROPS/ReleaseType")",
            .err = {not_open, "bcm returned -1", "Sequence boot failed with result -1 (a command's result)"},
            .log = {tool("info", "Chip is BCM4355C0"),
                    tool("default", "Looking at firmware file /etc/strelkit/BCM4355C0_override.hcd"),
                    tool("default", "Have access to file BCM4355C0_override.hcd"),
                    tool("error", "Using non-default firmware /etc/strelkit/BCM4355C0_override.hcd"),
                    tool("error", reason)},
            .not_logged = {"Loading segment"},
            .seen = {"POWER on", "BCM speed 1500000", "BCM download mode"},
            .unseen = {"BCM patch launched", "BCM address", "BCM sleep mode"},
            .held = uart_good};
}

// Product 17 boots without a chip label: the first row of the product and
// vendor is loaded, and bcm -x, which knows no such chip, sends nothing.
fault_case pcie_without_label(const char *name, const char *fault, const char *repair, std::vector<std::string> log)
{
    // Both runs transfer the 228696-byte image, hence 2 images taken. The empty err means the
    // first run prints nothing on standard error. The records that show which property went wrong
    // are passed in per case.
    return {.name = name,
            .device = pcie17,
            .fault = fault,
            .repair = repair,
            .err = {},
            .log = std::move(log),
            .not_logged = {"Chipset is BCM4377B2, load regulatory data", "Unable to get regulatory data"},
            .seen = {"PCIE image of 228696 bytes taken: firmware runs", "BCM address", "BCM sleep mode 0f"},
            .unseen = {"BCM regulatory"},
            .held = with(pcie_good, {"pcie: firmware runs, 2 images taken\n"})};
}

// No row is found for the device: the sequence never starts.
fault_case no_row(const char *name, std::vector<std::string> device, const char *fault, const char *repair,
                  std::vector<std::string> err, std::vector<std::string> log, std::vector<std::string> not_logged,
                  std::vector<std::string> held)
{
    // unseen names every kind of transcript line these cases use, so a case built here shows that
    // no line, power, PCIe or HCI traffic happened. seen stays empty and status stays 0.
    return {.name = name,
            .device = std::move(device),
            .fault = fault,
            .repair = repair,
            .err = std::move(err),
            .log = std::move(log),
            .not_logged = std::move(not_logged),
            .unseen = {"LINE", "POWER", "PCIE", "BCM ", "H>C"},
            .held = std::move(held)};
}

// The log records that a UART boot of product 7 writes when every line ran.
const std::vector<std::string> uart_boot_log{tool("info", "bluetooth power is now OFF"),
                                             tool("info", "bluetooth power is now ON"),
                                             tool("info", "Chip is BCM4355C0"),
                                             tool("info", "Regulatory data loaded successfully")};

// A script file of an internal build that is no regular file counts as no
// file: the catalogue's own boot runs to the full good state.
fault_case uart_script_not_regular(const char *name, const char *fault, const char *path)
{
    // The script record comes first, then the four records of a full UART boot, which shows that
    // the boot goes on once the script is ignored. The repair removes every .script file and
    // AlternateScriptPrefix and sets ReleaseType back to User.
    return {.name = name,
            .device = uart7,
            .fault = fault,
            .repair = R"(rm -rf "$R/etc/strelkit"/*.script "$PROPS/AlternateScriptPrefix"; printf User >"$PROPS/ReleaseType")",
            .err = {not_open},
            .log = with({tool("error", std::string("Script ") + path + " is not a regular file, ignored")}, uart_boot_log),
            .not_logged = {"Using alternate script"},
            .seen = {"POWER off", "POWER on", "BCM patch launched", "BCM sleep mode"},
            .held = uart_good};
}

// Cases grouped by what breaks: driver methods, services and properties that appear late, the
// transport library, firmware and override files, scripts and init images, PTB files, device
// properties, and control-line nodes. Each element becomes one instantiation of the test below,
// named by its name field.
const fault_case cases[] = {
    // Driver methods that the sequences call.
    {.name = "pcie_flr_fails_and_the_fresh_chip_still_boots",
     .device = with(pcie17, {"--fault", "method:OrvexBluetoothModule:5=0xE00002BC*1"}),
     .err = {},
     .log = {tool("default", "PCIe FLR"), tool("error", "PCIe FLR failed: 0xe00002bc"),
             tool("info", "bluetooth power is now OFF"), tool("info", "PCIe creating BTI transport"),
             tool("default", "PCIe successfully transferred FW File"), tool("info", "Regulatory data loaded successfully")},
     .seen = {"DRIVER OrvexBluetoothModule method 5 kOrvexBluetoothModuleFLR status 0xE00002BC",
              "PCIE image of 228696 bytes taken: firmware runs", "BCM regulatory table 250 bytes"},
     .held = with(pcie_good, {"pcie: firmware runs, 2 images taken\n"})},
    {.name = "pcie_flr_fails_on_a_running_chip_and_the_image_is_refused",
     .device = with(pcie17, {"--fault", "pcie:running=1", "--fault", "method:OrvexBluetoothModule:5=0xE00002BC*1"}),
     .err = {"bcm returned -1", "Sequence boot failed with result -1 (a command's result)"},
     .log = {tool("error", "PCIe FLR failed: 0xe00002bc"), tool("error", "PCIe failed to create BTI transport"),
             tool("info", "PCIe successfully created HCI transport"), tool("info", "firmeare file SHA check passed"),
             tool("error", "PCIe sendImage failed")},
     .seen = {"PCIE BTI transport refused", "PCIE HCI transport created"},
     .unseen = {"PCIE image of", "BCM "},
     .held = with(pcie_good, {"pcie: firmware runs, 1 images taken\n"})},
    {.name = "mgmt_power_off_fails_and_init_goes_on",
     .device = with(zax84, {"--fault", "method:OrvexBTMgmt:1=0xE00002BC*1"}),
     .word = "init",
     .err = {},
     .err_whole = false,
     .log = {client("error", "orvexbt_mgmt", "orvexbt_power_off: uc_call_struct(1) returned 0xE00002BC"),
             tool("error", "strelkit: power off failed: error 0xE00002BC"), tool("info", "bluetooth power is now OFF"),
             client("default", "orvexbt_mgmt", "orvexbt_power_on: BT device powered on/reset!"),
             tool("info", "INIT Done! for zax_platform=1")},
     .seen = {"kOrvexBTMgmtPowerOff status 0xE00002BC", "kOrvexBTMgmtPowerOn status 0x00000000", "ZAX "},
     .held = zax_good},
    // Every answer of the silent chip is waited for until its deadline; the
    // read that timed out opens the driver's session afresh for the next one.
    {.name = "mgmt_power_on_fails_and_the_silent_chip_ends_init_at_its_deadlines",
     .device = with(zax84, {"--fault", "method:OrvexBTMgmt:0=0xE00002BC*1"}),
     .word = "init",
     .err = {"zax returned 255"},
     .err_whole = false,
     .log = {client("error", "orvexbt_mgmt", "orvexbt_power_on: uc_call_struct(0) returned 0xE00002BC"),
             tool("error", "strelkit: power on failed: error 0xE00002BC"), tool("info", "bluetooth power is now ON"),
             client("default", "orvexbt_hci", "orvexbt_hci_open: Service OrvexBTHci opened!"),
             client("error", "orvexbt_hci", "orvexbt_hci_read: method kOrvexBTHciRead returned 0xE00002D6 (UC_STATUS_TIMEOUT)"),
             client("error", "orvexbt_hci", "orvexbt_hci_read: connection to OrvexBTHci closed after the time-out"),
             client("default", "orvexbt_hci", "orvexbt_hci_read: OrvexBTHci opened afresh after the time-out"),
             tool("error", "HCI command 0xFD19: no answer within 10000 ms"), tool("error", "MSF chunk 0: no answer"),
             tool("error", "HCI command 0xFD19: no answer within 10000 ms"), tool("error", "MSF chunk 0: no answer"),
             tool("error", "HCI command 0xFD2B: no answer within 10000 ms"), tool("error", "EVNT: Empty"),
             tool("error", "zax_download_power_tables: Command result code was hosed!"),
             tool("error", "Power tables download failed!!!"),
             tool("error", "HCI command 0xFD31: no answer within 10000 ms"), tool("error", "Unable to set country code")},
     .not_logged = {"INIT Done!"},
     .seen = {"kOrvexBTMgmtPowerOn status 0xE00002BC", "kOrvexBTHciRead waits"},
     .unseen = {"ZAX calibration"},
     .held = zax_good},
    {.name = "hci_open_fails_and_every_zax_option_asks_for_an_open_port",
     .device = with(zax84, {"--fault", "method:OrvexBTHci:0=0xE00002BC*1"}),
     .word = "init",
     .err = {"Unable to open device.", "First open the port with device -D command", "zax returned 1",
             "Sequence init failed with result 1 (a command's result)"},
     .log = {client("error", "orvexbt_hci", "orvexbt_hci_open: method kOrvexBTHciOpen returned 0xE00002BC (UC_STATUS_ERROR)")},
     .not_logged = {"orvexbt_hci_open: Service OrvexBTHci opened!"},
     .seen = {"kOrvexBTHciOpen status 0xE00002BC"},
     .unseen = {"kOrvexBTHciWrite", "ZAX "},
     .held = zax_good},
    // The first calibration chunk is refused by the driver: it is reported
    // and not waited for, and init goes on with the rest.
    {.name = "hci_write_fails_and_the_unsent_command_is_not_waited_for",
     .device = with(zax84, {"--fault", "method:OrvexBTHci:2=0xE00002BC*1"}),
     .word = "init",
     .err = {"MSF-VS2: Finished sending MSF type 6 file to device"},
     .err_whole = false,
     .log = {client("error", "orvexbt_hci", "orvexbt_hci_write: method kOrvexBTHciWrite returned 0xE00002BC (UC_STATUS_ERROR)"),
             tool("error", "HCI command 0xFD19 was not sent"), tool("error", "MSF chunk 0 was not sent"),
             tool("info", "INIT Done! for zax_platform=1")},
     .not_logged = {"no answer within"},
     .seen = {"kOrvexBTHciWrite status 0xE00002BC", "ZAX calibration type 6", "ZAX image 1 launched"},
     .unseen = {"ZAX calibration type 7", "kOrvexBTHciRead waits"},
     .held = zax_good},
    // The chunk's answer is still owed after the failed read: it is read
    // late and dropped, so the power tables after it get their own answers.
    {.name = "hci_read_fails_and_its_answer_comes_late",
     .device = with(zax84, {"--fault", "method:OrvexBTHci:3=0xE00002BC*1"}),
     .word = "init",
     .err = {},
     .err_whole = false,
     .log = {client("error", "orvexbt_hci",
                    "orvexbt_hci_read: method kOrvexBTHciRead returned 0xE00002BC (UC_STATUS_ERROR)"),
             tool("error", "HCI command 0xFD19: the read failed before its answer came; the answer is owed"),
             tool("error", "MSF chunk 0: no answer"),
             tool("error", "HCI command 0xFD19: its late answer came and was dropped"),
             tool("info", "INIT Done! for zax_platform=1")},
     .not_logged = {"Power tables download failed!!!"},
     .seen = {"kOrvexBTHciRead status 0xE00002BC", "ZAX image 1 launched"},
     .held = zax_good},
    {.name = "hci_read_interrupted_by_a_signal_is_read_again",
     .device = with(zax84, {"--fault", "method:OrvexBTHci:3=0xE00002EB*2"}),
     .word = "init",
     .err = {"MSF-VS2: Finished sending MSF type 7 file to device"},
     .err_whole = false,
     .log = {client("default", "orvexbt_hci", "orvexbt_hci_read: method kOrvexBTHciRead was aborted by signal! Read again"),
             client("default", "orvexbt_hci", "orvexbt_hci_read: method kOrvexBTHciRead was aborted by signal! Read again"),
             tool("info", "INIT Done! for zax_platform=1")},
     .not_logged = {"MSF chunk 0: no answer"},
     .seen = {"kOrvexBTHciRead status 0xE00002EB", "kOrvexBTHciRead status 0xE00002EB", "ZAX image 1 launched"},
     .held = zax_good},

    {.name = "mgmt_service_missing_leaves_the_power_as_it_is",
     .device = zax84,
     .word = "init",
     .fault = R"(mv "$R/run/strelkit/registry/OrvexBTMgmt" "$D/mgmt")",
     .repair = R"(mv "$D/mgmt" "$R/run/strelkit/registry/OrvexBTMgmt")",
     .err = {"MSF-VS2: Finished sending MSF type 6 file to device"},
     .err_whole = false,
     .log = {client("error", "orvexbt_mgmt", "orvexbt_power_off: orvexbt_mgmt_connect returned 0x00000005"),
             tool("error", "strelkit: power off failed: error 0x00000005"), tool("info", "bluetooth power is now OFF"),
             client("default", "orvexbt_mgmt", "orvexbt_power_on: Calling method kOrvexBTMgmtPowerOn!"),
             client("error", "orvexbt_mgmt", "orvexbt_power_on: orvexbt_mgmt_connect returned 0x00000005"),
             tool("error", "strelkit: power on failed: error 0x00000005"), tool("info", "INIT Done! for zax_platform=1")},
     .not_logged = {"Service OrvexBTMgmt connected"},
     .seen = {"ZAX image 1 launched"},
     .unseen = {"DRIVER OrvexBTMgmt", "POWER"},
     .held = with(zax_good, {"service OrvexBTMgmt: 2 calls\n"})},
    {.name = "hci_service_appearing_late_is_waited_for",
     .device = with(zax84, {"--fault", "late:OrvexBTHci=3000"}),
     .word = "init",
     .err = {"MSF-VS2: Finished sending MSF type 6 file to device"},
     .err_whole = false,
     .log = {tool("info", "bluetooth power is now ON"),
             client("default", "orvexbt_hci",
                    "orvexbt_hci_connect: Couldn't find OrvexBTHci service, waiting for first match"),
             client("default", "orvexbt_hci", "DeviceFoundCB: releasing waiting thread"),
             client("default", "orvexbt_hci", "orvexbt_hci_open: Service OrvexBTHci opened!"),
             tool("info", "INIT Done! for zax_platform=1")},
     .seen = {"SERVICE OrvexBTHci appeared", "kOrvexBTHciOpen status 0x00000000", "ZAX image 1 launched"},
     .held = zax_good},
    {.name = "wifi_service_appearing_late_is_waited_for",
     .device = with(pcie17, {"--fault", "late:OrvexBCMWLANCore=3000"}),
     .err = {},
     .log = {tool("info", "wifiChipset: 4377"), tool("info", "No wifi service. Retrying..."),
             tool("info", "ModuleInfo \"M=SIM V=m s=B2 P=4377\""), tool("default", "PCIe successfully transferred FW File"),
             tool("info", "Regulatory data loaded successfully")},
     .seen = {"SERVICE OrvexBCMWLANCore appeared", "PCIE image of 228696 bytes taken: firmware runs",
              "BCM regulatory table 250 bytes"},
     .held = with(pcie_good, {"pcie: firmware runs, 2 images taken\n"})},

    // The PCIe transport library.
    {.name = "pcie_library_missing",
     .device = pcie17,
     .fault = R"(mv "$LIB" "$D/library")",
     .repair = R"(mv "$D/library" "$LIB")",
     .err = {"Unable to open device.", "device returned 3", "Sequence boot failed with result 3 (a command's result)"},
     .log = {tool("error", "PCIe failed to dlopen " + library + ", error: " + library +
                               ": cannot open shared object file: No such file or directory"),
             tool("error", "PCIe failed to load transport library")},
     .not_logged = {"PCIe creating"},
     .seen = {"PCIE function-level reset"},
     .unseen = {"PCIE BTI", "PCIE HCI", "PCIE image"},
     .held = with(pcie_good, {"pcie: firmware runs, 1 images taken\n"})},
    {.name = "pcie_library_not_loadable",
     .device = pcie17,
     .fault = R"(mv "$LIB" "$D/library"; printf 'not a library' >"$LIB")",
     .repair = R"(rm "$LIB"; mv "$D/library" "$LIB")",
     .err = {"Unable to open device.", "device returned 3", "Sequence boot failed with result 3 (a command's result)"},
     .log = {tool("error", "PCIe failed to dlopen " + library + ", error: " + library + ": *"),
             tool("error", "PCIe failed to load transport library")},
     .not_logged = {"PCIe creating", "dlsym"},
     .unseen = {"PCIE BTI", "PCIE HCI", "PCIE image"},
     .held = with(pcie_good, {"pcie: firmware runs, 1 images taken\n"})},
    {.name = "pcie_library_lacking_an_entry_point_is_refused_whole",
     .device = pcie17,
     .fault = R"(mv "$LIB" "$D/library"; cp "$FP_PARTIAL" "$LIB")",
     .repair = R"(rm "$LIB"; mv "$D/library" "$LIB")",
     .err = {"Unable to open device.", "device returned 3", "Sequence boot failed with result 3 (a command's result)"},
     .log = {tool("error", "PCIe failed to dlsym OrvexConvergedTransportFree, error: *"),
             tool("error", "PCIe failed to load transport library")},
     .not_logged = {"PCIe creating", "dlopen"},
     .unseen = {"PCIE BTI", "PCIE HCI", "PCIE image"},
     .held = with(pcie_good, {"pcie: firmware runs, 1 images taken\n"})},

    // Firmware files: the PCIe row's file is checked whole against its digest.
    pcie_file_refused("pcie_firmware_with_a_wrong_digest",
                      R"(F=$(ls "$FW"/*.bin); cp "$F" "$D/fw"; printf x | dd of="$F" bs=1 seek=1000 conv=notrunc 2>/dev/null)",
                      "SHA comparison failed"),
    pcie_file_refused("pcie_firmware_one_byte_too_long", R"(F=$(ls "$FW"/*.bin); cp "$F" "$D/fw"; printf x >>"$F")",
                      "SHA comparison failed"),
    pcie_file_refused("pcie_firmware_truncated",
                      R"(F=$(ls "$FW"/*.bin); cp "$F" "$D/fw"; head -c 100000 "$D/fw" >"$F")",
                      "SHA comparison failed"),
    pcie_file_refused("pcie_firmware_missing", R"(F=$(ls "$FW"/*.bin); mv "$F" "$D/fw")", "firemware file missing"),
    // There but not to be opened (a link to itself): no digest can be had.
    [] {
        // Builds the common refused-firmware case and then replaces its repair, because this fault
        // leaves a link to itself where the file was.
        fault_case c = pcie_file_refused("pcie_firmware_that_does_not_open",
                                         R"(F=$(ls "$FW"/*.bin); mv "$F" "$D/fw"; ln -s "${F##*/}" "$F"; echo "$F" >"$D/name")",
                                         "Unable to open firmware file");
        // Reads back the path the fault saved and removes the link first, so that cp writes a
        // regular file instead of following the link; then it copies the good image back.
        c.repair = R"(F=$(cat "$D/name"); rm "$F"; cp "$D/fw" "$F")";
        return c;
    }(),
    // The UART override of an internal build is read record by record.
    uart_override_refused("uart_override_cut_inside_a_record",
                          R"(printf Internal >"$PROPS/ReleaseType"; head -c 814 "$FP_IMAGE" >"$R/etc/strelkit/BCM4355C0_override.hcd")",
                          "Packet read FAILED"),
    uart_override_refused("uart_override_cut_inside_a_header",
                          R"(printf Internal >"$PROPS/ReleaseType"; head -c 716 "$FP_IMAGE" >"$R/etc/strelkit/BCM4355C0_override.hcd")",
                          "HCD file corrupt!"),
    uart_override_refused("uart_override_holding_a_standard_command",
                          R"(printf Internal >"$PROPS/ReleaseType"; printf '\001\003\014\000' >"$R/etc/strelkit/BCM4355C0_override.hcd")",
                          "HCI command is messed up: 74"),
    // An override whose first read fails (a regular file by its status) is
    // passed over with its record: the catalogue's image boots the chip.
    {.name = "uart_override_whose_first_read_fails_is_passed_over",
     .device = uart7,
     .fault = R"(printf Internal >"$PROPS/ReleaseType"; mkdir -p "$R/etc/strelkit"
                 ln -s /proc/self/mem "$R/etc/strelkit/BCM4355C0_override.hcd")",
     .repair = R"(rm "$R/etc/strelkit/BCM4355C0_override.hcd"; printf User >"$PROPS/ReleaseType")",
     .err = {not_open},
     .log = {tool("info", "Chip is BCM4355C0"),
             tool("default", "Looking at firmware file /etc/strelkit/BCM4355C0_override.hcd"),
             tool("error", "Firmware file /etc/strelkit/BCM4355C0_override.hcd cannot be read, ignored: "
                           "Input/output error"),
             tool("info", "Regulatory data loaded successfully")},
     .not_logged = {"Have access to file", "Using non-default firmware"},
     .seen = {"BCM download mode", "BCM patch launched", "BCM sleep mode"},
     .held = uart_good},
    // The PCIe transport takes no image over its bound: the override file is
    // passed over by its size (a sparse 2 GiB file), before any of it is
    // read, and the sequence boots the catalogue's image.
    {.name = "pcie_override_over_the_image_bound_is_passed_over",
     .device = pcie17,
     .fault = R"(printf Internal >"$PROPS/ReleaseType"; mkdir -p "$R/etc/strelkit"
                 truncate -s 2G "$R/etc/strelkit/BCM4377B2_override.bin")",
     .repair = R"(rm "$R/etc/strelkit/BCM4377B2_override.bin"; printf User >"$PROPS/ReleaseType")",
     .err = {},
     .log = {tool("default", "Looking at firmware file /etc/strelkit/BCM4377B2_override.bin"),
             tool("error", "Firmware file /etc/strelkit/BCM4377B2_override.bin is 2147483648 bytes, more than the "
                           "67108864 bytes of a PCIe image: not loaded"),
             tool("info", "firmeare file SHA check passed"), tool("default", "PCIe successfully transferred FW File")},
     .not_logged = {"Have access to file", "Using non-default firmware", "expected: "},
     .seen = {"PCIE function-level reset", "PCIE BTI transport created",
              "PCIE image of 228696 bytes taken: firmware runs", "BCM regulatory table 250 bytes"},
     .held = with(pcie_good, {"pcie: firmware runs, 2 images taken\n"})},

    // Files opened by a fixed name in /etc/strelkit/ are regular files, or none.
    uart_script_not_regular("boot_script_that_is_a_fifo_is_no_script",
                            R"(printf Internal >"$PROPS/ReleaseType"; H=$(od -An -tx1 "$PROPS/ProductHash" | tr -d ' \n')
                               mkdir -p "$R/etc/strelkit"; mkfifo "$R/etc/strelkit/$H.boot.script")",
                            "/etc/strelkit/{hash7}.boot.script"),
    uart_script_not_regular("boot_script_that_is_a_folder_is_no_script",
                            R"(printf Internal >"$PROPS/ReleaseType"; H=$(od -An -tx1 "$PROPS/ProductHash" | tr -d ' \n')
                               mkdir -p "$R/etc/strelkit/$H.boot.script")",
                            "/etc/strelkit/{hash7}.boot.script"),
    uart_script_not_regular("alternate_script_linked_to_a_device_is_no_script",
                            R"(printf Vendor >"$PROPS/ReleaseType"; printf lab >"$PROPS/AlternateScriptPrefix"
                               mkdir -p "$R/etc/strelkit"; ln -s /dev/zero "$R/etc/strelkit/lab.boot.script")",
                            "/etc/strelkit/lab.boot.script"),
    [] {
        // Same helper, but a link to itself fails to open rather than being seen as not regular,
        // so its first expected record is replaced.
        fault_case c = uart_script_not_regular(
            "boot_script_that_is_a_link_to_itself_is_no_script",
            R"(printf Internal >"$PROPS/ReleaseType"; H=$(od -An -tx1 "$PROPS/ProductHash" | tr -d ' \n')
               mkdir -p "$R/etc/strelkit"; ln -s "$H.boot.script" "$R/etc/strelkit/$H.boot.script")",
            "/etc/strelkit/{hash7}.boot.script");
        // The script record carries the loop error from the open, and the full UART boot log
        // follows as in the other script cases.
        c.log = with({tool("error", "Script /etc/strelkit/{hash7}.boot.script cannot be read, ignored: Too many levels "
                                    "of symbolic links")},
                     uart_boot_log);
        return c;
    }(),
    {.name = "init_image_that_is_a_link_to_nothing_is_no_file",
     .device = zax84,
     .word = "init",
     .fault = R"(mkdir -p "$R/etc/strelkit"; ln -s nowhere.hcd "$R/etc/strelkit/zax_init.hcd")",
     .repair = R"(rm "$R/etc/strelkit/zax_init.hcd")",
     .err = {"MSF-VS2: Finished sending MSF type 6 file to device"},
     .err_whole = false,
     .log = {tool("info", "stat_result=-1 file path=/etc/strelkit/zax_init.hcd"),
             tool("error", "/etc/strelkit/zax_init.hcd cannot be read, ignored: No such file or directory"),
             tool("info", "Using default init file"), tool("info", "INIT Done! for zax_platform=1")},
     .not_logged = {"Using non-default init file", "Unable to load HCD"},
     .seen = {"ZAX image 1 launched"},
     .held = zax_good},
    {.name = "init_image_that_is_a_fifo_is_no_file",
     .device = zax84,
     .word = "init",
     .fault = R"(mkdir -p "$R/etc/strelkit"; mkfifo "$R/etc/strelkit/zax_init.hcd")",
     .repair = R"(rm "$R/etc/strelkit/zax_init.hcd")",
     .err = {"MSF-VS2: Finished sending MSF type 6 file to device"},
     .err_whole = false,
     .log = {tool("info", "stat_result=0 file path=/etc/strelkit/zax_init.hcd"),
             tool("error", "/etc/strelkit/zax_init.hcd is not a regular file, ignored"),
             tool("info", "Using default init file"), tool("info", "INIT Done! for zax_platform=1")},
     .not_logged = {"Using non-default init file", "Unable to load HCD"},
     .seen = {"ZAX image 1 launched"},
     .held = zax_good},

    // PTB files.
    {.name = "ptb_missing_stops_the_bcm4377b2_boot",
     .device = pcie17,
     .fault = R"(mkdir "$D/ptb"; mv "$FW"/*.ptb "$D/ptb/")",
     .repair = R"(mv "$D/ptb"/* "$FW/")",
     .err = {"bcm returned 22", "Sequence boot failed with result 22 (a command's result)"},
     .log = {tool("info", "Expected ptb size is 250"), tool("info", "SKU is: K3P"),
             tool("info", "No PTB file matching BCM4377B2_*_Elm_OS_MUR_*K_K3P_*.ptb in " + fw_dir),
             tool("info", "SKU=K3P specific PTB file not found. Attempting to load default (non-SKU) PTB file"),
             tool("info", "No PTB file matching BCM4377B2_*_Elm_OS_MUR_*K_R_*.ptb in " + fw_dir),
             tool("error", "Critical: Unable to find default (non-SKU) PTB file at " + fw_dir),
             tool("error", "Unable to get regulatory data")},
     .seen = {"PCIE image of 228696 bytes taken: firmware runs", "BCM address"},
     .unseen = {"BCM regulatory", "BCM sleep mode"},
     .held = with(pcie_good, {"pcie: firmware runs, 2 images taken\n"})},
    {.name = "ptb_missing_is_passed_over_on_bcm4387c0",
     .device = {"--product", "25", "--chip", "BCM4387C0"},
     .fault = R"(mkdir "$D/ptb"; mv "$FW"/*.ptb "$D/ptb/")",
     .repair = R"(mv "$D/ptb"/* "$FW/")",
     .err = {},
     .log = {tool("info", "Expected ptb size is 260"),
             tool("error", "Critical: Unable to find default (non-SKU) PTB file at " + fw_dir),
             tool("error", "Unable to get regulatory data")},
     .seen = {"PCIE image of 452656 bytes taken: firmware runs", "BCM sleep mode 0f"},
     .unseen = {"BCM regulatory"},
     .held = {"pcie: firmware runs, 2 images taken\n", "bcm regulatory: 414 bytes",
              "bcm sleep mode: 0f 00 02 00 01 00 00 00 00 00 00 00"}},
    {.name = "ptb_missing_stops_the_bcm4387c2_boot",
     .device = {"--product", "25", "--chip", "BCM4387C2"},
     .fault = R"(mkdir "$D/ptb"; mv "$FW"/*.ptb "$D/ptb/")",
     .repair = R"(mv "$D/ptb"/* "$FW/")",
     .err = {"bcm returned 22", "Sequence boot failed with result 22 (a command's result)"},
     .log = {tool("info", "Expected ptb size is 520"),
             tool("error", "Critical: Unable to find default (non-SKU) PTB file at " + fw_dir),
             tool("error", "Unable to get regulatory data")},
     .seen = {"PCIE image of 447381 bytes taken: firmware runs"},
     .unseen = {"BCM regulatory", "BCM sleep mode"},
     .held = {"pcie: firmware runs, 2 images taken\n", "bcm regulatory: 621 bytes",
              "bcm sleep mode: 0f 00 02 00 01 00 00 00 00 00 00 00"}},
    {.name = "ptb_one_byte_too_long",
     .device = pcie17,
     .fault = R"(F=$(ls "$FW"/*.ptb); cp "$F" "$D/ptb"; printf x >>"$F")",
     .repair = R"(F=$(ls "$FW"/*.ptb); cp "$D/ptb" "$F")",
     .err = {"bcm returned 22", "Sequence boot failed with result 22 (a command's result)"},
     .log = {tool("info", "Loaded default non-SKU PTB file: " + ptb17), tool("error", "Regulatory file size not valid"),
             tool("error", "Unable to get regulatory data")},
     .unseen = {"BCM regulatory", "BCM sleep mode"},
     .held = with(pcie_good, {"pcie: firmware runs, 2 images taken\n"})},

    // Device properties.
    no_row("product_hash_missing", uart7, R"(mv "$PROPS/ProductHash" "$D/hash")",
           R"(mv "$D/hash" "$PROPS/ProductHash")", {not_open, "Sequence boot failed with result 10 (no firmware row for this device)"}, {tool("info", "Platform is (null)"), tool("error", "Sequence boot failed with result 10 (no firmware row for this device)")},
           {"No WiFi", "no firmware for this platform"}, uart_good),
    no_row("product_hash_too_short", uart7,
           R"(cp "$PROPS/ProductHash" "$D/hash"; head -c 19 "$D/hash" >"$PROPS/ProductHash")",
           R"(cp "$D/hash" "$PROPS/ProductHash")", {not_open, "Sequence boot failed with result 10 (no firmware row for this device)"}, {tool("info", "Platform is (null)")},
           {"No WiFi", "no firmware for this platform"}, uart_good),
    no_row("product_hash_as_hexadecimal_text", uart7,
           R"(cp "$PROPS/ProductHash" "$D/hash"; od -An -tx1 "$D/hash" | tr -d ' \n' >"$PROPS/ProductHash"
              echo text >"$PROPS/ProductHash.type")",
           R"(rm "$PROPS/ProductHash.type"; cp "$D/hash" "$PROPS/ProductHash")", {not_open, "Sequence boot failed with result 10 (no firmware row for this device)"},
           {tool("info", "Platform is (null)")}, {"No WiFi", "no firmware for this platform"}, uart_good),
    no_row("wifi_vendor_missing_retries_ten_times", uart7, R"(mv "$PROPS/WifiVendor" "$D/vendor")",
           R"(mv "$D/vendor" "$PROPS/WifiVendor")", {not_open, "Sequence boot failed with result 13 (no firmware row: the Wi-Fi vendor is not known)"},
           {tool("info", "Manufacturer is -1"), tool("error", "No WiFi - Iteration 0"), tool("error", "No WiFi - Iteration 9"),
            tool("info", "Manufacturer is -1"),
            tool("error", "Error - no firmware for this platform.  Looking for {hash7} (null) ALL"),
            tool("error", "Sequence boot failed with result 13 (no firmware row: the Wi-Fi vendor is not known)")},
           {"No WiFi - Iteration 10"}, uart_good),
    no_row("wifi_vendor_unknown_retries_once", uart7, R"(printf 'Murata ' >"$PROPS/WifiVendor")",
           R"(printf Murata >"$PROPS/WifiVendor")", {not_open, "Sequence boot failed with result 10 (no firmware row for this device)"},
           {tool("error", "Translating vendor Murata "), tool("info", "Manufacturer is 0"),
            tool("error", "No WiFi - Iteration 0"),
            tool("error", "Error - no firmware for this platform.  Looking for {hash7} (null) ALL"),
            tool("error", "Sequence boot failed with result 10 (no firmware row for this device)")},
           {"No WiFi - Iteration 1"}, uart_good),
    no_row("wifi_chipset_unknown", pcie17, R"(printf 4399 >"$PROPS/WifiChipset")", R"(printf 4377 >"$PROPS/WifiChipset")",
           {"Sequence boot failed with result 10 (no firmware row for this device)"},
           {tool("info", "wifiChipset: 4399"),
            tool("error", "Error - no firmware for this platform.  Looking for {hash17} BCM4399B2 MUR")},
           {"No WiFi - Iteration 1"}, with(pcie_good, {"pcie: firmware runs, 1 images taken\n"})),
    {.name = "wifi_chipset_appearing_late_is_waited_for",
     .device = pcie17,
     .fault = R"(mv "$PROPS/WifiChipset" "$D/chipset"
                 (after_record "couldn't find wifiChipset"; mv "$D/chipset" "$PROPS/WifiChipset") &)",
     .err = {},
     .log = {tool("error", "couldn't find wifiChipset, retrying.."),
             tool("info", "wifiChipset: 4377"), tool("default", "PCIe successfully transferred FW File"),
             tool("info", "Regulatory data loaded successfully")},
     .seen = {"PCIE image of 228696 bytes taken: firmware runs", "BCM regulatory table 250 bytes"},
     .held = with(pcie_good, {"pcie: firmware runs, 2 images taken\n"})},
    pcie_without_label("wifi_chipset_too_long_leaves_no_chip_label",
                       R"(printf 43777777777 >"$PROPS/WifiChipset")", R"(printf 4377 >"$PROPS/WifiChipset")", {tool("info", "wifiChipset: 43777777777"),
                                                                     tool("info", "ModuleInfo \"M=SIM V=m s=B2 P=4377\"")}),
    pcie_without_label("wifi_chipset_of_another_type_leaves_no_chip_label",
                       R"(echo bool >"$PROPS/WifiChipset.type")", R"(echo text >"$PROPS/WifiChipset.type")",
                       {tool("info", "wifiChipset: "), tool("info", "ModuleInfo \"M=SIM V=m s=B2 P=4377\"")}),
    // Without a chip label no row of a product of several chips is taken:
    // the first one would be another chip's firmware.
    {.name = "module_info_without_revision_takes_no_row_of_several_chips",
     .device = {"--product", "25", "--chip", "BCM4387C2"},
     .fault = R"(printf 'M=SIM V=u P=4387' >"$MI")",
     .repair = R"(printf 'M=SIM V=u s=C2 P=4387' >"$MI")",
     .err = {"Sequence boot failed with result 10 (no firmware row for this device)"},
     .log = {tool("error", "Failed to parse ModuleInfo property"),
             tool("error", "Chip label missing for product {hash25}, whose rows name several chips: no firmware row taken"),
             tool("error", "No WiFi - Iteration 0"),
             tool("error", "Error - no firmware for this platform.  Looking for {hash25} (null) USI"),
             tool("error", "Sequence boot failed with result 10 (no firmware row for this device)")},
     .not_logged = {"No WiFi - Iteration 1", "Expecting firmware file"},
     .unseen = {"PCIE", "BCM ", "H>C"},
     .held = {"pcie: firmware runs, 1 images taken\n", "bcm regulatory: 621 bytes"}},
    {.name = "module_info_appearing_late_is_waited_for",
     .device = pcie17,
     .fault = R"(mv "$MI" "$D/module"; (after_record "No ModuleInfo property"; mv "$D/module" "$MI") &)",
     .err = {},
     .log = {tool("info", "No ModuleInfo property. Retrying..."),
             tool("info", "ModuleInfo \"M=SIM V=m s=B2 P=4377\""), tool("default", "PCIe successfully transferred FW File"),
             tool("info", "Regulatory data loaded successfully")},
     .seen = {"PCIE image of 228696 bytes taken: firmware runs", "BCM regulatory table 250 bytes"},
     .held = with(pcie_good, {"pcie: firmware runs, 2 images taken\n"})},
    pcie_without_label("module_info_without_revision_leaves_no_chip_label",
                       R"(printf 'M=SIM V=m P=4377' >"$MI")", R"(printf 'M=SIM V=m s=B2 P=4377' >"$MI")",
                       {tool("info", "ModuleInfo \"M=SIM V=m P=4377\""), tool("error", "Failed to parse ModuleInfo property")}),
    {.name = "wsku_missing_loads_the_default_ptb",
     .device = pcie17,
     .fault = R"(rm "$PROPS/WSKU")",
     .err = {},
     .log = {tool("info", "Expected ptb size is 250"), tool("error", "SKU could not be determined"),
             tool("info", "PTB file matching BCM4377B2_*_Elm_OS_MUR_*K_R_*.ptb is BCM4377B2_ptb_Elm_OS_MUR_K_R_1.ptb"),
             tool("info", "Loaded SKU=(null) PTB file: " + ptb17), tool("info", "Regulatory data loaded successfully")},
     .seen = {"BCM regulatory table 250 bytes"},
     .held = pcie_good},
    {.name = "wsku_with_a_wildcard_is_refused_and_loads_the_default_ptb",
     .device = pcie17,
     .fault = R"(cp "$PROPS/WSKU" "$D/wsku"; printf 'ABCDEFGHK*Pxyzuv' >"$PROPS/WSKU")",
     .repair = R"(cp "$D/wsku" "$PROPS/WSKU")",
     .err = {},
     .log = {tool("error", "SKU K*P holds a wildcard, ignored"),
             tool("info", "PTB file matching BCM4377B2_*_Elm_OS_MUR_*K_R_*.ptb is BCM4377B2_ptb_Elm_OS_MUR_K_R_1.ptb"),
             tool("info", "Loaded SKU=(null) PTB file: " + ptb17), tool("info", "Regulatory data loaded successfully")},
     .seen = {"BCM regulatory table 250 bytes"},
     .held = pcie_good},
    {.name = "transport_encoding_missing_makes_the_kernel_device_a_uart",
     .device = zax84,
     .word = "init",
     .fault = R"(mv "$TREE/transport-encoding" "$D/encoding")",
     .repair = R"(mv "$D/encoding" "$TREE/transport-encoding")",
     .err = {not_open, "Unable to open device.", "device returned 3", "Sequence init failed with result 3 (a command's result)"},
     .log = {tool("info", "bluetooth power is now OFF"), tool("info", "bluetooth power is now ON"),
             tool("error", "connect(com.orvex.uart.bluetooth) failed (error = No such file or directory)")},
     .not_logged = {"orvexbt_"},
     .seen = {"POWER off (power-off line)", "POWER on (power-off line)"},
     .unseen = {"DRIVER", "ZAX "},
     .held = zax_good},
    {.name = "transport_encoding_too_short_is_no_encoding",
     .device = zax84,
     .word = "init",
     .fault = R"(cp "$TREE/transport-encoding" "$D/encoding"; printf '\006\000' >"$TREE/transport-encoding")",
     .repair = R"(cp "$D/encoding" "$TREE/transport-encoding")",
     .err = {not_open, "Unable to open device.", "device returned 3", "Sequence init failed with result 3 (a command's result)"},
     .log = {tool("debug", "DeviceTree transport-encoding of bluetooth holds 2 bytes, fewer than 4; ignored"),
             tool("error", "connect(com.orvex.uart.bluetooth) failed (error = No such file or directory)")},
     .not_logged = {"DeviceTree transport = "},
     .seen = {"POWER off (power-off line)"},
     .unseen = {"DRIVER", "ZAX "},
     .held = zax_good},
    {.name = "transport_encoding_as_text_is_no_encoding",
     .device = zax84,
     .word = "init",
     .fault = R"(cp "$TREE/transport-encoding" "$D/encoding"; printf 6 >"$TREE/transport-encoding"; echo text >"$TREE/transport-encoding.type")",
     .repair = R"(rm "$TREE/transport-encoding.type"; cp "$D/encoding" "$TREE/transport-encoding")",
     .err = {not_open, "Unable to open device.", "device returned 3", "Sequence init failed with result 3 (a command's result)"},
     .log = {tool("error", "connect(com.orvex.uart.bluetooth) failed (error = No such file or directory)")},
     .not_logged = {"DeviceTree transport = "},
     .seen = {"POWER off (power-off line)"},
     .unseen = {"DRIVER", "ZAX "},
     .held = zax_good},
    {.name = "transport_speed_missing_uses_the_default_speed",
     .device = uart7,
     .fault = R"(mv "$TREE/transport-speed" "$D/speed")",
     .repair = R"(mv "$D/speed" "$TREE/transport-speed")",
     .err = {not_open},
     .log = uart_boot_log,
     .not_logged = {"DeviceTree speed"},
     .seen = {"BCM speed 1500000", "BCM patch launched", "BCM speed 2400000", "BCM sleep mode"},
     .unseen = {"BCM speed 3000000"},
     .held = uart_good},
    {.name = "transport_speed_too_short_uses_the_default_speed",
     .device = uart7,
     .fault = R"(cp "$TREE/transport-speed" "$D/speed"; printf '\300\306' >"$TREE/transport-speed")",
     .repair = R"(cp "$D/speed" "$TREE/transport-speed")",
     .err = {not_open},
     .log = {tool("info", "Chip is BCM4355C0"),
             tool("debug", "DeviceTree transport-speed of bluetooth holds 2 bytes, fewer than 4; ignored"),
             tool("info", "Regulatory data loaded successfully")},
     .seen = {"BCM patch launched", "BCM speed 2400000", "BCM sleep mode"},
     .unseen = {"BCM speed 3000000"},
     .held = uart_good},
    {.name = "local_address_missing_stops_the_boot",
     .device = uart7,
     .fault = R"(mv "$TREE/local-mac-address" "$D/address")",
     .repair = R"(mv "$D/address" "$TREE/local-mac-address")",
     .err = {not_open, "bcm returned -1", "Sequence boot failed with result -1 (a command's result)"},
     .log = {tool("info", "Chip is BCM4355C0"), tool("error", "Failed to retrieve address from devicetree.")},
     .seen = {"BCM patch launched", "BCM speed 3000000"},
     .unseen = {"BCM address", "BCM sleep mode"},
     .held = uart_good},
    {.name = "local_address_too_short_stops_the_boot",
     .device = uart7,
     .fault = R"(cp "$TREE/local-mac-address" "$D/address"; printf '\002\245\027' >"$TREE/local-mac-address")",
     .repair = R"(cp "$D/address" "$TREE/local-mac-address")",
     .err = {not_open, "bcm returned -1", "Sequence boot failed with result -1 (a command's result)"},
     .log = {tool("error", "Failed to retrieve address from devicetree.")},
     .seen = {"BCM patch launched"},
     .unseen = {"BCM address", "BCM sleep mode"},
     .held = uart_good},
    {.name = "local_address_as_text_stops_the_boot",
     .device = uart7,
     .fault = R"(echo text >"$TREE/local-mac-address.type")",
     .repair = R"(rm "$TREE/local-mac-address.type")",
     .err = {not_open, "bcm returned -1", "Sequence boot failed with result -1 (a command's result)"},
     .log = {tool("error", "Failed to retrieve address from devicetree.")},
     .seen = {"BCM patch launched"},
     .unseen = {"BCM address", "BCM sleep mode"},
     .held = uart_good},

    // Control-line nodes.
    {.name = "power_off_node_missing_drives_nothing",
     .device = uart7,
     .fault = R"(mv "$R/dev/btpoweroff" "$D/btpoweroff")",
     .repair = R"(mv "$D/btpoweroff" "$R/dev/btpoweroff")",
     .err = {not_open},
     .log = uart_boot_log,
     .not_logged = {"reg on failed"},
     .seen = {"LINE wake asserted", "BCM patch launched", "BCM sleep mode"},
     .unseen = {"POWER", "LINE power-off"},
     .held = with(uart_good, {"line power-off: opened 1 times\n"})},
    {.name = "wake_node_missing_is_logged_and_passed_over",
     .device = uart7,
     .fault = R"(mv "$R/dev/btwake" "$D/btwake")",
     .repair = R"(mv "$D/btwake" "$R/dev/btwake")",
     .err = {not_open},
     .log = with({tool("error", "strelkit: wake failed: error 2")}, uart_boot_log),
     .seen = {"POWER off", "POWER on", "BCM patch launched", "BCM sleep mode"},
     .unseen = {"LINE wake"},
     .held = with(uart_good, {"line wake: opened 1 times\n"})},
    {.name = "reset_node_missing_is_not_needed_by_the_boot",
     .device = uart7,
     .fault = R"(mv "$R/dev/btreset" "$D/btreset")",
     .repair = R"(mv "$D/btreset" "$R/dev/btreset")",
     .err = {not_open},
     .log = uart_boot_log,
     .not_logged = {"reset failed"},
     .seen = {"POWER off", "POWER on", "BCM patch launched", "BCM sleep mode"},
     .held = with(uart_good, {"line reset: opened 0 times\n"})},
};

// gtest makes a fresh fixture for each case, so every case has its own temporary folder and root.
class PlatformFault : public testing::TestWithParam<fault_case> {
protected:
    // Fills the placeholders in expected texts. {root} becomes this test's root folder, {hash7},
    // {hash17} and {hash25} become those products' catalogue hashes, and {crc} becomes the UART
    // image checksum. fw17 thus becomes
    // <folder>/root/usr/share/firmware/bluetooth/BCM4377B2_….bin.
    std::string expand(const std::string &text) const
    {
        std::string out = replace_all(text, "{root}", (folder / "root").string());
        out = replace_all(out, "{hash7}", product_hash(7));
        out = replace_all(out, "{hash17}", product_hash(17));
        out = replace_all(out, "{hash25}", product_hash(25));
        return replace_all(out, "{crc}", image_crc(uart_image));
    }
    // Expands each text and keeps their order.
    std::vector<std::string> expanded(const std::vector<std::string> &texts) const
    {
        std::vector<std::string> out;
        for (const std::string &text : texts)
            out.push_back(expand(text));
        return out;
    }
    // Created with the prefix strelkit-pf; its root subfolder is the session root that both runs
    // share.
    const temp_folder folder{"strelkit-pf"};
};

TEST_P(PlatformFault, ReportsTheFaultAndLeavesNothingHalfDone)
{
    const fault_case &c = GetParam();
    // Both runs start the same sequence, so the second shows whether anything the first left
    // behind gets in its way.
    const std::vector<std::string> run{"-F", c.word};
    // The script is the shared names followed by the case's fault. between starts with a shell
    // wait, so background watchers have ended before the repair. FP_IMAGE gives the faults a UART
    // image to cut, and FP_PARTIAL the transport library that lacks an entry point. The summary
    // goes to a file, and the whole session is limited to 120 seconds.
    const sim_session_result s =
        run_session({.device = c.device,
                     .transcript = true,
                     .summary = sim_summary::file,
                     .root = (folder / "root").string(),
                     .script = std::string(fault_names) + c.fault,
                     .runs = {run, run},
                     .between = std::string("wait\n") + c.repair,
                     .env = {{"FP_IMAGE", (current_catalogue / "images" / uart_image).string()},
                             {"FP_PARTIAL", STRELKIT_PARTIAL_TRANSPORT}},
                     .limit = std::chrono::milliseconds(120000)});
    // The session itself must finish in time and exit 0; otherwise its run results are not
    // examined.
    ASSERT_FALSE(s.sim.timed_out) << s.sim.err;
    ASSERT_EQ(s.sim.status, 0) << s.sim.err;
    // Asserted so that runs[0] and runs[1] below exist.
    ASSERT_EQ(s.runs.size(), 2u);
    // faulty is the run on the broken device, and mended is the run after the repair in the same
    // root.
    const sim_run_result &faulty = s.runs[0], &mended = s.runs[1];

    // The faulty run.
    EXPECT_EQ(faulty.status, c.status);
    // Only err and log are expanded before matching; not_logged, seen and unseen are used as
    // written.
    const std::vector<std::string> want_err = expanded(c.err);
    if (c.err_whole) {
        std::vector<std::string> err;
        // getline drops the newlines and a trailing newline adds no empty line, so "a\nb\n"
        // becomes the two lines a and b.
        std::istringstream lines(faulty.err);
        for (std::string line; std::getline(lines, line);)
            err.push_back(line);
        EXPECT_EQ(err, want_err);
    } else {
        // Line by line, in order among other lines, for cases whose standard error also carries
        // progress messages.
        EXPECT_TRUE(in_order(faulty.err, want_err, order_unit::line));
    }
    // Records match as whole log lines, in order.
    EXPECT_TRUE(in_order(faulty.log, expanded(c.log), order_unit::line));
    // Each text must be absent from the whole first-run log, not only from the records between the
    // expected ones.
    for (const auto &text : c.not_logged)
        EXPECT_EQ(faulty.log.find(text), std::string::npos) << text << " in\n" << faulty.log;
    // Matched as substrings in order, so a text listed twice, such as two read statuses, needs two
    // separate transcript lines.
    EXPECT_TRUE(in_order(faulty.transcript, c.seen));
    for (const auto &text : c.unseen)
        EXPECT_EQ(faulty.transcript.find(text), std::string::npos) << text << " in\n" << faulty.transcript;

    // The same root mended: the sequence reaches the full good state.
    EXPECT_EQ(mended.status, 0) << mended.err;
    // The summary describes the whole session, so the good state must hold after the second run
    // whatever the first left behind; {crc} in uart_good is filled in here.
    for (const auto &line : c.held)
        EXPECT_NE(s.summary.find(expand(line)), std::string::npos) << expand(line) << " in\n" << s.summary;
}

// Each instantiation is named by its case's name, so a failure names the fault directly.
INSTANTIATE_TEST_SUITE_P(Cases, PlatformFault, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<fault_case> &row) { return std::string(row.param.name); });

} // namespace
