// strelkit-sim --dbus: a private system bus for the command, which a real
// client (busctl) reaches exactly as on a board.
#include "sim_session.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace {

TEST(SimDbus, ServiceAnswersBusctlOnThePrivateBus)
{
    const std::string script =
        "\"$STRELKIT\" -R & p=$!\n"
        "for i in $(seq 50); do busctl status com.orvex.Strelkit >/dev/null 2>&1 && break; sleep 0.1; done\n"
        "busctl call com.orvex.Strelkit /com/orvex/Strelkit com.orvex.Strelkit Request 'a{sv}' 2 "
        "kMsgId s RunCommand kMsgArgs 'a{sv}' 1 command s 'echo a b'\n"
        "status=$?\nkill $p\nexit $status\n";
    const child_result r = run_session({.device = {"--profile", "uart-bcm"},
                                        .paced = true,
                                        .dbus = true,
                                        .script = script,
                                        .env = {{"STRELKIT", built_program("strelkit")}},
                                        .limit = std::chrono::seconds(30)})
                               .sim;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a{sv} 2 \"result\" x 0 \"output\" s \"a b \"\n");
    EXPECT_EQ(r.err, " a b\n");
}

} // namespace

namespace {

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A PCIe boot whose image the chip refuses fails both attempts, each followed
// by a pause of 500 ms, and leaves a power cycle pending; the next request
// power-cycles the chip first. When the module driver refuses that, the
// request answers -1 without running its sequence and the cycle stays
// pending; when it succeeds, the boot runs and nothing is pending any more.
TEST(SimDbus, PcieBootFailingTwiceLeavesAPowerCyclePending)
{
    const struct {
        const char *name;
        std::vector<std::string> faults;
        std::vector<const char *> results; // of the boot requests, in turn
        size_t powercycles;                // "powercycling entire wifi/BT chip" records
        const char *record;                // of the second request
    } cases[] = {
        {"power cycle refused",
         {"pcie:image=0xE00002BC", "method:OrvexBluetoothModule:3=0xE00002BC"},
         {"-1", "-1"},
         1,
         "error com.orvex.bluetooth Strelkit boot script pcie powercycle failed"},
        {"power cycle done", {"pcie:image=0xE00002BC*2"}, {"-1", "0", "0"}, 1,
         "default com.orvex.bluetooth Strelkit boot script attempt 1 of 2: result 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string script =
            "\"$STRELKIT\" -R & p=$!\n"
            "for i in $(seq 50); do busctl status com.orvex.Strelkit >/dev/null 2>&1 && break; sleep 0.1; done\n"
            "call() { s=$(date +%s%N); busctl call com.orvex.Strelkit /com/orvex/Strelkit com.orvex.Strelkit Request "
            "'a{sv}' 2 kMsgId s RunBuiltinScript kMsgArgs 'a{sv}' 1 script s boot; e=$(date +%s%N); "
            "echo \"took $(( (e - s) / 1000000 ))\" >&2; }\n";
        for (size_t i = 0; i < c.results.size(); ++i)
            script += "call\n";
        script += "kill $p\ncat \"$STRELKIT_LOG_FILE\" >&2\n";
        const child_result r = run_session({.device = {"--product", "17"},
                                            .faults = c.faults,
                                            .dbus = true,
                                            .script = script,
                                            .env = {{"STRELKIT", built_program("strelkit")},
                                                    {"STRELKIT_LOG_FILE", std::nullopt}},
                                            .limit = std::chrono::seconds(60)})
                                   .sim;
        ASSERT_FALSE(r.timed_out);
        std::string replies;
        for (const char *result : c.results)
            replies += std::string("a{sv} 3 \"result\" x ") + result +
                       " \"manufacturer\" x 1836413537 \"firmware\" s "
                       "\"BCM4377B2_18.5.229.6767_PCIE_Elm_OS_MUR_20210127.bin\"\n";
        EXPECT_EQ(r.out, replies);
        EXPECT_EQ(occurrences(r.err, "boot script attempt 1 of 2: result -1"), 1u) << r.err;
        EXPECT_EQ(occurrences(r.err, "boot script attempt 2 of 2: result -1"), 1u) << r.err;
        EXPECT_EQ(occurrences(r.err, "pending power cycle of entire wifi/BT chip"), 1u) << r.err;
        EXPECT_EQ(occurrences(r.err, "boot script powercycling entire wifi/BT chip"), c.powercycles) << r.err;
        const size_t cycle = r.err.find("boot script powercycling entire wifi/BT chip");
        ASSERT_NE(cycle, std::string::npos);
        EXPECT_NE(r.err.find(c.record, cycle), std::string::npos) << r.err;

        // The first request lasts its two attempts and a pause after each, the last one too.
        std::smatch took, first, second;
        ASSERT_TRUE(std::regex_search(r.err, took, std::regex("took (\\d+)\n")));
        ASSERT_TRUE(std::regex_search(r.err, first, std::regex("attempt 1 of 2: result -1 execution time:(\\d+)\\(MS\\)")));
        ASSERT_TRUE(std::regex_search(r.err, second, std::regex("attempt 2 of 2: result -1 execution time:(\\d+)\\(MS\\)")));
        EXPECT_GE(std::stol(took[1]), std::stol(first[1]) + std::stol(second[1]) + 1000) << r.err;
    }
}

} // namespace

namespace {

// Each request opens the device again, which resets nothing in the chip: an
// answer that the first request's wait ended without (a Command Complete of
// another opcode ended it) comes into the second request's connection, where
// it is dropped as owed; the second request's own refusal is what it gets.
TEST(SimDbus, AnAnswerOwedIsNotTakenByTheNextRequest)
{
    const std::string script =
        "\"$STRELKIT\" -R & p=$!\n"
        "for i in $(seq 50); do busctl status com.orvex.Strelkit >/dev/null 2>&1 && break; sleep 0.1; done\n"
        "call() { busctl call com.orvex.Strelkit /com/orvex/Strelkit com.orvex.Strelkit Request 'a{sv}' 2 "
        "kMsgId s RunCommand kMsgArgs 'a{sv}' 1 command s \"device -D\n$1\"; }\n"
        "call 'bcm -a 11:22:33:44:55:66'\ncall 'bcm -a 11:22:33:44:55:77'\n"
        "kill $p\ncat \"$STRELKIT_LOG_FILE\" >&2\n";
    const sim_session_result s = run_session({.device = {"--profile", "uart-bcm"},
                                              .faults = {"cmd:0xfc01=inject:100:040E0401090000*1",
                                                         "cmd:0xfc01=hold:3000*1", "cmd:0xfc01=status:0x12*1"},
                                              .summary = sim_summary::file,
                                              .dbus = true,
                                              .script = script,
                                              .env = {{"STRELKIT", built_program("strelkit")},
                                                      {"STRELKIT_LOG_FILE", std::nullopt}},
                                              .limit = std::chrono::seconds(60)});
    const child_result &r = s.sim;
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "Opening com.orvex.uart.bluetooth @ 115200 baud.\na{sv} 1 \"result\" x -1\n"
                     "Opening com.orvex.uart.bluetooth @ 115200 baud.\na{sv} 1 \"result\" x -1\n");
    EXPECT_NE(r.err.find("HCI command 0xFC01: its late answer came and was dropped"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x1 0xfc 0x12], waiting for [0xfc01] !"),
              std::string::npos)
        << r.err;
    // The first address, accepted late; the second refused.
    EXPECT_NE(s.summary.find("chip address: 11:22:33:44:55:66\n"), std::string::npos) << s.summary;
}

} // namespace
