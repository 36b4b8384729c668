/*
 * Checks that parts occur in a text in the given order, each search starting just past the
 * previous match, either as substrings or as whole lines. The first part not found ends the check
 * with a failure naming it.
 */
#include "in_order.h"

#include <algorithm>

namespace {

bool line_matches(std::string_view line, std::string_view part)
{
    // A trailing '*' makes the part a line prefix: "ok*" matches "ok 3", and "*" alone matches any
    // line.
    if (!part.empty() && part.back() == '*')
        return line.starts_with(part.substr(0, part.size() - 1));
    return line == part;
}

// The end of the first line at or after `from` that the part matches, or npos.
size_t after_line(std::string_view text, size_t from, std::string_view part)
{
    while (from < text.size()) {
        const size_t end = std::min(text.find('\n', from), text.size());
        const std::string_view line = text.substr(from, end - from);
        // Just past the newline; for a last line without one this is size + 1, which ends every
        // later search.
        const size_t next = end + 1;
        if (line_matches(line, part))
            return next;
        from = next;
    }
    return std::string_view::npos;
}

} // namespace

testing::AssertionResult in_order(std::string_view text, const std::vector<std::string> &parts, order_unit unit)
{
    size_t at = 0;
    for (const std::string &part : parts) {
        if (unit == order_unit::line) {
            at = after_line(text, at, part);
        } else {
            at = text.find(part, at);
            if (at != std::string_view::npos)
                at += part.size();
        }
        if (at == std::string_view::npos)
            return testing::AssertionFailure() << "\"" << part << "\" not in order in\n" << text;
    }
    return testing::AssertionSuccess();
}
