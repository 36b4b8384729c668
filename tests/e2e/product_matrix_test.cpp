// Every firmware row of every release on the simulated device of that row:
// the row's program runs -F boot, -F init and -F deepsleep in one simulator
// session, and after each step the simulator's summary shows what the chip
// holds, which must be what the row and its sequences load.
//
// The rows run a few at a time (they mostly wait). Under the sanitizers each
// release runs a fixed sample: the first row of each chip and boot sequence
// and every tenth row; the normal build runs every row.
#include "output_texts.h"
#include "sim_session.h"
#include "temp_folder.h"
#include "test_files.h"
#include "transport/hci_opcodes.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t children_at_once = 8;

struct release_info {
    const char *release;
    const char *program;
    size_t rows;
};

void PrintTo(const release_info &r, std::ostream *os) { *os << r.release; }

constexpr release_info releases[] = {{"146", "strelkit", 199}, {"142", "strelkit-r142", 183}, {"136", "strelkit-r136", 143}};

// One line of a release's products.tsv.
struct matrix_row {
    const release_info *release = nullptr;
    std::string index, product, chip, vendor, transport, kind, file, boot, init, deepsleep, ptb_file, blob;
    long size = 0, regulatory_length = 0, ptb_size = 0;
};

enum row_kind {
    ROW_UART,             // a Broadcom chip on the UART
    ROW_PCIE,             // a Broadcom chip on PCIe
    ROW_PCIE_UART_SCRIPT, // a PCIe chip whose row carries a UART sequence
    ROW_MAKERS_CHIP,      // the maker's own chip: init loads it, deepsleep switches it off
    ROW_EMPTY,            // three sequences that run nothing
};

row_kind kind_of(const matrix_row &r)
{
    if (r.boot == "empty_boot_script")
        return ROW_EMPTY;
    if (r.init == "zax_init_script")
        return ROW_MAKERS_CHIP;
    if (r.transport == "pcie")
        return r.boot.starts_with("bcm_uart_") ? ROW_PCIE_UART_SCRIPT : ROW_PCIE;
    return ROW_UART;
}

std::string catalogue_path(const matrix_row &r, const std::string &name)
{
    return std::string(STRELKIT_CATALOGUE_DIR) + "/r" + r.release->release + "/" + name;
}

std::vector<matrix_row> read_rows(const release_info &release)
{
    std::vector<matrix_row> rows;
    std::ifstream in(std::string(STRELKIT_CATALOGUE_DIR) + "/r" + release.release + "/products.tsv");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');)
            f.push_back(cell);
        if (f.size() < 18)
            return {};
        matrix_row r;
        r.release = &release;
        r.index = f[0];
        r.product = f[1];
        r.chip = f[3];
        r.vendor = f[4];
        r.transport = f[5];
        r.kind = f[6];
        r.file = f[7];
        r.size = std::stol(f[9]);
        r.boot = f[11];
        r.init = f[12];
        r.deepsleep = f[13];
        r.regulatory_length = std::stol(f[14]);
        r.ptb_file = f[15];
        r.ptb_size = std::stol(f[16]);
        r.blob = f[17];
        rows.push_back(std::move(r));
    }
    return rows;
}

// The simulated device's device-tree address, by the row's transport.
std::string tree_address(const std::string &transport)
{
    if (transport == "pcie")
        return "02:a5:3e:87:00:03";
    if (transport == "orvexbt")
        return "02:a5:52:d0:00:02";
    return "02:a5:17:c3:55:01";
}
constexpr const char *chip_own_address = "00:1a:00:00:00:00";

std::string host_name()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// The sleep-mode parameters that a sequence's "bcm -s" line sets.
std::string sleep_values(const std::string &sequence)
{
    if (sequence.starts_with("bcm_pcie_"))
        return "0f 00 02 00 01 00 00 00 00 00 00 00";
    return sequence.find("nopulse") != std::string::npos ? "01 00 00 01 01 00 01 00 00 00 00 00"
                                                         : "01 00 00 01 01 00 01 00 00 00 00 01";
}

