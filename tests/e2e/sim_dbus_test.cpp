// strelkit-sim --dbus: a private system bus for the command, which a real
// client (busctl) reaches exactly as on a board.
#include "child_process.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(SimDbus, ServiceAnswersBusctlOnThePrivateBus)
{
    const std::string script =
        "\"$STRELKIT\" -R & p=$!\n"
        "for i in $(seq 50); do busctl status com.orvex.Strelkit >/dev/null 2>&1 && break; sleep 0.1; done\n"
        "busctl call com.orvex.Strelkit /com/orvex/Strelkit com.orvex.Strelkit Request 'a{sv}' 2 "
        "kMsgId s RunCommand kMsgArgs 'a{sv}' 1 command s 'echo a b'\n"
        "status=$?\nkill $p\nexit $status\n";
    child_options options;
    options.env["STRELKIT"] = built_program("strelkit");
    options.limit = std::chrono::seconds(30);
    child_result r = run_child({built_program("strelkit-sim"), "--profile", "uart-bcm", "--dbus", "--", "/bin/sh", "-c", script}, options);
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

// A PCIe boot whose image the chip refuses fails both attempts and leaves a
// power cycle pending; the next request tries the power cycle first and,
// when the module driver refuses it, answers -1 without running its sequence.
TEST(SimDbus, PcieBootFailingTwiceLeavesAPowerCyclePending)
{
    const std::string script =
        "\"$STRELKIT\" -R & p=$!\n"
        "for i in $(seq 50); do busctl status com.orvex.Strelkit >/dev/null 2>&1 && break; sleep 0.1; done\n"
        "call() { busctl call com.orvex.Strelkit /com/orvex/Strelkit com.orvex.Strelkit Request 'a{sv}' 2 "
        "kMsgId s RunBuiltinScript kMsgArgs 'a{sv}' 1 script s boot; }\n"
        "call; call\nkill $p\ncat \"$STRELKIT_LOG_FILE\" >&2\n";
    child_options options;
    options.env["STRELKIT"] = built_program("strelkit");
    options.env["STRELKIT_LOG_FILE"] = std::nullopt;
    options.limit = std::chrono::seconds(60);
    child_result r = run_child({built_program("strelkit-sim"), "--product", "17", "--unpaced", "--dbus", "--fault",
                                "pcie:image=0xE00002BC", "--fault", "method:OrvexBluetoothModule:3=0xE00002BC", "--",
                                "/bin/sh", "-c", script},
                               options);
    ASSERT_FALSE(r.timed_out);
    const std::string reply = "a{sv} 3 \"result\" x -1 \"manufacturer\" x 1836413537 \"firmware\" s "
                              "\"BCM4377B2_18.5.229.6767_PCIE_Elm_OS_MUR_20210127.bin\"\n";
    EXPECT_EQ(r.out, reply + reply);
    EXPECT_EQ(occurrences(r.err, "boot script attempt 1 of 2: result -1"), 1u) << r.err;
    EXPECT_EQ(occurrences(r.err, "boot script attempt 2 of 2: result -1"), 1u) << r.err;
    EXPECT_EQ(occurrences(r.err, "pending power cycle of entire wifi/BT chip"), 1u) << r.err;
    EXPECT_NE(r.err.find("PCIe powercycle failed: 0xe00002bc"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("boot script pcie powercycle failed"), std::string::npos) << r.err;
}

} // namespace
