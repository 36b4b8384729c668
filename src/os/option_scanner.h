#pragma once
// Option scanning with POSIX getopt semantics (no permutation, "--" ends the
// options, a non-option word ends the scan) whose state belongs to the caller.
// Every handler owns one scanner, so a command line run from inside a handler
// cannot disturb the scan of the line around it.
#include <array>
#include <cstddef>

struct opt_scanner {
    int index = 1;             // next word to look at
    int cluster = 0;           // position inside a word of grouped letters
    int letter = 0;            // the letter just rejected or accepted
    const char *arg = nullptr; // argument of the option just returned
    bool report = true;        // print the standard diagnostics on standard error
};

// Returns the next option letter, '?' for a rejected letter or a missing
// argument (':' for the latter when the option string starts with ':'),
// or -1 at the end of the options. Never reads past argc.
int opt_next(opt_scanner &scanner, int argc, char *const argv[], const char *options);

// The option string of a table of option rows, made at compile time: each
// row's letter in the table's order, then ':' when the row takes an argument.
template <typename Row, size_t N> constexpr std::array<char, 2 * N + 1> opt_string_of(const Row (&rows)[N])
{
    std::array<char, 2 * N + 1> text{};
    size_t at = 0;
    for (const Row &row : rows) {
        text[at++] = static_cast<char>(row.letter);
        if (row.takes_argument)
            text[at++] = ':';
    }
    return text;
}
