// The start-up sequence runner end to end: the fixture program (the common
// code with catalogue rows of its own for the uart-bcm profile) against the
// simulated device. What the user sees, what the log records and what the
// chip saw.
#include "in_order.h"
#include "sim_session.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr char HASH[] = "5a17c3902e41b8067df2339c14e5680ba14fd722";
constexpr char NOT_OPEN[] = "Device not open yet, use 'device' to open it.\n";
constexpr char OPENED_AND_RESET[] = "Opening com.orvex.uart.bluetooth @ 115200 baud.\nIssued HCI Reset\n";
constexpr char RESET_SENT[] = "H>C 01 03 0c 00";
constexpr char RESET_DONE[] = "C>H 04 0e 04 01 03 0c 00";
constexpr char PROPERTIES[] = "run/strelkit/properties/";

size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The device as the profile makes it, then these files written over it and
// these removed, before the program starts.
struct device_changes {
    std::map<std::string, std::string> files; // device path below the root -> contents
    std::vector<std::string> removed;
};

device_changes vendor(const std::string &text) { return {{{std::string(PROPERTIES) + "WifiVendor", text}}, {}}; }

device_changes vendor_unknown()
{
    return {{}, {std::string(PROPERTIES) + "WifiVendor", std::string(PROPERTIES) + "WifiVendor.type"}};
}

struct sim_run {
    child_result child; // the fixture's run, or the service's and its clients' output
    std::string transcript;
    std::string summary;
    std::string log;
};

class SequenceOnSim : public testing::Test {
protected:
    // The uart-bcm device with the changes made before the lines run.
    static sim_session on_device(const device_changes &changes)
    {
        sim_session session{.device = {"--profile", "uart-bcm"},
                            .transcript = true,
                            .summary = sim_summary::file,
                            .program = "strelkit-sequence-fixture"};
        for (const auto &[path, contents] : changes.files)
            session.files.push_back({path, contents});
        for (const std::string &path : changes.removed)
            session.script += "rm -f " + shell_quoted(path) + "\n";
        return session;
    }

    // Runs the fixture with -F WORD after the setup lines.
    sim_run run_sequence(const std::string &word, const device_changes &changes = {}, const std::string &setup = "")
    {
        sim_session session = on_device(changes);
        session.script += setup;
        session.runs = {{"-F", word}};
        const sim_session_result s = run_session(session);
        const sim_run_result &run = s.first();
        return {{run.status, s.sim.timed_out, run.out, run.err}, s.transcript, s.summary, run.log};
    }

    // The fixture's message service on the simulator's private bus, asked for
    // these sequences in turn; its own output comes before each reply on the
    // same standard output.
    sim_run run_service(const std::vector<std::string> &requests, const device_changes &changes)
    {
        sim_session session = on_device(changes);
        session.dbus = true;
        session.script +=
            "\"$FIXTURE\" -R & p=$!\n"
            "for i in $(seq 200); do busctl status com.orvex.Strelkit >/dev/null 2>&1 && break; sleep 0.05; done\n"
            "for s in";
        for (const std::string &request : requests)
            session.script += " " + shell_quoted(request);
        session.script +=
            "; do\n"
            "  busctl call com.orvex.Strelkit /com/orvex/Strelkit com.orvex.Strelkit Request 'a{sv}' 2 "
            "kMsgId s RunBuiltinScript kMsgArgs 'a{sv}' 1 script s \"$s\" || echo failed\n"
            "done\n"
            "kill $p\nwait $p\nexit 0\n";
        session.env["FIXTURE"] = built_program("strelkit-sequence-fixture");
        session.limit = std::chrono::seconds(30);
        const sim_session_result s = run_session(session);
        return {s.sim, s.transcript, s.summary, s.log};
    }
};

std::string record(const std::string &level, const std::string &message)
{
    return level + " com.orvex.bluetooth Strelkit " + message + "\n";
}