// What one summary says, line by line.
struct summary_view {
    std::map<std::string, std::string> fields; // "bcm speed" -> "3000000"
    std::map<unsigned, unsigned> commands;     // opcode -> count
    std::string chip_lines;                    // every line about the chip, to compare two steps
    bool present = false;

    std::string operator[](const std::string &key) const
    {
        const auto at = fields.find(key);
        return at == fields.end() ? "(absent)" : at->second;
    }
};

summary_view read_summary(const std::string &text)
{
    summary_view v;
    v.present = !text.empty();
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(": ");
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon), value = line.substr(colon + 2);
        // "zax: image 1 launched: ..." and the like: each under its own name.
        if (const size_t second = line.find(": ", colon + 2); key == "zax" && second != std::string::npos) {
            key = line.substr(0, second);
            value = line.substr(second + 2);
        }
        v.fields[key] = value;
        if (key.starts_with("chip") || key.starts_with("bcm") || key.starts_with("pcie") || key.starts_with("uart") ||
            key.starts_with("zax"))
            v.chip_lines += line + "\n";
        if (key == "commands received") {
            std::istringstream items(value.substr(std::min(value.size(), value.find('(') + 1)));
            for (std::string item; items >> item;) {
                unsigned opcode = 0, count = 0;
                if (std::sscanf(item.c_str(), "0x%x", &opcode) == 1 && items >> item &&
                    std::sscanf(item.c_str(), "x%u", &count) == 1)
                    v.commands[opcode] = count;
            }
        }
    }
    return v;
}

std::string first_difference(const std::string &a, const std::string &b)
{
    std::istringstream x(a), y(b);
    std::string lx, ly;
    while (true) {
        const bool gx = static_cast<bool>(std::getline(x, lx)), gy = static_cast<bool>(std::getline(y, ly));
        if (!gx && !gy)
            return {};
        if (!gx || !gy || lx != ly)
            return "\"" + (gx ? lx : "") + "\" became \"" + (gy ? ly : "") + "\"";
    }
}

// The "NAME returned N" lines a step printed, joined.
std::string returned_text(const std::string &err)
{
    std::string found;
    for (const std::string &line : returned_lines(err))
        found += (found.empty() ? "" : "; ") + line;
    return found;
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Records of the maker's power table: H4 commands, each 4 bytes and its parameters.
size_t h4_records(const std::string &bytes)
{
    size_t n = 0;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4 + static_cast<unsigned char>(bytes[at + 3]))
        ++n;
    return n;
}

const char *const steps[] = {"boot", "init", "deepsleep"};

// What one session left: per step its output, its exit status line and the
// summary after it; the transcript and log of the whole session.
struct session {
    std::string status_lines;
    std::string err[3];
    summary_view after[3];
    std::string transcript, log;
};

struct checker {
    std::string failures;
    void expect(const char *step, const std::string &what, const std::string &got, const std::string &want)
    {
        if (got != want)
            failures += std::string(failures.empty() ? "" : "; ") + step + ": " + what + " \"" + got + "\", want \"" +
                        want + "\"";
    }
    void fail(const char *step, const std::string &what)
    {
        failures += std::string(failures.empty() ? "" : "; ") + step + ": " + what;
    }
};

std::string row_name(const matrix_row &r)
{
    return "r" + std::string(r.release->release) + " row " + r.index + " product " + r.product + " " + r.chip + " " +
           r.vendor;
}

// The speed that the closing "bcm -B" sets: BT_BAUDRATE, which every third
// UART row's run sets, else the device tree's 3000000.
std::string expected_speed(const matrix_row &r)
{
    return std::stoi(r.index) % 3 == 1 ? "921600" : "3000000";
}

