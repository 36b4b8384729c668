/*
 * Tests how the runner turns a line into words and what it does with blank, comment, unknown and
 * over-long lines. Also tests how quit behaves in service mode, that history is kept only in
 * interactive mode, and how the command table is looked up. service_mode and interactive_mode are
 * globals, so each test that sets one clears it again before it ends.
 */
#include "command_run.h"
#include "interpreter/command_table.h"
#include "interpreter/interpreter.h"

#include <cstring>
#include <editline/readline.h>
#include <gtest/gtest.h>
#include <string>

namespace {

// Joins count copies of word with single blanks. A count of 0 gives an empty line.
std::string words(int count, const std::string &word)
{
    std::string line;
    for (int i = 0; i < count; ++i)
        line += (i == 0 ? "" : " ") + word;
    return line;
}

struct split_case {
    std::string line;
    int result;
    std::string reply;
    std::string err;
};

// Cut to 40 characters so that the 255- and 256-word cases print readably.
std::ostream &operator<<(std::ostream &os, const split_case &c) { return os << testing::PrintToString(c.line.substr(0, 40)); }


class RunnerSplit : public testing::TestWithParam<split_case> {};

TEST_P(RunnerSplit, SplitsAtBlanksAndTabsOnly)
{
    const split_case &c = GetParam();
    command_outcome got = run(c.line);
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.reply, c.reply);
    EXPECT_EQ(got.err, c.err);
}

// Only blanks and tabs separate words, so a carriage return stays inside a word. "#" makes a
// comment only when it begins the line after any blanks. An unknown command is reported but the
// result is still 0. echo plus 255 words is accepted; one more word is refused with "Too many
// arguments." and result 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerSplit,
    testing::Values(
        split_case{"echo  a\tb\t", 0, "a b ", " a b\n"},
        split_case{"echo a\rb", 0, "a\rb ", " a\rb\n"},
        split_case{"echo a # b", 0, "a # b ", " a # b\n"},
        split_case{" \t  ", 0, "(null)", ""},
        split_case{"", 0, "(null)", ""},
        split_case{"  # echo a", 0, "(null)", ""},
        split_case{"#echo", 0, "(null)", ""},
        split_case{"hci\rreset", 0, "(null)", "hci\rreset - unknown command.\n"},
        split_case{"Quit", 0, "(null)", "Quit - unknown command.\n"},
        split_case{"false", 1, "(null)", "false returned 1\n"},
        split_case{"msleep", 1, "(null)", "usage: msleep <msec>\nmsleep returned 1\n"},
        split_case{"echo", 0, "(null)", "\n"},
        split_case{"echo " + words(255, "w"), 0, words(255, "w") + " ", " " + words(255, "w") + "\n"},
        split_case{"echo " + words(256, "w"), 1, "(null)", "Too many arguments.\n"}));

// In service mode quit and exit return 0 instead of ending the run, and the next line still
// executes.
TEST(Runner, QuitInServiceModeReturnsAndTheNextLineRuns)
{
    service_mode = true;
    EXPECT_EQ(run("quit").result, 0);
    EXPECT_EQ(run("exit").result, 0);
    EXPECT_EQ(run("echo after").reply, "after ");
    service_mode = false;
}

// Without interactive mode nothing is added to history. In interactive mode each non-blank line is
// stored verbatim, unknown commands included, while the all-blank line is not.
TEST(Runner, HistoryOnlyInInteractiveMode)
{
    using_history();
    const int before = history_length;
    run("echo quiet");
    EXPECT_EQ(history_length, before);

    interactive_mode = true;
    run("echo  loud\t");
    run("   ");
    run("nosuch word");
    interactive_mode = false;
    ASSERT_EQ(history_length, before + 2);
    EXPECT_STREQ(history_get(history_base + history_length - 2)->line, "echo  loud\t");
    EXPECT_STREQ(history_get(history_base + history_length - 1)->line, "nosuch word");
}

// strelkit_run_argv only runs table rows. quit is not a row and gives 1, while true gives 0.
TEST(Runner, RunArgvFindsRowsAndNothingElse)
{
    std::string w0 = "quit";
    char *argv[] = {w0.data(), nullptr};
    EXPECT_EQ(strelkit_run_argv(1, argv, nullptr), 1);
    std::string t = "true";
    char *argv2[] = {t.data(), nullptr};
    EXPECT_EQ(strelkit_run_argv(1, argv2, nullptr), 0);
}

// The table has 15 rows closed by a row whose handler and name are null. Lookup is exact and
// case-sensitive: "?" is row 0, "wake" is row 14, and "Wake" finds nothing.
TEST(CommandTable, FifteenRowsThenTheEmptyRow)
{
    int rows = 0;
    while (command_table[rows].handler != nullptr)
        ++rows;
    EXPECT_EQ(rows, 15);
    EXPECT_EQ(command_table[15].name, nullptr);
    EXPECT_EQ(command_table_find("?"), &command_table[0]);
    EXPECT_EQ(command_table_find("wake"), &command_table[14]);
    EXPECT_EQ(command_table_find("Wake"), nullptr);
}

} // namespace
