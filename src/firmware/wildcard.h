#pragma once
// Whole-name matching of a file name against a pattern: "*" matches any run of
// characters (also none), "?" one character; every other character only
// itself, letter case included. No brackets, no escapes.
#include <string_view>

bool fw_wildcard_match(std::string_view pattern, std::string_view name);
