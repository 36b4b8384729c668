// Every command of a boot sequence answered with an error status, with noise,
// with a cut event or not at all: the result, the messages and the log records
// of that boot, and that the next clean boot in the same simulator session
// brings the chip to its full state.
#include "catalogue_images.h"
#include "log_records.h"
#include "output_texts.h"
#include "sim_session.h"
#include "transport/hci_opcodes.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// One simulator session: a boot with the fault, then a clean one.
struct session_request {
    std::vector<std::string> sim_options;
    std::string program = "strelkit";
    std::string word = "boot";
    std::string fault;
};

// Runs the sessions side by side, each its own simulator; every run ends by itself.
std::vector<sim_session_result> boot_sessions(const std::vector<session_request> &requests)
{
    std::vector<sim_session> sessions;
    for (const session_request &r : requests) {
        const std::vector<std::string> run{"-F", r.word};
        sim_session s{.device = r.sim_options,
                      .transcript = true,
                      .summary = sim_summary::file,
                      .program = r.program,
                      .runs = {run, run},
                      .limit = std::chrono::milliseconds(90000)};
        if (!r.fault.empty())
            s.faults.push_back(r.fault);
        sessions.push_back(std::move(s));
    }
    std::vector<sim_session_result> results = run_sessions(sessions, sessions.size());
    for (const sim_session_result &r : results)
        EXPECT_FALSE(r.sim.timed_out);
    return results;
}

// ---------------------------------------------------------------------------
// The UART boot sequences of the Broadcom chips.

// How the tool takes the answer to a command of the boot.
enum answer_check {
    AWAIT_SETTER,   // a bcm setter's wait for its Command Complete
    AWAIT_DOWNLOAD, // the download-mode command
    AWAIT_RECORD,   // a Write RAM or Launch RAM record of the download
    AWAIT_RESET,    // hci reset: reports a bad status and goes on
    AWAIT_VERSION,  // the version read that names the chip before the download
    AWAIT_PTB,      // the regulatory table
};

struct sent_command {
    const char *line; // the sequence's line that sends it
    uint16_t opcode;
    int match;         // which command of that opcode in the boot, from 1
    answer_check check;
    bool after_launch; // sent once the patch runs
};

struct uart_product {
    const char *name;
    int number;
    const char *image;
    const char *sleep_mode;
    const char *regulatory;
    std::vector<sent_command> commands; // every command of the boot, in order (Write RAM: the first and the last)
};

std::vector<sent_command> boot_commands(const char *first_speed, int records, bool reset_after_launch, bool regulatory)
{
    std::vector<sent_command> list = {
        {"hci reset", HCI_OP_RESET, 1, AWAIT_RESET, false},
        {first_speed, BCM_OP_UPDATE_UART_BAUD_RATE, 1, AWAIT_SETTER, false},
        {"bcm -W", HCI_OP_READ_LOCAL_VERSION, 1, AWAIT_VERSION, false},
        {"bcm -W", BCM_OP_DOWNLOAD_MINIDRIVER, 1, AWAIT_DOWNLOAD, false},
        {"bcm -W", BCM_OP_WRITE_RAM, 1, AWAIT_RECORD, false},
        {"bcm -W", BCM_OP_WRITE_RAM, records, AWAIT_RECORD, false},
        {"bcm -W", BCM_OP_LAUNCH_RAM, 1, AWAIT_RECORD, false},
        {"bcm -B", BCM_OP_UPDATE_UART_BAUD_RATE, 2, AWAIT_SETTER, true},
    };
    if (reset_after_launch)
        list.push_back({"hci reset", HCI_OP_RESET, 2, AWAIT_RESET, true});
    list.push_back({"bcm -A", BCM_OP_WRITE_BD_ADDR, 1, AWAIT_SETTER, true});
    list.push_back({"bcm -N", HCI_OP_WRITE_LOCAL_NAME, 1, AWAIT_SETTER, true});
    if (regulatory)
        list.push_back({"bcm -x", BCM_OP_WRITE_REGULATORY_TABLE, 1, AWAIT_PTB, true});
    list.push_back({"bcm -s", BCM_OP_SET_SLEEP_MODE, 1, AWAIT_SETTER, true});
    return list;
}

