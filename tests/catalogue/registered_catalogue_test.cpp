// One release's program start-up as it is: its generated rows registered into
// the real catalogue and regulatory store before main. Built once per release.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/builtin_sequences.h"
#include "firmware/catalogue.h"
#include "firmware/regulatory.h"
#include "firmware/regulatory_store.h"

namespace {

// Reads a tab-separated file into rows of cells, skipping empty lines and lines that start with
// '#'. A file that cannot be opened gives no rows. Cells are not trimmed, and since getline stops
// at the last tab, a line ending in a tab has no empty last cell.
std::vector<std::vector<std::string>> read_tsv(const std::string &path)
{
    std::vector<std::vector<std::string>> out;
    std::ifstream in(path);
    std::string line, cell;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> cells;
        std::istringstream cells_in(line);
        while (std::getline(cells_in, cell, '\t'))
            cells.push_back(cell);
        out.push_back(cells);
    }
    return out;
}

// products.tsv of the generated release: index, product, hash, chip, vendor, ..., file (7), ...,
// regulatory length (14).
const std::vector<std::vector<std::string>> &product_list()
{
    // The function-local static reads the file once per process. CATALOGUE_OUT is a macro naming
    // the generated release's folder.
    static const auto list = read_tsv(std::string(CATALOGUE_OUT) + "/products.tsv");
    return list;
}

TEST(RegisteredCatalogue, HoldsTheRowsInOrderAndFindsEachByItsKey)
{
    const auto &list = product_list();
    ASSERT_EQ(fw_catalogue_state.count, list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const firmware_entry *e = fw_catalogue_entry(static_cast<int32_t>(i));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->hash, list[i][2]);
        EXPECT_EQ(e->chip, list[i][3]);
        EXPECT_EQ(e->vendor, list[i][4]);
        EXPECT_EQ(e->file, list[i][7]);
        EXPECT_EQ(e->cursor, 0u);
        // Reset before each lookup so every find starts from the same state, whatever the previous
        // iteration left. It is reset again after the loop for the tests that follow.
        fw_catalogue_state.current_index = -1;
        EXPECT_EQ(fw_catalogue_find(e->hash, e->chip, e->vendor), static_cast<int32_t>(i)) << e->file;
    }
    fw_catalogue_state.current_index = -1;
}

TEST(RegisteredCatalogue, RegulatoryStoreKeepsTheFirstBlobOfEachKey)
{
    const auto &list = product_list();
    // emplace never overwrites, so each hash keeps the length of its first row whose length is not
    // "0". For example, rows H/210 then H/250 give keys[H] = 210, and the store's blob for H must
    // have that size.
    std::map<std::string, int> keys;
    for (const auto &row : list)
        if (row[14] != "0")
            keys.emplace(row[2], std::stoi(row[14]));
    ASSERT_NE(regulatory_table, nullptr);
    EXPECT_EQ(regulatory_table->size(), keys.size());
    // The number of distinct keys depends on the release: 27 for release 136 and 29 otherwise.
    EXPECT_EQ(keys.size(), CATALOGUE_RELEASE == 136 ? 27u : 29u);
    for (const auto &[hash, length] : keys) {
        uint8_t blob[379] = {};
        EXPECT_EQ(regulatory_data_get(hash.c_str(), blob, sizeof blob), 0) << hash;
        EXPECT_EQ(regulatory_table->at(hash).size(), static_cast<size_t>(length));
    }
}

#if CATALOGUE_RELEASE == 136
TEST(RegisteredCatalogue, EmptySequencesOfProductEightyFiveReturnZero)
{
    const firmware_entry *e = fw_catalogue_entry(142);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->chip, "ORVEX_VS2");
    for (start_sequence fn : {e->boot, e->init, e->deepsleep})
        EXPECT_EQ(fn(142), 0);
}
#endif

} // namespace
