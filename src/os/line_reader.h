#pragma once
// Lines of command and script files. A line ends at a newline, which is
// dropped, or at the end of the file, and is taken whole: no piece of a long
// line ever runs as a command of its own.
#include <cstddef>
#include <cstdio>
#include <string>

// The longest line taken. A longer one is refused whole, so a file without
// newlines cannot make the reader hold more than this.
inline constexpr size_t OS_LINE_MAX = 65535;

enum os_line_result {
    OS_LINE_READ,     // a line, in `line`
    OS_LINE_TOO_LONG, // a line of more than `limit` characters, read past and dropped
    OS_LINE_END,      // the end of the file: no line
    OS_LINE_ERROR,    // the read failed (errno tells); what was read of the line is dropped
};

// `line` never grows past `limit` characters: a caller that reserves that
// room makes the reader allocate nothing.
os_line_result os_read_line(FILE *stream, std::string &line, size_t limit = OS_LINE_MAX);