TEST_F(SequenceOnSim, BootRunsTheFirstRowOfProductAndVendor)
{
    const sim_run r = run_sequence("boot");
    EXPECT_FALSE(r.child.timed_out);
    EXPECT_EQ(r.child.status, 0);
    // No chip label before the transport is open: the first Murata row of the
    // product runs although its chip is another one, and its "quit" ends the
    // process.
    EXPECT_EQ(r.child.err, NOT_OPEN);
    EXPECT_EQ(r.child.out, OPENED_AND_RESET);
    EXPECT_TRUE(in_order(r.transcript, {RESET_SENT, RESET_DONE}));
    EXPECT_EQ(count(r.transcript, "H>C"), 1u) << r.transcript;
    EXPECT_NE(r.summary.find("commands received: 1 (0x0c03 x1)\n"), std::string::npos) << r.summary;
    EXPECT_NE(r.log.find(record("info", std::string("Platform is ") + HASH)), std::string::npos) << r.log;
    EXPECT_NE(r.log.find(record("info", "Manufacturer is 1836413537")), std::string::npos) << r.log; // 'mura'
    EXPECT_EQ(r.log.find("No WiFi"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("Chip is"), std::string::npos) << r.log;
}

// The release's own UART boot sequences: their opening lines (device, wake,
// power cycle, reset) reach the chip in order.
TEST_F(SequenceOnSim, ReleaseBootSequencesDriveLinesThenReset)
{
    const struct {
        const char *vendor;
        const char *sequence;
    } cases[] = {
        {"USI", "bcm_uart_boot_pulsed_script"},
        {"Mitsumi", "bcm_uart_boot_reset_pulsed_script"},
        {"Semco", "bcm_uart_boot_regulatory_pulsed_script"},
        {"Taiyo", "bcm_uart_boot_regulatory_nopulse_script"},
        {"STATS", "bcm_uart_boot_1500000_regulatory_nopulse_script"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sequence);
        const sim_run r = run_sequence("boot", vendor(c.vendor));
        EXPECT_FALSE(r.child.timed_out);
        EXPECT_EQ(r.child.status, 0);
        EXPECT_EQ(r.child.err.rfind(NOT_OPEN, 0), 0u) << r.child.err;
        EXPECT_EQ(r.child.out.rfind(OPENED_AND_RESET, 0), 0u) << r.child.out;
        EXPECT_TRUE(in_order(r.transcript, {"LINE wake asserted", "LINE power-off asserted", "POWER off",
                                            "LINE power-off released", "POWER on", RESET_SENT, RESET_DONE}));
        // Nothing goes to the chip before the reset.
        EXPECT_EQ(r.transcript.find("H>C"), r.transcript.find(RESET_SENT)) << r.transcript;
    }
}

TEST_F(SequenceOnSim, SequencesThatSendNothing)
{
    const struct {
        const char *word;
        device_changes changes;
        const char *why;
        std::string err_tail; // after the chip label's line
    } cases[] = {
        {"init", vendor("USI"), "quit_script", ""},
        {"deepsleep", {}, "the row has no deepsleep sequence (5)",
         "Sequence deepsleep failed with result 5 (the device's row has no such sequence)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const sim_run r = run_sequence(c.word, c.changes);
        EXPECT_EQ(r.child.status, 0);
        EXPECT_EQ(r.child.out, "");
        EXPECT_EQ(r.child.err, NOT_OPEN + c.err_tail);
        EXPECT_EQ(r.transcript.find("H>C"), std::string::npos) << r.transcript;
        EXPECT_EQ(r.transcript.find("LINE"), std::string::npos) << r.transcript;
    }
}

TEST_F(SequenceOnSim, NoRowForAKnownVendorIsOneTry)
{
    const sim_run r = run_sequence("boot", vendor("TDK"));
    EXPECT_EQ(r.child.status, 0);
    EXPECT_EQ(r.child.out, "");
    EXPECT_EQ(r.child.err,
              NOT_OPEN + std::string("Sequence boot failed with result 10 (no firmware row for this device)\n"));
    EXPECT_EQ(count(r.log, "No WiFi - Iteration"), 1u) << r.log;
    EXPECT_TRUE(in_order(r.log, {record("error", "No WiFi - Iteration 0"),
                                 record("error", std::string("Error - no firmware for this platform.  Looking for ") +
                                                     HASH + " (null) TDK"),
                                 record("error",
                                        "Sequence boot failed with result 10 (no firmware row for this device)")}));
    EXPECT_EQ(r.transcript.find("H>C"), std::string::npos);
}

TEST_F(SequenceOnSim, UnknownVendorIsTriedTenTimes)
{
    const sim_run r = run_sequence("boot", vendor_unknown());
    EXPECT_FALSE(r.child.timed_out);
    EXPECT_EQ(r.child.status, 0);
    EXPECT_EQ(r.child.out, "");
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i)
        expected.push_back(record("error", "No WiFi - Iteration " + std::to_string(i)));
    expected.push_back(
        record("error", std::string("Error - no firmware for this platform.  Looking for ") + HASH + " (null) ALL"));
    expected.push_back(
        record("error", "Sequence boot failed with result 13 (no firmware row: the Wi-Fi vendor is not known)"));
    EXPECT_TRUE(in_order(r.log, expected));
    EXPECT_EQ(count(r.log, "No WiFi - Iteration"), 10u) << r.log;
    EXPECT_EQ(count(r.log, "Manufacturer is -1"), 11u) << r.log;
    EXPECT_EQ(r.transcript.find("H>C"), std::string::npos);
}

TEST_F(SequenceOnSim, OverrideScriptsOnVendorAndInternalBuilds)
{
    const std::string scripts = "etc/strelkit/";
    const std::string by_hash = scripts + HASH + ".boot.script";
    auto build = [&](const char *release, const char *prefix, std::map<std::string, std::string> files) {
        files[std::string(PROPERTIES) + "ReleaseType"] = release;
        if (prefix != nullptr) {
            files[std::string(PROPERTIES) + "AlternateScriptPrefix"] = prefix;
            files[std::string(PROPERTIES) + "AlternateScriptPrefix.type"] = "text";
        }
        return device_changes{files, {}};
    };
    const struct {
        const char *why;
        device_changes changes;
        std::string err; // after the chip-label line
        std::string record;
    } cases[] = {
        {"the product's script; its last line has no newline", build("Internal", nullptr, {{by_hash, "echo by hash\necho last"}}),
         " by hash\n last\n", ""},
        {"the alternate prefix's script first",
         build("Vendor", "lab", {{scripts + "lab.boot.script", "echo alternate\n"}, {by_hash, "echo by hash\n"}}),
         " alternate\n", record("error", "Using alternate script /etc/strelkit/lab.boot.script")},
        {"an alternate prefix without its file", build("Internal", "lab", {{by_hash, "echo by hash\n"}}), " by hash\n",
         ""},
        {"a prefix that leaves the folder is refused",
         build("Internal", "../x", {{"etc/x.boot.script", "echo escaped\n"}, {by_hash, "echo by hash\n"}}),
         " by hash\n", record("error", "Alternate script prefix not usable, skipped")},
        {"an empty prefix is refused",
         build("Internal", "", {{scripts + ".boot.script", "echo empty prefix\n"}, {by_hash, "echo by hash\n"}}),
         " by hash\n", record("error", "Alternate script prefix not usable, skipped")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const sim_run r = run_sequence("boot", c.changes);
        EXPECT_EQ(r.child.status, 0);
        EXPECT_EQ(r.child.err, NOT_OPEN + c.err);
        EXPECT_EQ(r.child.out, ""); // the row's sequence did not run
        EXPECT_EQ(r.transcript.find("H>C"), std::string::npos);
        if (!c.record.empty())
            EXPECT_NE(r.log.find(c.record), std::string::npos) << r.log;
        else
            EXPECT_EQ(r.log.find("alternate script"), std::string::npos) << r.log;
    }

    // Other release types never read script files: the row runs.
    const sim_run user = run_sequence("boot", build("User", "lab",
                                                    {{scripts + "lab.boot.script", "echo alternate\n"},
                                                     {by_hash, "echo by hash\n"}}));
    EXPECT_EQ(user.child.status, 0);
    EXPECT_EQ(user.child.err, NOT_OPEN);
    EXPECT_EQ(user.child.out, OPENED_AND_RESET);
    EXPECT_TRUE(in_order(user.transcript, {RESET_SENT, RESET_DONE}));
}

// A script that fails before any of its lines ran counts as none: the row's
// sequence runs, and the log says what became of the file.
TEST_F(SequenceOnSim, ScriptThatCannotBeReadIsNone)
{
    const std::string path = std::string("/etc/strelkit/") + HASH + ".boot.script";
    const struct {
        const char *why;
        const char *target; // of the link in the script's place
        std::string record;
    } cases[] = {
        {"its first read fails", "/proc/self/mem",
         record("error", "Error reading script " + path + ": Input/output error")},
        {"it does not open, even for root", "/proc/sys/vm/drop_caches",
         record("error", "Script " + path + " cannot be read, ignored: Permission denied")},
    };
    const device_changes internal{{{std::string(PROPERTIES) + "ReleaseType", "Internal"}}, {}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const sim_run r = run_sequence("boot", internal,
                                       "mkdir -p \"$STRELKIT_ROOT/etc/strelkit\"\n"
                                       "ln -s " + shell_quoted(c.target) + " \"$STRELKIT_ROOT\"" + shell_quoted(path) +
                                           " || exit 98\n");
        EXPECT_EQ(r.child.status, 0);
        EXPECT_EQ(r.child.err, NOT_OPEN);
        EXPECT_EQ(r.child.out, OPENED_AND_RESET);
        EXPECT_TRUE(in_order(r.transcript, {RESET_SENT, RESET_DONE}));
        EXPECT_NE(r.log.find(c.record), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("Sequence boot failed"), std::string::npos) << r.log;
    }
}

// RunBuiltinScript through the message service: result, module vendor and
// the firmware last chosen.
std::string reply(int result, const std::string &manufacturer, const std::string &firmware)
{
    return "a{sv} 3 \"result\" x " + std::to_string(result) + " \"manufacturer\" x " + manufacturer +
           " \"firmware\" s \"" + firmware + "\"\n";
}

// The busctl lines of an output that the service's own output shares.
std::string replies(const std::string &out)
{
    std::stringstream lines(out);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("a{sv} ", 0) == 0 || line == "failed")
            kept += line + "\n";
    }
    return kept;
}

