#pragma once
// The one ordered matcher of the tests: these texts appear in this order.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

// What a part is matched against: any stretch of the text after the part
// before, or a whole line after the line before (a part that ends in '*'
// matching the start of a line).
enum class order_unit { text, line };

// Success when every part is found, each after the one before; else names
// the first part missing and shows the text.
testing::AssertionResult in_order(std::string_view text, const std::vector<std::string> &parts,
                                  order_unit unit = order_unit::text);
