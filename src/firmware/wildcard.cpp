/*
 * Matches a whole name against a pattern in one forward scan. The scan remembers only the latest
 * star and retries from it whenever a literal fails.
 */
#include "firmware/wildcard.h"

bool fw_wildcard_match(std::string_view pattern, std::string_view name)
{
    // Greedy with one backtrack point: linear in practice, never recursive.
    size_t p = 0, n = 0;
    size_t star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            // Example: pattern a*c with name abbc. The star first takes nothing, and b fails
            // against c. The star then takes one more character, and the scan retries.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}