const uart_product &product(int number)
{
    static const uart_product products[] = {
        {"uart_boot_1500000_regulatory_nopulse", 7, "BCM4355C0_18.1.203.5323_Cedar_OS_MUR_MCC_TRS_20200320.hcd",
         "01 00 00 01 01 00 01 00 00 00 00 00", "210 bytes, crc32 480932db", boot_commands("bcm -b 1500000", 356, false, true)},
        {"uart_boot_pulsed", 1, "BCM4350C5_18.1.235.4871_Alder_OS_MUR_BM_MCC_20200727.hcd",
         "01 00 00 01 01 00 01 00 00 00 00 01", "none", boot_commands("bcm -B", 314, false, false)},
        {"uart_boot_reset_pulsed", 5, "BCM43452A2_18.1.139.568_Birch_OS_MUR_20200320.hcd",
         "01 00 00 01 01 00 01 00 00 00 00 01", "none", boot_commands("bcm -B", 287, true, false)},
    };
    for (const auto &p : products)
        if (p.number == number)
            return p;
    return products[0];
}

constexpr int uart_products[] = {7, 1, 5};

// What a clean boot writes on standard error: the chip label is asked for
// before the sequence opens the port.
constexpr char clean_err[] = "Device not open yet, use 'device' to open it.\n";

std::string full_state_problems(const uart_product &p, const std::string &summary)
{
    std::string problems;
    const std::vector<std::string> lines = {
        ", crc32 " + image_crc(p.image) + ", launched",
        "bcm speed: 3000000\n",
        std::string("bcm sleep mode: ") + p.sleep_mode + " (asleep)\n",
        std::string("bcm regulatory: ") + p.regulatory + "\n",
        "uart: chip at 3000000, host at 3000000\n",
    };
    for (const std::string &line : lines)
        if (summary.find(line) == std::string::npos)
            problems += "missing \"" + line + "\"\n";
    return problems;
}

// Every launch the chip saw carried the whole image.
std::string partial_launches(const uart_product &p, const std::string &transcript)
{
    const std::string crc = "crc32 " + image_crc(p.image) + ";";
    std::string problems;
    std::stringstream lines(transcript);
    for (std::string line; std::getline(lines, line);)
        if (line.find("BCM patch launched") != std::string::npos && line.find(crc) == std::string::npos)
            problems += line.substr(0, 160) + "\n";
    return problems;
}

std::string without_nth(std::string text, const std::string &what, int n)
{
    size_t at = std::string::npos;
    for (int i = 0; i < n; ++i) {
        at = text.find(what, at == std::string::npos ? 0 : at + what.size());
        if (at == std::string::npos)
            return text;
    }
    return text.erase(at, what.size());
}

// The clean boot sends exactly the commands the table lists.
TEST(BootFault, TheTablesListEveryCommandOfEachBoot)
{
    std::vector<session_request> requests;
    for (int number : uart_products)
        requests.push_back({{"--product", std::to_string(number)}});
    const std::vector<sim_session_result> results = boot_sessions(requests);
    ASSERT_EQ(results.size(), requests.size());
    for (size_t i = 0; i < results.size(); ++i) {
        const uart_product &p = product(uart_products[i]);
        SCOPED_TRACE(p.name);
        std::map<uint16_t, int> counts;
        for (const sent_command &c : p.commands)
            counts[c.opcode] = std::max(counts[c.opcode], c.match);
        // Two clean boots in the session.
        std::string listed;
        int total = 0;
        for (const auto &[opcode, count] : counts) {
            char entry[32];
            std::snprintf(entry, sizeof entry, " 0x%04x x%d", opcode, 2 * count);
            listed += entry;
            total += 2 * count;
        }
        EXPECT_NE(results[i].summary.find("commands received: " + std::to_string(total) + " (" + listed.substr(1) + ")\n"),
                  std::string::npos)
            << results[i].summary;
        EXPECT_EQ(results[i].runs[0].status, 0);
        EXPECT_EQ(results[i].runs[0].err, clean_err);
        EXPECT_EQ(full_state_problems(p, results[i].summary), "");
    }
}