void check_uart(const matrix_row &r, const session &s, checker &c)
{
    const std::string image_crc = crc32_hex(read_file(catalogue_path(r, "images/" + r.file)));
    const std::string speed = expected_speed(r);
    const std::string regulatory =
        r.blob == "-" ? "none"
                      : std::to_string(r.regulatory_length) + " bytes, crc32 " + crc32_hex(read_file(catalogue_path(r, r.blob)));
    const summary_view &boot = s.after[0];
    const std::string firmware = boot["bcm firmware"];
    if (!firmware.starts_with("patch, ") || firmware.find(", crc32 " + image_crc + ", launched") == std::string::npos)
        c.fail("boot", "firmware \"" + firmware + "\", want the image's crc32 " + image_crc + " launched");
    c.expect("boot", "speed", boot["bcm speed"], speed);
    c.expect("boot", "uart", boot["uart"], "chip at " + speed + ", host at " + speed);
    c.expect("boot", "address", boot["chip address"], tree_address(r.transport));
    c.expect("boot", "name", boot["chip name"], host_name());
    c.expect("boot", "regulatory", boot["bcm regulatory"], regulatory);
    c.expect("boot", "sleep mode", boot["bcm sleep mode"], sleep_values(r.boot) + " (asleep)");

    const summary_view &sleep = s.after[2];
    c.expect("deepsleep", "firmware", sleep["bcm firmware"], firmware);
    c.expect("deepsleep", "speed", sleep["bcm speed"], speed);
    c.expect("deepsleep", "uart", sleep["uart"], "chip at " + speed + ", host at " + speed);
    c.expect("deepsleep", "address", sleep["chip address"], tree_address(r.transport));
    c.expect("deepsleep", "regulatory", sleep["bcm regulatory"], regulatory);
    c.expect("deepsleep", "sleep mode", sleep["bcm sleep mode"], sleep_values(r.deepsleep) + " (asleep)");
}

// A PTB table above 250 bytes goes in 207-byte chunks, the last one filled
// up with zeros; the chip holds what the chunks carried.
std::string ptb_held(const matrix_row &r)
{
    if (r.ptb_file == "-")
        return "none";
    std::string table = read_file(catalogue_path(r, "firmware/" + r.ptb_file));
    if (table.size() > 250)
        table.resize((table.size() + 206) / 207 * 207, '\0');
    return std::to_string(table.size()) + " bytes, crc32 " + crc32_hex(table);
}

void check_pcie(const matrix_row &r, const session &s, checker &c)
{
    const std::string regulatory = ptb_held(r);
    const summary_view &boot = s.after[0];
    c.expect("boot", "pcie", boot["pcie"], "firmware runs, 1 images taken");
    if (occurrences(s.transcript, "PCIE image of " + std::to_string(r.size) + " bytes taken") != 1)
        c.fail("boot", "the chip did not take the whole " + std::to_string(r.size) + "-byte file once");
    c.expect("boot", "address", boot["chip address"], tree_address(r.transport));
    c.expect("boot", "name", boot["chip name"], host_name());
    c.expect("boot", "regulatory", boot["bcm regulatory"], regulatory);
    c.expect("boot", "sleep mode", boot["bcm sleep mode"], sleep_values(r.boot) + " (asleep)");

    const summary_view &sleep = s.after[2];
    c.expect("deepsleep", "pcie", sleep["pcie"], "firmware runs, 1 images taken");
    c.expect("deepsleep", "address", sleep["chip address"], tree_address(r.transport));
    c.expect("deepsleep", "regulatory", sleep["bcm regulatory"], regulatory);
    c.expect("deepsleep", "sleep mode", sleep["bcm sleep mode"], sleep_values(r.deepsleep) + " (asleep)");
}

