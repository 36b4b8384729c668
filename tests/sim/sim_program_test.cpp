// strelkit-sim as a user runs it: profiles, the command form, the device root.
#include "sim_session.h"
#include "temp_folder.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// strelkit-sim with these options; the command after "--" takes the
// session's place, in the device root. No log file is set for it.
child_result sim(const std::vector<std::string> &args)
{
    // Designated initializers set only pacing and the environment; a `std::nullopt` value is how
    // this session expresses "no log file" for `STRELKIT_LOG_FILE`.
    sim_session session{.paced = true, .env = {{"STRELKIT_LOG_FILE", std::nullopt}}};
    // Everything before the first "--" is a simulator option. For {"--profile", "uart-bcm", "--",
    // "sh", "-c", "exit 7"}, the device options are {"--profile", "uart-bcm"} and the script is
    // "exec" followed by the three words, each quoted with `shell_quoted`. Without "--", every
    // argument is an option and the session's script is left as it was.
    const auto command = std::find(args.begin(), args.end(), "--");
    session.device.assign(args.begin(), command);
    if (command != args.end()) {
        // Because of `exec`, the command replaces the shell, so the status the session sees is the
        // command's own.
        session.script = "exec";
        for (auto word = command + 1; word != args.end(); ++word)
            session.script += " " + shell_quoted(*word);
    }
    // Only the simulator's result is kept; its stdout, stderr and status are what every test here
    // checks.
    return run_session(session).sim;
}