// How the chip answers the command: refused with a status, cut before its
// status, or not at all (noise on the UART is no answer either).
enum answer_form { FORM_REFUSED, FORM_CUT, FORM_UNANSWERED };

struct fault_form {
    const char *name;
    const char *answer; // the answer form of the --fault
    answer_form form;
};

constexpr fault_form fault_forms[] = {
    {"status", "status:0x01", FORM_REFUSED},
    {"garbage", "garbage", FORM_UNANSWERED},
    {"short", "short", FORM_CUT},
    {"silent", "silent", FORM_UNANSWERED},
};

// The record of a wait that reached its deadline.
std::string no_answer(uint16_t opcode)
{
    char text[96];
    std::snprintf(text, sizeof text, "HCI command 0x%04X: no answer within 10000 ms", opcode);
    return text;
}

// The record of a Command Complete that refuses the command.
std::string refused(uint16_t opcode)
{
    char text[160];
    std::snprintf(text, sizeof text, "EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x%x 0x%x 0x1], waiting for [0x%x] !",
                  opcode & 0xFF, opcode >> 8, opcode);
    return text;
}

// The record of a late answer still owed when the next command of its opcode
// goes out, and has not come within the debt's deadline.
std::string never_came(uint16_t opcode)
{
    char text[96];
    std::snprintf(text, sizeof text, "HCI command 0x%04X: its late answer did not come; the next one goes out", opcode);
    return text;
}

// A failed command's error records: a wait that ended at its deadline says
// so first, then the tail.
std::vector<std::string> records_after_wait(answer_form form, uint16_t opcode, std::initializer_list<std::string> tail)
{
    std::vector<std::string> all;
    if (form == FORM_UNANSWERED)
        all.push_back(no_answer(opcode));
    all.insert(all.end(), tail);
    return all;
}

// A query's error records (hci_query): the wait's, or what the query says
// of a refused or cut answer, then the tail.
std::vector<std::string> records_after_query(answer_form form, uint16_t opcode, std::initializer_list<std::string> tail)
{
    std::vector<std::string> all = records_after_wait(form, opcode, {});
    char text[96];
    if (form == FORM_REFUSED) {
        std::snprintf(text, sizeof text, "HCI command 0x%04X refused: status 0x01", opcode);
        all.push_back(text);
    } else if (form == FORM_CUT) {
        std::snprintf(text, sizeof text, "HCI command 0x%04X: answer cut before its status", opcode);
        all.push_back(text);
    }
    all.insert(all.end(), tail);
    return all;
}

struct uart_case {
    int product;
    size_t command;
};

void PrintTo(const uart_case &c, std::ostream *os)
{
    const sent_command &s = product(c.product).commands[c.command];
    *os << "product " << c.product << " " << s.line << " " << hex(s.opcode) << " #" << s.match;
}

// What the first run must log (its own error records) and print after the
// clean run's error text.
struct expected_failure {
    std::vector<std::string> records;
    std::string err_tail;
    bool completes = false; // the boot goes on to its end
};

// A sequence that stops at a failing line: -F names it and the line's result.
expected_failure stopped_at(std::vector<std::string> records, const char *line, int result)
{
    const std::string stopped =
        "Sequence boot failed with result " + std::to_string(result) + " (a command's result)";
    records.push_back(stopped);
    return {std::move(records), std::string(line) + "\n" + stopped + "\n"};
}

