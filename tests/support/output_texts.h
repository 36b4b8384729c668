#pragma once
// What a run printed, as the tests look into it.
#include <string>
#include <string_view>
#include <vector>

// Whether the part occurs anywhere in the text.
bool has(std::string_view text, std::string_view part);

// The runner's "NAME returned N" lines of a run's error text, in order.
std::vector<std::string> returned_lines(const std::string &err);