// Both Broadcom transports: init changes nothing; deepsleep sends one HCI
// Reset and one sleep mode more than boot did.
void check_broadcom_steps(const session &s, checker &c)
{
    if (const std::string d = first_difference(s.after[0].chip_lines, s.after[1].chip_lines); !d.empty())
        c.fail("init", "changed the chip: " + d);
    for (unsigned opcode : {HCI_OP_RESET, BCM_OP_SET_SLEEP_MODE}) {
        const unsigned before = s.after[1].commands.count(opcode) ? s.after[1].commands.at(opcode) : 0;
        const unsigned after = s.after[2].commands.count(opcode) ? s.after[2].commands.at(opcode) : 0;
        if (after != before + 1) {
            char text[80];
            std::snprintf(text, sizeof text, "sent 0x%04x %u times, want once", opcode, after - before);
            c.fail("deepsleep", text);
        }
    }
}

// The sequence stops at its "hci reset": before any firmware there is no HCI
// transport. The deepsleep sequence's "device -D -S" has no PCIe form.
void check_pcie_uart_script(const matrix_row &, const session &s, checker &c)
{
    c.expect("boot", "failures", returned_text(s.err[0]), "hci returned -1");
    c.expect("init", "failures", returned_text(s.err[1]), "");
    c.expect("deepsleep", "failures", returned_text(s.err[2]), "device returned 1");
    for (int step = 0; step < 3; ++step) {
        c.expect(steps[step], "pcie", s.after[step]["pcie"], "boot ROM, 0 images taken");
        c.expect(steps[step], "sleep mode", s.after[step]["bcm sleep mode"], "not set");
        c.expect(steps[step], "regulatory", s.after[step]["bcm regulatory"], "none");
        c.expect(steps[step], "address", s.after[step]["chip address"], chip_own_address);
    }
}

void check_makers_chip(const matrix_row &r, const session &s, checker &c)
{
    c.expect("boot", "commands", s.after[0]["commands received"], "0");
    const summary_view &init = s.after[1];
    c.expect("init", "image", init["zax: image 1 launched"], "3 records, " + std::to_string(r.size) + " bytes");
    c.expect("init", "power table records",
             init["zax: power table"].substr(0, init["zax: power table"].find(' ')),
             std::to_string(h4_records(read_file(catalogue_path(r, r.blob)))));
    for (const char *type : {"zax: calibration type 6", "zax: calibration type 7"})
        if (init[type].find("incomplete") != std::string::npos || init[type] == "(absent)")
            c.fail("init", std::string(type) + " \"" + init[type] + "\"");
    c.expect("init", "seeds", init["zax: random seeds taken"], "1");
    c.expect("init", "address", init["chip address"], tree_address(r.transport));
    c.expect("init", "name", init["chip name"], host_name());
    c.expect("deepsleep", "chip", s.after[2]["chip"].substr(0, 11), "powered off");
}

void check_empty(const matrix_row &, const session &s, checker &c)
{
    for (int step = 0; step < 3; ++step) {
        c.expect(steps[step], "output", s.err[step], "");
        c.expect(steps[step], "commands", s.after[step]["commands received"], "0");
        c.expect(steps[step], "management calls", s.after[step]["service OrvexBTMgmt"], "0 calls");
        c.expect(steps[step], "chip", s.after[step]["chip"], "powered, boots 1");
    }
}

std::string check_row(const matrix_row &r, const session &s)
{
    checker c;
    c.expect("all", "exit statuses", s.status_lines, "boot 0\ninit 0\ndeepsleep 0\n");
    for (int step = 0; step < 3; ++step)
        if (!s.after[step].present)
            c.fail(steps[step], "no summary");
    if (!c.failures.empty())
        return c.failures;
    if (s.log.find("Error - no firmware for this platform.") != std::string::npos)
        c.fail("all", "no catalogue row found");
    const row_kind kind = kind_of(r);
    if (kind != ROW_PCIE_UART_SCRIPT)
        for (int step = 0; step < 3; ++step)
            c.expect(steps[step], "failures", returned_text(s.err[step]), "");
    switch (kind) {
    case ROW_UART:
        check_uart(r, s, c);
        check_broadcom_steps(s, c);
        break;
    case ROW_PCIE:
        check_pcie(r, s, c);
        check_broadcom_steps(s, c);
        break;
    case ROW_PCIE_UART_SCRIPT:
        check_pcie_uart_script(r, s, c);
        break;
    case ROW_MAKERS_CHIP:
        check_makers_chip(r, s, c);
        break;
    case ROW_EMPTY:
        check_empty(r, s, c);
        break;
    }
    return c.failures;
}