expected_failure expected_for(const sent_command &c, answer_form form)
{
    const std::string wait = form == FORM_REFUSED ? refused(c.opcode) : std::string("EVNT: Empty");
    auto records = [&](std::initializer_list<std::string> tail) { return records_after_wait(form, c.opcode, tail); };
    switch (c.check) {
    case AWAIT_SETTER:
        return stopped_at(records({wait}), "bcm returned -1", -1);
    case AWAIT_DOWNLOAD:
        return stopped_at(records({wait, "*** Command failed!"}), "bcm returned -1", -1);
    case AWAIT_RECORD:
        return stopped_at(records({wait, "Command result code was hosed!"}), "bcm returned -1", -1);
    case AWAIT_RESET:
        // hci reset reports a bad status, or an answer cut before it, and counts as done.
        if (form == FORM_CUT)
            return {{"HCI Reset failed, got unexpected data:", " 0E", " 03", " 01", " 03", " 0C"}, "", true};
        if (form == FORM_REFUSED)
            return {{"HCI Reset failed, got unexpected data:", " 0E", " 04", " 01", " 03", " 0C", " 01"}, "", true};
        return stopped_at(records({}), "hci returned -1", -1);
    case AWAIT_VERSION:
        // No version, no chip label: no image is chosen on a guess.
        return stopped_at(
            records_after_query(form, c.opcode, {"The chip could not be identified: no firmware to download"}),
            "bcm returned -1", -1);
    case AWAIT_PTB:
        return stopped_at(records({"Error in sending regulatory data"}), "bcm returned 23", 23);
    }
    return {};
}

class UartBootFault : public testing::TestWithParam<uart_case> {};

TEST_P(UartBootFault, FailsAsTheCommandSaysAndLeavesNothingHalfDone)
{
    const uart_product &p = product(GetParam().product);
    const sent_command &c = p.commands[GetParam().command];
    std::vector<session_request> requests;
    for (const fault_form &f : fault_forms) {
        char fault_form[96];
        std::snprintf(fault_form, sizeof fault_form, "cmd:0x%04x=%s@%d*1", c.opcode, f.answer, c.match);
        requests.push_back({{"--product", std::to_string(p.number)}, "strelkit", "boot", fault_form});
    }
    const std::vector<sim_session_result> results = boot_sessions(requests);
    ASSERT_EQ(results.size(), requests.size());
    for (size_t i = 0; i < results.size(); ++i) {
        const fault_form &f = fault_forms[i];
        const sim_session_result &s = results[i];
        const sim_run_result &first = s.runs[0], &second = s.runs[1];
        SCOPED_TRACE(std::string(f.name) + " (" + requests[i].fault + ")");
        EXPECT_EQ(s.sim.status, 0) << s.sim.err;
        EXPECT_NE(s.transcript.find("FAULT " + requests[i].fault + "\n"), std::string::npos) << "the fault was not taken";

        const std::string &first_part = first.transcript;
        const expected_failure e = expected_for(c, f.form);
        // -F reports no sequence result in its exit status; every run ends by itself.
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(first.err, clean_err + e.err_tail);
        EXPECT_EQ(failure_records(first.log, second.log), e.records) << first.log;
        if (e.completes) {
            EXPECT_EQ(first.out, without_nth(second.out, "Issued HCI Reset\n", c.match));
            EXPECT_NE(first_part.find("BCM sleep mode " + std::string(p.sleep_mode)), std::string::npos)
                << "the boot did not go on to its end";
        } else {
            EXPECT_EQ(second.out.rfind(first.out, 0), 0u) << first.out;
            if (!c.after_launch) {
                EXPECT_EQ(first_part.find("BCM patch launched"), std::string::npos);
            }
        }
        EXPECT_EQ(partial_launches(p, s.transcript), "");

        // The next clean boot in the same session trusts nothing the failed one left.
        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(second.err, clean_err);
        EXPECT_EQ(full_state_problems(p, s.summary), "") << s.summary;
    }
}

// Product 5's sequence is product 1's with a second hci reset once the patch
// runs; its other lines are tested on product 1.
bool in_matrix(int number, const sent_command &c)
{
    return number != 5 || (c.opcode == HCI_OP_RESET && c.match == 2);
}

std::vector<uart_case> uart_cases()
{
    std::vector<uart_case> cases;
    for (int number : uart_products)
        for (size_t i = 0; i < product(number).commands.size(); ++i)
            if (in_matrix(number, product(number).commands[i]))
                cases.push_back({number, i});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Commands, UartBootFault, testing::ValuesIn(uart_cases()),
                         [](const testing::TestParamInfo<uart_case> &row) {
                             const sent_command &c = product(row.param.product).commands[row.param.command];
                             char name[64];
                             std::snprintf(name, sizeof name, "product%d_%04x_%d", row.param.product, c.opcode,
                                           c.match);
                             return std::string(name);
                         });