constexpr char MURATA[] = "1836413537"; // 'mura'

// Boot runs the first row, whose "quit" closes the transport again; that row
// has no deepsleep (5); its init opens the transport, and the firmware lookup
// of "bcm -W", now made with the chip label, fixes the chip's own row, whose
// deepsleep then runs although the transport is closed again.
TEST_F(SequenceOnSim, ServiceRunsTheRowsAndRemembersTheChipRow)
{
    const sim_run r = run_service({"boot", "deepsleep", "init", "deepsleep"}, {});
    EXPECT_FALSE(r.child.timed_out);
    EXPECT_EQ(r.child.status, 0) << r.child.err;
    EXPECT_EQ(r.child.out.rfind(OPENED_AND_RESET, 0), 0u) << r.child.out;
    EXPECT_EQ(replies(r.child.out), reply(0, MURATA, "") + reply(5, MURATA, "") + reply(0, MURATA, "fixture-chip.hcd") +
                                        reply(0, MURATA, "fixture-chip.hcd"));
    EXPECT_EQ(count(r.child.err, NOT_OPEN), 3u) << r.child.err;
    EXPECT_NE(r.child.err.find(" chip row deepsleep\n"), std::string::npos) << r.child.err;
    EXPECT_EQ(r.child.err.find(" chip row boot"), std::string::npos) << r.child.err;
    EXPECT_EQ(count(r.transcript, RESET_SENT), 1u) << r.transcript;
}

TEST_F(SequenceOnSim, ServiceAnswersTenWithoutARowForAKnownVendor)
{
    const sim_run r = run_service({"boot"}, vendor("TDK"));
    EXPECT_EQ(r.child.status, 0) << r.child.err;
    EXPECT_EQ(r.child.out, reply(10, "544498795", "")); // ' tdk'
    EXPECT_EQ(count(r.log, "No WiFi - Iteration"), 1u) << r.log;
}

TEST_F(SequenceOnSim, ServiceAnswersThirteenWhileTheVendorIsUnknown)
{
    const sim_run r = run_service({"boot"}, vendor_unknown());
    EXPECT_FALSE(r.child.timed_out);
    EXPECT_EQ(r.child.status, 0) << r.child.err;
    EXPECT_EQ(r.child.out, reply(13, "-1", ""));
    EXPECT_EQ(count(r.log, "No WiFi - Iteration"), 10u) << r.log;
}

} // namespace
