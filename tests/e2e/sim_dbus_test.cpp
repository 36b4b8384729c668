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
