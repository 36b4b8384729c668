#pragma once
// The HCD file of -w: a path as it is, or a list "subversion:path,..." from
// which the file of the chip's own LMP subversion is taken.
#include <optional>
#include <string>

// The path when the text is no list (it lacks ':' or ','); else the path
// after the number that equals the chip's LMP subversion (asked only then,
// with an "LMP Subversion" record), with a "Using HCD File" record. None for
// no text, a subversion that could not be read, no match, or a list that
// ends at the matching number.
std::optional<std::string> hcd_choose_by_subversion(const char *choice);
