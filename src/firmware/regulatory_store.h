#pragma once
// The regulatory table's own form: product hash to the copied blob. Created by
// the first registration; null until then.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

using regulatory_map = std::map<std::string, std::vector<uint8_t>, std::less<>>;

extern regulatory_map *regulatory_table;