// ---------------------------------------------------------------------------
// The PCIe boot (product 17) and the maker's own chip (product 84, its init on
// the kernel HCI transport): each command refused with a status, answered with
// a Command Complete cut before its status, or left unanswered until its
// deadline. Both transports count the event header in the length they report,
// so a cut answer must not pass for a good one there either.

// The platform query logs the answer from its number of packets on.
std::string platform_refused(bool is_short)
{
    return std::string("EVNT: Invalid opcode Got:[0x1 0x1f 0xfe ") + (is_short ? "0x0" : "0x1") +
           " 0x0 0x0], waiting for [0xfe1f] !";
}

// How the option that sends the command takes a bad answer.
enum chip_check {
    CHECK_WAIT,         // the Command Complete wait of a bcm or zax option
    CHECK_PTB,          // bcm -x: the reply's status
    CHECK_POWER_TABLE,  // zax -K: a power-table record
    CHECK_COUNTRY,      // zax -K: the country code, logged only
    CHECK_IMAGE,        // zax -W: an image record; init logs its failure and returns 0
    CHECK_PLATFORM,     // zax -W: the platform query; no platform, no image
    CHECK_STATUS_BLOCK, // zax -U: the status block
    CHECK_QUERY,        // zax -U: the versions or the address, taken only from a whole accepted answer
    CHECK_CHUNK,        // zax -Q: a bad chunk is reported and the download goes on
};

struct chip_case {
    const char *name;
    int product;
    const char *word;
    uint16_t opcode;
    int match;
    chip_check check;
    const char *returned = nullptr; // the runner's line for the failing option
};

void PrintTo(const chip_case &c, std::ostream *os) { *os << c.name; }

struct chip_failure {
    std::vector<std::string> records;
    std::vector<std::string> returned;
};

chip_failure chip_records(const chip_case &c, answer_form form)
{
    const std::string wait = form == FORM_REFUSED ? refused(c.opcode) : std::string("EVNT: Empty");
    std::vector<std::string> returned;
    if (c.returned != nullptr)
        returned.push_back(c.returned);
    auto records = [&](std::initializer_list<std::string> tail) { return records_after_wait(form, c.opcode, tail); };
    // A command that goes after an unanswered one waits for its late answer first.
    auto then_waited = [&](std::vector<std::string> all) {
        if (form == FORM_UNANSWERED)
            all.push_back(never_came(c.opcode));
        return all;
    };
    switch (c.check) {
    case CHECK_WAIT:
        return {records({wait}), returned};
    case CHECK_PTB:
        return {records({"Error in sending regulatory data"}), returned};
    case CHECK_POWER_TABLE:
        return {then_waited(records({wait, "zax_download_power_tables: Command result code was hosed!",
                                     "Power tables download failed!!!"})),
                returned};
    case CHECK_COUNTRY:
        return {then_waited(records({"Unable to set country code"})), returned};
    case CHECK_IMAGE: {
        // The image is two Write RAM records and its Launch RAM: the failing
        // one and those before it stay in the chip.
        const int kept = c.opcode == BCM_OP_LAUNCH_RAM ? 3 : c.match;
        return {then_waited(records({wait, "Command result code was hosed!",
                                     "Records already sent stay in the chip: " + std::to_string(kept) +
                                         " of this download; power cycle or reset it before another download",
                                     "INIT failed!!! for the platform- zax_platform=1"})),
                returned};
    }
    case CHECK_PLATFORM:
        // zax -U asks for the status block again once the late answer was given its time.
        if (form == FORM_UNANSWERED)
            return {records({"No init script for the platform- zax_platform=255", never_came(c.opcode)}), returned};
        return {{platform_refused(form == FORM_CUT), "No init script for the platform- zax_platform=255"}, returned};
    case CHECK_STATUS_BLOCK:
        if (form == FORM_UNANSWERED)
            return {records({}), returned};
        return {{platform_refused(form == FORM_CUT)}, returned};
    case CHECK_QUERY:
        return {records_after_query(form, c.opcode, {}), returned};
    case CHECK_CHUNK: {
        // The first chunk command is type 7's, the second type 6's: the type
        // of the failed chunk does not say it finished.
        const std::string failed = std::string("MSF-VS2: type ") + (c.match == 1 ? "7" : "6") +
                                   ": chunk 0 failed; the calibration may be incomplete";
        if (form == FORM_UNANSWERED)
            return {then_waited(records({"MSF chunk 0: no answer", failed})), returned};
        if (form == FORM_CUT)
            return {{"MSF chunk 0: answer cut before its status", failed}, returned};
        return {{"MSF chunk 0 refused: status 0x01", failed}, returned};
    }
    }
    return {};
}