// The three steps in one session; after each the simulator writes its
// summary so far, which the next step waits for.
sim_session row_session(const matrix_row &r)
{
    sim_session s{.device = {"--product", r.product, "--chip", r.chip, "--vendor", r.vendor, "--release",
                             r.release->release},
                  .transcript = true,
                  .summary = sim_summary::file,
                  .program = r.release->program,
                  .runs = {{"-F", steps[0]}, {"-F", steps[1]}, {"-F", steps[2]}},
                  .limit = std::chrono::seconds(90)};
    if (kind_of(r) == ROW_UART && expected_speed(r) != "3000000")
        s.env["BT_BAUDRATE"] = expected_speed(r);
    return s;
}

session read_session(const sim_session_result &result)
{
    session s;
    for (size_t step = 0; step < 3 && step < result.runs.size(); ++step) {
        const sim_run_result &run = result.runs[step];
        s.status_lines += std::string(steps[step]) + " " + std::to_string(run.status) + "\n";
        s.err[step] = run.err;
        s.after[step] = read_summary(run.summary);
    }
    s.transcript = result.transcript;
    s.log = result.logs();
    return s;
}

// The failures of a session that did not end by itself, else "".
std::string session_failures(const child_result &sim)
{
    if (sim.timed_out)
        return "timed out; " + sim.err;
    if (sim.status != 0)
        return "the session ended with " + std::to_string(sim.status) + ": " + sim.err;
    return "";
}

// The rows a sanitizer build runs: the first of each chip and boot sequence, and every tenth.
std::vector<matrix_row> rows_to_run(const std::vector<matrix_row> &all)
{
#ifdef STRELKIT_SANITIZED
    std::vector<matrix_row> some;
    std::set<std::string> seen;
    for (size_t i = 0; i < all.size(); ++i)
        if (seen.insert(all[i].chip + " " + all[i].boot).second || i % 10 == 0)
            some.push_back(all[i]);
    return some;
#else
    return all;
#endif
}

class ProductMatrix : public testing::TestWithParam<release_info> {};

TEST_P(ProductMatrix, EveryRowBootsInitialisesAndSleepsAsItsSequencesSay)
{
    const release_info &release = GetParam();
    const std::vector<matrix_row> all = read_rows(release);
    ASSERT_EQ(all.size(), release.rows) << "rows of release " << release.release;
    const std::vector<matrix_row> rows = rows_to_run(all);

    std::vector<sim_session> sessions;
    for (const auto &r : rows)
        sessions.push_back(row_session(r));
    const std::vector<sim_session_result> results = run_sessions(sessions, children_at_once);

    size_t failed = 0;
    std::map<int, size_t> kinds;
    for (size_t i = 0; i < rows.size(); ++i) {
        ++kinds[kind_of(rows[i])];
        std::string failures = session_failures(results[i].sim);
        if (failures.empty())
            failures = check_row(rows[i], read_session(results[i]));
        if (!failures.empty()) {
            ++failed;
            ADD_FAILURE() << row_name(rows[i]) << " (" << rows[i].boot << "): " << failures;
        }
    }
    EXPECT_EQ(failed, 0u) << "of " << rows.size() << " rows";
    // Every row kind of the release was run.
    EXPECT_GT(kinds[ROW_UART], 0u);
    EXPECT_GT(kinds[ROW_PCIE], 0u);
    EXPECT_GT(kinds[ROW_MAKERS_CHIP], 0u);
}

INSTANTIATE_TEST_SUITE_P(Releases, ProductMatrix, testing::ValuesIn(releases),
                         [](const testing::TestParamInfo<release_info> &r) { return std::string("r") + r.param.release; });

