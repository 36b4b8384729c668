#include "os/line_reader.h"

// Reads a line one byte at a time and keeps at most `limit` characters. An overlong line is
// reported only once its newline or the end of the file is reached.
os_line_result os_read_line(FILE *stream, std::string &line, size_t limit)
{
    line.clear();
    bool any = false;
    bool too_long = false;
    for (;;) {
        const int c = getc_unlocked(stream);
        if (c == EOF) {
            if (ferror(stream))
                return OS_LINE_ERROR;
            // A last line without a newline still counts, and only an empty remainder is the end.
            if (!any)
                return OS_LINE_END;
            break;
        }
        any = true;
        if (c == '\n')
            break;
        if (line.size() < limit)
            line.push_back(static_cast<char>(c));
        else
            too_long = true;
    }
    return too_long ? OS_LINE_TOO_LONG : OS_LINE_READ;
}