// The sequence stops at the failing option, and -F names the option's result.
chip_failure chip_expected(const chip_case &c, answer_form form)
{
    chip_failure e = chip_records(c, form);
    if (c.returned != nullptr) {
        const std::string line = c.returned;
        e.records.push_back(std::string("Sequence ") + c.word + " failed with result " +
                            line.substr(line.rfind(' ') + 1) + " (a command's result)");
    }
    return e;
}

// What the chip holds after the clean run.
std::vector<std::string> pcie_state()
{
    return {
        "bcm sleep mode: 0f 00 02 00 01 00 00 00 00 00 00 00 (asleep)\n",
        "bcm regulatory: 250 bytes, crc32 18dc22af\n",
        "pcie: firmware runs",
    };
}

std::vector<std::string> zax_state()
{
    return {
        "zax: image 1 launched: 3 records, 52 bytes\n",
        "zax: calibration type 6: 4 bytes in 1 chunks\n",
        "zax: calibration type 7: 4 bytes in 1 chunks\n",
        "zax: power table: 10 records (0xfd2b x1 0xfd2d x6 0xfd2f x3)\n",
        "zax: country code 0x00\n",
    };
}

class ChipBootFault : public testing::TestWithParam<chip_case> {};

TEST_P(ChipBootFault, ABadAnswerFailsAsItsOptionSays)
{
    const chip_case &c = GetParam();
    const fault_form forms[] = {fault_forms[0], fault_forms[2], fault_forms[3]};
    std::vector<session_request> requests;
    for (const fault_form &f : forms) {
        char fault_form[96];
        std::snprintf(fault_form, sizeof fault_form, "cmd:0x%04x=%s@%d*1", c.opcode, f.answer, c.match);
        requests.push_back({{"--product", std::to_string(c.product)}, "strelkit", c.word, fault_form});
    }
    const std::vector<sim_session_result> results = boot_sessions(requests);
    ASSERT_EQ(results.size(), requests.size());
    for (size_t i = 0; i < results.size(); ++i) {
        const sim_session_result &s = results[i];
        const sim_run_result &first = s.runs[0], &second = s.runs[1];
        SCOPED_TRACE(requests[i].fault);
        EXPECT_EQ(s.sim.status, 0) << s.sim.err;
        EXPECT_NE(s.transcript.find("FAULT " + requests[i].fault + "\n"), std::string::npos) << "the fault was not taken";
        const chip_failure e = chip_expected(c, forms[i].form);
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(failure_records(first.log, second.log), e.records) << first.log;
        EXPECT_EQ(returned_lines(first.err), e.returned) << first.err;
        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(returned_lines(second.err), std::vector<std::string>{}) << second.err;
        for (const std::string &line : c.product == 17 ? pcie_state() : zax_state())
            EXPECT_NE(s.summary.find(line), std::string::npos) << line << " in\n" << s.summary;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ChipBootFault,
    testing::Values(
        chip_case{"pcie_address", 17, "boot", BCM_OP_WRITE_BD_ADDR, 1, CHECK_WAIT, "bcm returned -1"},
        chip_case{"pcie_name", 17, "boot", HCI_OP_WRITE_LOCAL_NAME, 1, CHECK_WAIT, "bcm returned -1"},
        chip_case{"pcie_regulatory", 17, "boot", BCM_OP_WRITE_REGULATORY_TABLE, 1, CHECK_PTB, "bcm returned 23"},
        chip_case{"pcie_sleep_mode", 17, "boot", BCM_OP_SET_SLEEP_MODE, 1, CHECK_WAIT, "bcm returned -1"},
        // zax -Q: a refused, cut or unanswered chunk is reported; the option still gives 0.
        chip_case{"zax_calibration_7", 84, "init", ZAX_OP_CALIBRATION_CHUNK_BY_TYPE, 1, CHECK_CHUNK},
        chip_case{"zax_calibration_6", 84, "init", ZAX_OP_CALIBRATION_CHUNK_BY_TYPE, 2, CHECK_CHUNK},
        chip_case{"zax_power_table_first", 84, "init", ZAX_OP_POWER_TABLE_HEADER, 1, CHECK_POWER_TABLE, "zax returned 255"},
        chip_case{"zax_power_table_middle", 84, "init", ZAX_OP_POWER_TABLE_ENTRY, 1, CHECK_POWER_TABLE, "zax returned 255"},
        chip_case{"zax_power_table_last", 84, "init", ZAX_OP_POWER_TABLE_LIMIT, 3, CHECK_POWER_TABLE, "zax returned 255"},
        chip_case{"zax_country_code", 84, "init", ZAX_OP_SET_COUNTRY_CODE, 1, CHECK_COUNTRY},
        chip_case{"zax_platform", 84, "init", ZAX_OP_SYSTEM_STATUS, 1, CHECK_PLATFORM},
        chip_case{"zax_image_first", 84, "init", BCM_OP_WRITE_RAM, 1, CHECK_IMAGE},
        chip_case{"zax_image_second", 84, "init", BCM_OP_WRITE_RAM, 2, CHECK_IMAGE},
        chip_case{"zax_image_launch", 84, "init", BCM_OP_LAUNCH_RAM, 1, CHECK_IMAGE},
        chip_case{"zax_random_seed", 84, "init", ZAX_OP_RANDOM_SEED, 1, CHECK_WAIT, "zax returned 65535"},
        chip_case{"zax_address", 84, "init", ZAX_OP_WRITE_BD_ADDR, 1, CHECK_WAIT, "zax returned -1"},
        chip_case{"zax_name", 84, "init", HCI_OP_WRITE_LOCAL_NAME, 1, CHECK_WAIT, "zax returned -1"},
        // zax -U prints nothing that a whole, accepted answer did not carry.
        chip_case{"zax_versions", 84, "init", ZAX_OP_FIRMWARE_VERSIONS, 1, CHECK_QUERY, "zax returned 65535"},
        chip_case{"zax_status_block", 84, "init", ZAX_OP_SYSTEM_STATUS, 2, CHECK_STATUS_BLOCK, "zax returned 65535"},
        chip_case{"zax_address_read", 84, "init", HCI_OP_READ_BD_ADDR, 1, CHECK_QUERY, "zax returned 65535"}),
    [](const testing::TestParamInfo<chip_case> &row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Silence through the message service: a deepsleep requested with
// RunBuiltinScript whose command gets no answer ends at the request's watchdog.

struct watchdog_case {
    const char *name;
    const char *program;
    const char *release;
    const char *fault; // @2: the boot before the request sends the first one
};

void PrintTo(const watchdog_case &c, std::ostream *os) { *os << c.name; }

class ServiceSilence : public testing::TestWithParam<watchdog_case> {};

TEST_P(ServiceSilence, TheWatchdogEndsTheProcessWithoutAReply)
{
    const watchdog_case &c = GetParam();
    const std::string script =
        "\"$STRELKIT_TOOL\" -F boot >/dev/null 2>&1\n"
        "\"$STRELKIT_TOOL\" -R >/dev/null 2>&1 & p=$!\n"
        "for i in $(seq 100); do busctl status com.orvex.Strelkit >/dev/null 2>&1 && break; sleep 0.05; done\n"
        "busctl call com.orvex.Strelkit /com/orvex/Strelkit com.orvex.Strelkit Request 'a{sv}' 2 "
        "kMsgId s RunBuiltinScript kMsgArgs 'a{sv}' 1 script s deepsleep\n"
        "echo \"client=$?\"\nwait $p\necho \"service=$?\"\n";
    const sim_session_result s = run_session({.device = {"--product", "1", "--release", c.release},
                                              .faults = {c.fault},
                                              .transcript = true,
                                              .dbus = true,
                                              .script = script,
                                              .env = {{"STRELKIT_TOOL", built_program(c.program)}},
                                              .limit = std::chrono::milliseconds(60000)});
    const child_result &r = s.sim;
    const std::string &log = s.log, &transcript = s.transcript;
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "client=1\nservice=1\n");
    EXPECT_EQ(r.err, "Call failed: Message recipient disconnected from message bus without replying\n");
    EXPECT_NE(transcript.find(std::string("FAULT ") + c.fault + "\n"), std::string::npos) << transcript;
    const std::vector<std::string> errors = error_records(log);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "Strelkit timed out! Exiting..."), 1) << log;
    ASSERT_FALSE(errors.empty()) << log;
    EXPECT_EQ(errors.back(), "Strelkit timed out! Exiting...") << log;
    EXPECT_EQ(log.find("builtin script completed"), std::string::npos) << log;
}