// The same three steps as requests of the message service, which stays up
// between them: one row of each boot sequence of the current release, and
// the release-136 row whose sequences run nothing.
const char *const service_script =
    "\"$SERVICE_PROGRAM\" -R >\"$D/service.out\" 2>\"$D/service.err\" & p=$!\n"
    "for i in $(seq 100); do busctl status com.orvex.Strelkit >/dev/null 2>&1 && break; sleep 0.1; done\n"
    "step() {\n"
    "  busctl call com.orvex.Strelkit /com/orvex/Strelkit com.orvex.Strelkit Request 'a{sv}' 2 "
    "kMsgId s RunBuiltinScript kMsgArgs 'a{sv}' 1 script s $1 >\"$D/$1.reply\" 2>&1; echo \"$1 $?\"\n"
    "  kill -USR1 $PPID\n"
    "  while [ ! -e \"$D/summary.$2\" ]; do sleep 0.01; done\n"
    "}\n"
    "step boot 1; step init 2; step deepsleep 3\n"
    "kill $p; wait $p\n"
    "exit 0\n";

TEST(ProductMatrixService, RunBuiltinScriptBringsUpEachBootSequence)
{
    std::vector<matrix_row> rows;
    std::set<std::string> boots;
    for (const auto &r : read_rows(releases[0]))
        if (boots.insert(r.boot).second)
            rows.push_back(r);
    for (const auto &r : read_rows(releases[2]))
        if (kind_of(r) == ROW_EMPTY)
            rows.push_back(r);
    ASSERT_EQ(rows.size(), 8u);

    const temp_folder folder{"strelkit-matrix"};
    ASSERT_FALSE(folder.path().empty());
    std::vector<sim_session> sessions;
    for (const auto &r : rows) {
        sim_session s = row_session(r);
        s.runs.clear();
        s.dbus = true;
        s.script = service_script;
        s.env["SERVICE_PROGRAM"] = built_program(r.release->program);
        s.folder = folder.path() / r.index;
        sessions.push_back(std::move(s));
    }
    const std::vector<sim_session_result> results = run_sessions(sessions, children_at_once);

    for (size_t i = 0; i < rows.size(); ++i) {
        const std::filesystem::path row_folder = folder.path() / rows[i].index;
        std::string failures;
        if (results[i].sim.timed_out || results[i].sim.status != 0) {
            failures = "the session ended with " + std::to_string(results[i].sim.status) + ": " + results[i].sim.err;
        } else {
            session s;
            s.status_lines = results[i].sim.out;
            s.transcript = results[i].transcript;
            s.log = results[i].log;
            for (int step = 0; step < 3; ++step) {
                s.after[step] = read_summary(read_file(row_folder / ("summary." + std::to_string(step + 1))));
                const std::string reply = read_file(row_folder / (std::string(steps[step]) + ".reply"));
                if (reply.find("\"result\" x 0 ") == std::string::npos)
                    failures += std::string(failures.empty() ? "" : "; ") + steps[step] + ": reply " + reply;
                // A Broadcom boot reports the row's firmware file.
                const row_kind kind = kind_of(rows[i]);
                if ((kind == ROW_UART || kind == ROW_PCIE) &&
                    reply.find("\"firmware\" s \"" + rows[i].file + "\"") == std::string::npos)
                    failures += std::string(failures.empty() ? "" : "; ") + steps[step] + ": reply " + reply;
            }
            const std::string returned = returned_text(read_file(row_folder / "service.err"));
            if (!returned.empty())
                failures += std::string(failures.empty() ? "" : "; ") + "service: " + returned;
            const std::string checked = check_row(rows[i], s);
            if (!checked.empty())
                failures += std::string(failures.empty() ? "" : "; ") + checked;
        }
        EXPECT_EQ(failures, "") << row_name(rows[i]) << " (" << rows[i].boot << ")";
    }
}

} // namespace
