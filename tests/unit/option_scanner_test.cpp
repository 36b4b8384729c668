/*
 * Drives opt_next over argv arrays built from word lists and checks that it scans as POSIX getopt
 * does. The scan helper calls it until it returns -1, recording each returned letter with any
 * argument, capturing what it writes to stderr, and finally appending the index where it stopped.
 * The parameterised cases cover grouped letters, attached and separate arguments, stopping at the
 * first plain word, "--" or "-", and unknown letters and missing arguments both with and without a
 * leading ':' in the option string. Two further tests check that argc, not the null terminator,
 * bounds the scan.
 */
#include "os/option_scanner.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Scans words and returns what the scanner reported, one entry per call:
// the letter, its argument after '=', '?' entries, and "end@N" last.
std::vector<std::string> scan(std::vector<std::string> words, const char *options, std::string *diagnostics = nullptr)
{
    // The words are taken by value, so their buffers are writable and live until the scan ends.
    // The null entry stands at argv[argc].
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    opt_scanner s;
    std::vector<std::string> seen;
    // Capture spans the whole loop, so a diagnostic from any call ends up in one string.
    testing::internal::CaptureStderr();
    for (;;) {
        int c = opt_next(s, static_cast<int>(words.size()), argv.data(), options);
        if (c == -1)
            break;
        // One entry per call: "?" or ":" for errors, or the letter, with "=arg" when s.arg is set,
        // as in "b=x".
        std::string entry(1, static_cast<char>(c));
        if (s.arg != nullptr)
            entry += "=" + std::string(s.arg);
        seen.push_back(entry);
    }
    std::string err = testing::internal::GetCapturedStderr();
    if (diagnostics != nullptr)
        *diagnostics = err;
    // s.index is the first word not consumed. For {"p", "-a", "--", "-b"} it is 3, just past the
    // "--".
    seen.push_back("end@" + std::to_string(s.index));
    return seen;
}

struct scan_case {
    std::vector<std::string> words;
    const char *options;
    std::vector<std::string> expected;
    const char *diagnostics;
};

std::ostream &operator<<(std::ostream &os, const scan_case &c) { return os << testing::PrintToString(c.words); }


class OptionScanner : public testing::TestWithParam<scan_case> {};

TEST_P(OptionScanner, FollowsPosixGetopt)
{
    const scan_case &c = GetParam();
    std::string err;
    EXPECT_EQ(scan(c.words, c.options, &err), c.expected);
    // An empty expected string also checks that nothing at all was printed.
    EXPECT_EQ(err, c.diagnostics);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionScanner,
    testing::Values(
        scan_case{{"p"}, "ab:", {"end@1"}, ""},
        scan_case{{"p", "-a", "-b", "x"}, "ab:", {"a", "b=x", "end@4"}, ""},
        scan_case{{"p", "-abx"}, "ab:", {"a", "b=x", "end@2"}, ""},
        scan_case{{"p", "-ba"}, "ab:", {"b=a", "end@2"}, ""},
        // No permutation: a plain word ends the scan.
        scan_case{{"p", "word", "-a"}, "ab:", {"end@1"}, ""},
        scan_case{{"p", "-a", "--", "-b"}, "ab:", {"a", "end@3"}, ""},
        scan_case{{"p", "-", "-a"}, "ab:", {"end@1"}, ""},
        scan_case{{"p", "-z", "-a"}, "ab:", {"?", "a", "end@3"}, "p: invalid option -- 'z'\n"},
        scan_case{{"p", "-b"}, "ab:", {"?", "end@2"}, "p: option requires an argument -- 'b'\n"},
        scan_case{{"p", "-b"}, ":ab:", {":", "end@2"}, ""},
        scan_case{{"p", "-:"}, "a:", {"?", "end@2"}, "p: invalid option -- ':'\n"}));

TEST(OptionScannerBounds, NeverReadsPastArgc)
{
    // A slice of a longer line: the words after argc are not options.
    std::string w0 = "cmd", w1 = "-a", w2 = "-b";
    char *argv[] = {w0.data(), w1.data(), w2.data(), nullptr};
    opt_scanner s;
    // argc is 2, so "-b" at argv[2] lies outside the slice. The second call ends the scan even
    // though a valid option follows.
    EXPECT_EQ(opt_next(s, 2, argv, "ab"), 'a');
    EXPECT_EQ(opt_next(s, 2, argv, "ab"), -1);
}

TEST(OptionScannerBounds, MissingArgumentAtSliceEnd)
{
    std::string w0 = "cmd", w1 = "-b", w2 = "value";
    char *argv[] = {w0.data(), w1.data(), w2.data(), nullptr};
    opt_scanner s;
    // No diagnostic is printed. "-b" needs an argument, and "value" lies past argc, so the result
    // is '?' rather than 'b'.
    s.report = false;
    EXPECT_EQ(opt_next(s, 2, argv, "b:"), '?');
}

} // namespace