// The deepsleep watchdog: 4 s, and 1 s in the release-142 build.
INSTANTIATE_TEST_SUITE_P(
    Deepsleep, ServiceSilence,
    testing::Values(watchdog_case{"sleep_mode", "strelkit", "146", "cmd:0xfc27=silent@2*1"},
                    watchdog_case{"reset_r142", "strelkit-r142", "142", "cmd:0x0c03=silent@2*1"}),
    [](const testing::TestParamInfo<watchdog_case> &row) { return std::string(row.param.name); });

// A long-lived service: a boot whose download fails part-way, then a second
// boot in the same process, which must send the whole image again.
TEST(ServiceBootFault, ABootAfterAPartialDownloadSendsTheWholeImage)
{
    const std::string script =
        "\"$STRELKIT_TOOL\" -R >/dev/null 2>&1 & p=$!\n"
        "for i in $(seq 100); do busctl status com.orvex.Strelkit >/dev/null 2>&1 && break; sleep 0.05; done\n"
        "for n in 1 2; do busctl call com.orvex.Strelkit /com/orvex/Strelkit com.orvex.Strelkit Request 'a{sv}' 2 "
        "kMsgId s RunBuiltinScript kMsgArgs 'a{sv}' 1 script s boot; done\n"
        "kill $p\nwait $p\n";
    const sim_session_result s = run_session({.device = {"--product", "1"},
                                              .faults = {"cmd:0xfc4c=status:0x01@100*1"},
                                              .transcript = true,
                                              .summary = sim_summary::file,
                                              .dbus = true,
                                              .script = script,
                                              .env = {{"STRELKIT_TOOL", built_program("strelkit")}},
                                              .limit = std::chrono::milliseconds(60000)});
    const child_result &r = s.sim;
    const std::string &log = s.log, &transcript = s.transcript, &summary = s.summary;
    ASSERT_FALSE(r.timed_out);
    const std::string firmware = "\"firmware\" s \"BCM4350C5_18.1.235.4871_Alder_OS_MUR_BM_MCC_20200727.hcd\"\n";
    EXPECT_EQ(r.out, "a{sv} 3 \"result\" x -1 \"manufacturer\" x 1836413537 " + firmware +
                         "a{sv} 3 \"result\" x 0 \"manufacturer\" x 1836413537 " + firmware);
    const std::vector<std::string> records = error_records(log);
    EXPECT_EQ(std::count(records.begin(), records.end(), "Command result code was hosed!"), 1) << log;
    const uart_product &p = product(1);
    EXPECT_EQ(partial_launches(p, transcript), "");
    EXPECT_EQ(full_state_problems(p, summary), "") << summary;
    // 99 records taken and one refused, then the whole image of 314 records.
    EXPECT_NE(summary.find(" 0xfc4c x414 "), std::string::npos) << summary;
}

} // namespace
