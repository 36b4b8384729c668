// The programs' options, run as a user runs them.
#include "child_process.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Compared byte for byte with standard output for -h, tabs and the closing blank line included, so
// any change to the program's help text must be made here too.
const char *const usage_text =
    "Strelkit -- A Bluetooth Config/Control Tool\n"
    "\n"
    "Options:\n"
    "\t-h              This message.\n"
    "\t-f <filename>   Read commands from file at startup.\n"
    "\t-F sequence\t\truns the default script for a given sequence.\n"
    "\t-c <commands>   Execute commands from string at startup.\n"
    "\n";

// Only ever checked as the start of standard output, because the interactive shell prints more
// after it.
const char *const welcome = "\nWelcome to Strelkit... Rev 6.0\n\n";

class EachProgram : public testing::TestWithParam<const char *> {
protected:
    // Takes args by value so the program's path can be put in front without changing the caller's
    // list.
    child_result run(std::vector<std::string> args, child_options options = {})
    {
        // The parameter names a build, such as "strelkit-r142", and built_program turns it into
        // the path that run_child starts as argv[0].
        args.insert(args.begin(), built_program(GetParam()));
        return run_child(args, options);
    }
};

TEST_P(EachProgram, UsageGoesToStandardOutput)
{
    child_result r = run({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage_text);
    EXPECT_EQ(r.err, "");
}

TEST_P(EachProgram, UnknownSequenceNameExitsOneSilently)
{
    // Each name differs from a known one only in spelling, case or by being empty; the name is
    // streamed into each failure so the failing case shows.
    for (const char *name : {"Boot", "boots", "", "INIT"}) {
        child_result r = run({"-F", name});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err, "") << name;
    }
}

// Each TEST_P of EachProgram runs once per listed build, so three times in all.
INSTANTIATE_TEST_SUITE_P(Builds, EachProgram, testing::Values("strelkit", "strelkit-r142", "strelkit-r136"));

// Like EachProgram::run but fixed to the main build, for tests that check only that build.
child_result strelkit(std::vector<std::string> args, child_options options = {})
{
    args.insert(args.begin(), built_program("strelkit"));
    return run_child(args, options);
}

TEST(CommandText, RunsEveryNonEmptyLineInOrder)
{
    // Blank lines are skipped, and echo's output joins its words with single spaces; a failing or
    // unknown command neither stops the run nor changes the exit status from 0.
    child_result r = strelkit({"-c", "\n\necho a\n\n\necho  b\tc\nfalse\nnosuch\necho d\n"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Both command output and error messages go to standard error, and each echo line starts with
    // a space.
    EXPECT_EQ(r.err, " a\n b c\nfalse returned 1\nnosuch - unknown command.\n d\n");
}

TEST(CommandText, QuitEndsTheRunAtOnce)
{
    child_result r = strelkit({"-c", "echo a\nquit\necho b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, " a\n");
}

TEST(Options, RejectedLetterThenCommandText)
{
    const std::string program = built_program("strelkit");
    child_result r = strelkit({"-z", "-c", "echo a"});
    EXPECT_EQ(r.status, 0);
    // The message starts with argv[0], the full built path, so the expected text is built from it;
    // the run still goes on to -c.
    EXPECT_EQ(r.err, program + ": invalid option -- 'z'\n a\n");
}

TEST(Options, CommandTextWithoutItsTextStartsTheShell)
{
    const std::string program = built_program("strelkit");
    child_result r = strelkit({"-c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, program + ": option requires an argument -- 'c'\n");
    // rfind at position 0 only checks whether out starts with the welcome text.
    EXPECT_EQ(r.out.rfind(welcome, 0), 0u) << r.out;
}

TEST(Options, WordBeforeAnyOptionStartsTheShell)
{
    // Option parsing stops at the first word, so the -h after it is never seen and the shell
    // starts instead of printing usage.
    child_result r = strelkit({"word", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(welcome, 0), 0u) << r.out;
}

TEST(Options, MissingCommandFileExitsThree)
{
    child_result r = strelkit({"-f", "missing"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Unable to open file missing.\n");
}

// A log file that no one reads must not stop the tool: its records are lost.
TEST(Options, LogFileThatIsAFifoWithoutReaderDoesNotBlock)
{
    // The pid in the name keeps concurrent runs of this test from sharing a fifo.
    const std::string fifo = testing::TempDir() + "strelkit_log_fifo_" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    child_options options;
    options.env["STRELKIT_LOG_FILE"] = fifo;
    child_result r = strelkit({"-c", "power\necho after"}, options);
    // Removed before the checks, so a failed expectation does not leave the fifo behind.
    std::remove(fifo.c_str());
    // A write that blocked on the fifo with no reader would show up here as a timeout.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "power returned 1\n after\n");
}

class CommandFile : public testing::Test {
protected:
    std::string path = testing::TempDir() + "strelkit_commands_" + std::to_string(getpid());
    // Binary mode keeps the text exactly as given; the temporary stream is flushed and closed at
    // the end of the statement, before the program runs.
    void write(const std::string &text) { std::ofstream(path, std::ios::binary) << text; }
    // Runs after each test, even when an expectation fails.
    void TearDown() override { std::remove(path.c_str()); }
};

TEST_F(CommandFile, RunsEveryLineAndTheLastWithoutNewline)
{
    write("echo a\n\nfalse\necho b");
    // The expected output has no "never", so the -c text is not run when -f comes first.
    child_result r = strelkit({"-f", path, "-c", "echo never"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Running " + path + ".\n a\nfalse returned 1\n b\n");
}

// However long, a line is one command line: it runs whole, or not at all.
TEST_F(CommandFile, LongLinesRunWholeOrNotAtAll)
{
    // "echo " plus 65530 characters is 65535, the longest line allowed; with 65531 the line
    // already exceeds the limit and is refused whole, along with its INJECTED word.
    const struct {
        const char *name;
        std::string text;
        std::string err; // after the "Running" line
    } cases[] = {
        {"a long line runs whole", "echo " + std::string(2495, 'a') + "\n", " " + std::string(2495, 'a') + "\n"},
        {"a long comment hides all of its words", "#" + std::string(1022, 'x') + "echo INJECTED\necho after\n",
         " after\n"},
        {"the longest line runs", "echo " + std::string(65530, 'b'), " " + std::string(65530, 'b') + "\n"},
        {"a longer one is refused whole", "echo a\necho " + std::string(65531, 'c') + " INJECTED\necho d\n",
         " a\nLine 2 of " + path + " is longer than 65535 characters: not run.\n d\n"},
    };
    for (const auto &c : cases) {
        write(c.text);
        child_result r = strelkit({"-f", path});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, "Running " + path + ".\n" + c.err) << c.name;
    }
}

TEST_F(CommandFile, QuitEndsTheFile)
{
    // "exit" stops the file, so "echo b" never runs.
    write("echo a\nexit\necho b\n");
    child_result r = strelkit({"-f", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Running " + path + ".\n a\n");
}

// A file that opens but cannot be read runs nothing, as one that cannot be opened.
TEST_F(CommandFile, ADirectoryIsAnErrorAndExitsThree)
{
    // The temporary directory opens but cannot be read, so "Running" is printed before the read
    // error.
    const std::string folder = testing::TempDir();
    child_result r = strelkit({"-f", folder});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Running " + folder + ".\nError reading " + folder + ": Is a directory\n");
}

} // namespace
