// The interactive shell, fed through a pipe.
#include "child_process.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The shell without -R, with input as its stdin; options is a copy, so the caller's stays
// unchanged.
child_result shell(const std::string &input, child_options options = {})
{
    options.input = input;
    return run_child({built_program("strelkit")}, options);
}

TEST(Shell, GreetsRunsLinesAndEndsAtEndOfInput)
{
    child_result r = shell("echo hi\n\nfalse\n");
    EXPECT_EQ(r.status, 0);
    // rfind at position 0 tests that the output begins with the greeting.
    EXPECT_EQ(r.out.rfind("\nWelcome to Strelkit... Rev 6.0\n\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, " hi\nfalse returned 1\n");
}

TEST(Shell, QuitEndsTheShell)
{
    child_result r = shell("echo a\nquit\necho b\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, " a\n");
}

TEST(Shell, ChipVariableMustMatchExactly)
{
    child_options options;
    // The trailing space makes this not the chip name, so nothing runs before the input.
    options.env["BT_CHIP"] = "ZAX BT ";
    child_result r = shell("", options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(Shell, ZaxChipRunsTheVersionQueryFirst)
{
    child_options options;
    options.env["BT_CHIP"] = "ZAX BT";
    child_result r = shell("", options);
    EXPECT_EQ(r.status, 0);
    // The exact name turns on the chip's changes and their report on stdout.
    EXPECT_NE(r.out.find("Using ZAX Chipset changes (ZAX_BT_SW_9_0027_0025)\n\n"), std::string::npos) << r.out;
}

} // namespace