TEST(SimProgram, ListsTheFourProfilesOneALine)
{
    // The option alone is given, with no "--", so no command is run.
    const child_result r = sim({"--list-profiles"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    // Each line is cut at its newline. The name is the text before the first space, and what
    // follows must add at least three more characters.
    size_t start = 0;
    while (start < r.out.size()) {
        const size_t end = r.out.find('\n', start);
        const std::string line = r.out.substr(start, end - start);
        names.push_back(line.substr(0, line.find(' ')));
        EXPECT_GT(line.size(), names.back().size() + 2) << "a description follows the name";
        start = end + 1;
    }
    // The vectors are compared in order, so the profiles must be listed in exactly this order.
    EXPECT_EQ(names, (std::vector<std::string>{"uart-bcm", "orvexbt-zax", "pcie-bcm", "uart-csr", "uart-zax"}));
}

TEST(SimProgram, CommandSeesADeviceRootWithTheLayout)
{
    // The shell prints the `STRELKIT_` variables, then one marker per path that exists with the
    // right kind (directory, regular file, character device, socket), and then the bytes of
    // transport-encoding in hex.
    const child_result r = sim({"--profile", "uart-bcm", "--", "sh", "-c",
                                "env | grep '^STRELKIT_'; cd \"$STRELKIT_ROOT\" && "
                                "for p in run/strelkit/kctl run/strelkit/device-tree run/strelkit/registry "
                                "run/strelkit/properties etc/strelkit usr/share/firmware/bluetooth; do "
                                "test -d $p && echo dir $p; done; "
                                "for p in dev/btpoweroff dev/btreset dev/btwake; do test -f $p && echo file $p; done; "
                                "test -c run/strelkit/kctl/com.orvex.uart.bluetooth && echo tty; "
                                "test -S run/strelkit/registry/OrvexBCMWLANCore/client && echo socket; "
                                "od -An -tx1 run/strelkit/device-tree/bluetooth/transport-encoding"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("STRELKIT_ROOT=/"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("STRELKIT_LOG_FILE=/"), std::string::npos) << r.out;
    // `od -An` prints bytes with a leading space and no offset, so " 03 00 00 00" matches those
    // four bytes of the transport-encoding file.
    for (const char *want : {"dir run/strelkit/kctl", "dir run/strelkit/device-tree", "dir run/strelkit/registry",
                             "dir run/strelkit/properties", "dir etc/strelkit", "dir usr/share/firmware/bluetooth",
                             "file dev/btpoweroff", "file dev/btreset", "file dev/btwake", "tty", "socket",
                             " 03 00 00 00"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << " in\n" << r.out;
    EXPECT_EQ(r.err, "") << "nothing of the simulator's own by default";
}

TEST(SimProgram, ExitsWithTheCommandsStatusAndWritesTheSummaryOnRequest)
{
    // The exit status 7 comes from the command itself, and no summary is written because none was
    // asked for.
    child_result r = sim({"--profile", "orvexbt-zax", "--", "sh", "-c", "exit 7"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.err, "");
    // With "--summary -", the summary goes to standard error, where its profile line is looked
    // for.
    r = sim({"--profile", "pcie-bcm", "--summary", "-", "--", "true"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("profile pcie-bcm"), std::string::npos) << r.err;
}

// Without a summary file there is nothing to write: SIGUSR1 must not end the
// simulator, which would leave its command without a chip and its root behind.
TEST(SimProgram, SnapshotSignalWithoutASummaryFileIsIgnored)
{
    // The same signal is sent in both forms: first with no summary file at all, then with the
    // summary on standard error.
    const std::vector<std::string> forms[] = {{}, {"--summary", "-"}};
    for (const std::vector<std::string> &summary : forms) {
        std::vector<std::string> args{"--profile", "uart-bcm"};
        args.insert(args.end(), summary.begin(), summary.end());
        // The command signals its shell's parent and then prints the root, so the test can check
        // that the root was removed afterwards.
        args.insert(args.end(), {"--", "sh", "-c", "kill -USR1 $PPID; echo \"$STRELKIT_ROOT\""});
        const child_result r = sim(args);
        SCOPED_TRACE(summary.empty() ? "no summary" : "summary on standard error");
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(r.out.empty());
        // The trailing newline from `echo` is dropped to leave the bare path.
        const std::string root = r.out.substr(0, r.out.size() - 1);
        // Under `sh -c`, `$0` is the first word after the script, here the root path. A nonzero
        // status from `test -e` means the root no longer exists.
        EXPECT_NE(run_child({"/bin/sh", "-c", "test -e \"$0\"", root}).status, 0) << root << " was left behind";
        // The profile line must appear in standard error exactly when a summary was requested.
        EXPECT_EQ(r.err.find("profile uart-bcm") != std::string::npos, !summary.empty()) << r.err;
    }
}

TEST(SimProgram, WritesTheTranscriptIntoAGivenRootAndKeepsIt)
{
    const temp_folder folder{"strelkit-sim-test"};
    const std::string root = (folder / "root").string(), transcript = (folder / "transcript").string();
    const child_result r = sim({"--profile", "uart-bcm", "--root", root, "--transcript", transcript, "--", "sh", "-c",
                                "exec 3<\"$STRELKIT_ROOT/dev/btwake\"; echo \"$STRELKIT_ROOT\""});
    ASSERT_EQ(r.status, 0) << r.err;
    // A root given with `--root` is used as is, so the command sees exactly that path.
    EXPECT_EQ(r.out, root + "\n");
    const child_result t = run_child({"/bin/cat", transcript});
    EXPECT_NE(t.out.find("DEVICE profile uart-bcm root " + root), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("LINE wake asserted"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("LINE wake released"), std::string::npos) << t.out;
    // This removes the kept root and the transcript along with their folder.
    EXPECT_EQ(run_child({"/bin/rm", "-rf", folder.string()}).status, 0);
}

TEST(SimProgram, RejectsMalformedOptionsClearly)
{
    struct row {
        std::vector<std::string> args;
        const char *message;
    };
    // Each message only has to appear somewhere in standard error. For the `shrot` row, only the
    // start of the known-actions list is checked.
    const row rows[] = {
        {{"--product", "999", "--", "true"}, "has no product 999"},
        {{"--product", "x3", "--", "true"}, "--product needs a product number"},
        {{"--profile", "uart-bcm", "--product", "3", "--", "true"}, "exclude each other"},
        {{"--profile", "uart-bcm", "--chip", "BCM4355C0", "--", "true"}, "--chip and --vendor need --product"},
        {{"--list-products", "--release", "99"}, "unknown release 99"},
        {{"--profile", "nosuch", "--", "true"}, "unknown profile nosuch"},
        {{"--profile", "uart-bcm"}, "no command given"},
        {{"--", "true"}, "--profile or --product is required"},
        {{"--profile", "uart-bcm", "--fault", "cmd:0x0c03=sideways", "--", "true"}, "invalid --fault"},
        {{"--profile", "pcie-bcm", "--fault", "pcie:shrot=1", "--", "true"},
         "invalid --fault pcie:shrot=1: pcie has no action \"shrot\" (known: running, "},
        {{"--profile", "uart-bcm", "--bogus", "--", "true"}, "unknown option --bogus"},
    };
    for (const auto &c : rows) {
        const child_result r = sim(c.args);
        // Any nonzero status passes here; the next test pins the exact status for fault errors.
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A fault the device cannot inject is a usage error, said before anything
// runs: the command never starts.
TEST(SimProgram, RefusesAFaultItCannotInjectBeforeTheCommandRuns)
{
    // These faults are well-formed in shape but don't fit the chosen device. Each must be refused
    // with status 2 and an exact first line.
    const struct {
        std::vector<std::string> device;
        const char *message;
    } rows[] = {
        {{"--profile", "orvexbt-zax", "--fault", "late:OrvexBTHcii=3000"},
         "strelkit-sim: invalid --fault late:OrvexBTHcii=3000: profile orvexbt-zax has no service \"OrvexBTHcii\" "
         "(known: OrvexBCMWLANCore, OrvexBTMgmt, OrvexBTHci)\n"},
        {{"--profile", "uart-bcm", "--fault", "pcie:stall=5"},
         "strelkit-sim: invalid --fault pcie:stall=5: profile uart-bcm is on the UART, not on PCIe\n"},
        {{"--profile", "uart-bcm", "--fault", "cmd:1001=silent"},
         "strelkit-sim: invalid --fault cmd:1001=silent: cmd takes an opcode in hex with \"0x\", 0x0000 to 0xFFFF "
         "(not \"1001\")\n"},
        {{"--product", "25", "--chip", "BCM4387C2", "--fault", "uart:stall=5"},
         "strelkit-sim: invalid --fault uart:stall=5: profile product-25 is on PCIe, not on the UART\n"},
    };
    for (const auto &row : rows) {
        std::vector<std::string> args = row.device;
        args.insert(args.end(), {"--", "echo", "ran"});
        const child_result r = sim(args);
        EXPECT_EQ(r.status, 2) << row.message;
        EXPECT_TRUE(r.err.starts_with(row.message)) << r.err;
        // The usage text follows the message, and its fault section is recognised by this heading.
        EXPECT_NE(r.err.find("Fault FORMs: "), std::string::npos) << "the usage follows";
        // Empty stdout proves "echo ran" never ran.
        EXPECT_EQ(r.out, "");
    }
}

// Like the transcript, the summary's file is made at the start: a path it
// cannot be written to is refused before the command runs.
TEST(SimProgram, RefusesASummaryFileItCannotCreateBeforeTheCommandRuns)
{
    const temp_folder folder{"strelkit-sim-test"};
    // The parent folder is never created, so the summary file cannot be opened.
    const std::string path = (folder / "no-such-folder" / "summary").string();
    const child_result r = sim({"--profile", "uart-bcm", "--summary", path, "--", "echo", "ran"});
    // Status 1 keeps this failure apart from the usage errors above, which exit with 2.
    EXPECT_EQ(r.status, 1);
    // The reason shown is the system's text for a missing directory, printed after the path.
    EXPECT_EQ(r.err, "strelkit-sim: cannot create summary " + path + ": No such file or directory\n");
    EXPECT_EQ(r.out, "");
}

} // namespace
