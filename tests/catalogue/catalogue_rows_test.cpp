// One release's generated catalogue, as its program registers it, against the
// checked-in data it was made from. Built once per release (CATALOGUE_RELEASE).
#include "transport/hci_opcodes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fnmatch.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "registration_recorder.h"

namespace {

using table = std::vector<std::vector<std::string>>;

// Checks one release's generated catalogue, as its program's registrations were captured in
// recorded, against the checked-in rows, the products file and the files written to the output
// folder. read_tsv turns a tab-separated file into rows of cells, skipping empty lines and lines
// starting with '#'; a file that cannot be opened gives no rows. catalogue_view, built once
// through view() and shared by every test, splits the recorded entries into firmware and
// regulatory lists in recorded order, so most tests match a row to its registration by position
// alone. Expected counts and lookup cases are picked by CATALOGUE_RELEASE.
table read_tsv(const std::string &path)
{
    table out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> cells;
        std::istringstream cells_in(line);
        std::string cell;
        while (std::getline(cells_in, cell, '\t'))
            cells.push_back(cell);
        out.push_back(cells);
    }
    return out;
}

std::string read_file(const std::string &path)
{
    // Binary mode keeps image bytes as they are; a file that cannot be opened reads as an empty
    // string, which the size checks that follow then catch.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string sha256_hex(const std::string &data)
{
    // EVP_Digest hashes the whole string in one call; for SHA-256 length comes back as 32, giving
    // 64 lowercase hex digits. buf holds two digits and the terminating nul.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    char buf[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        out += buf;
    }
    return out;
}

// Data columns of rows.tsv.
enum { PRODUCT, CHIP, VENDOR, VERSION, BOARD, FILE_NAME, PTB, SIZE, KIND, BOOT, INIT, DEEPSLEEP, BLOB, CONTENT };

struct catalogue_view {
    // Read when the view is built, from the data folder of the release under test.
    table rows = read_tsv(std::string(CATALOGUE_DATA_DIR) + "/rows.tsv");
    // Product number to its hash, from the first two cells of each line of the products file.
    std::map<int, std::string> hashes;
    // Pointers into recorded.entries in recorded order; the first test asserts that firmware[i]
    // belongs to rows[i].
    std::vector<const recorded_registration *> firmware, regulatory;
    std::vector<int> row_product; // product of each firmware row

    catalogue_view()
    {
        // std::stoi throws on a first cell that is not a number, which fails the test that first
        // calls view().
        for (const auto &p : read_tsv(CATALOGUE_PRODUCTS))
            hashes[std::stoi(p[0])] = p[1];
        // An entry goes to exactly one list, chosen by its regulatory flag.
        for (uint32_t i = 0; i < recorded.count; ++i)
            (recorded.entries[i].regulatory ? regulatory : firmware).push_back(&recorded.entries[i]);
        for (const auto &r : rows)
            row_product.push_back(std::stoi(r[PRODUCT]));
    }

    // The lookup rule of the firmware catalogue: the first row of the hash,
    // the chip (when given) and the vendor label or "ALL".
    int find(const std::string &hash, const char *chip, const std::string &vendor) const
    {
        // A linear scan that returns the first match, so an earlier row shadows a later one with
        // the same key. A null chip matches every chip; a row whose vendor is "ALL" matches any
        // vendor asked for.
        for (size_t i = 0; i < firmware.size(); ++i) {
            const auto *e = firmware[i];
            if (hash == e->hash && (!chip || std::strcmp(chip, e->chip) == 0) &&
                (vendor == e->vendor || std::strcmp(e->vendor, "ALL") == 0))
                return static_cast<int>(i);
        }
        // No row has the hash, or none fits the chip and vendor.
        return -1;
    }
};

const catalogue_view &view()
{
    // A function-local static: built on first use and then shared by all tests in the process.
    static const catalogue_view v;
    return v;
}

struct release_counts {
    int release;
    // Firmware rows, regulatory registrations and distinct regulatory hashes expected for one
    // release.
    size_t rows, registrations, keys;
};
constexpr release_counts counts[] = {{146, 199, 56, 29}, {142, 183, 56, 29}, {136, 143, 52, 27}};

const release_counts &expected_counts()
{
    for (const auto &c : counts)
        if (c.release == CATALOGUE_RELEASE)
            return c;
    // A release missing from the table is checked against the first entry's counts.
    return counts[0];
}

// Includes "ALL" so a product whose only row is an "ALL" row is still probed by an exact vendor.
const char *const vendor_labels[] = {"MUR", "USI", "TDK", "TY", "STA", "DEV", "PROD", "SMC", "MIT", "ALL"};

TEST(CatalogueRows, RegisteredInTheDataOrderEachRowFollowedByItsBlob)
{
    const auto &v = view();
    ASSERT_EQ(v.rows.size(), expected_counts().rows);
    ASSERT_EQ(v.firmware.size(), expected_counts().rows);
    ASSERT_EQ(v.regulatory.size(), expected_counts().registrations);
    // A cursor over recorded.entries: each row must take one firmware entry, then one regulatory
    // entry straight after it when its BLOB cell is not "-".
    uint32_t at = 0;
    for (size_t i = 0; i < v.rows.size(); ++i) {
        const auto &d = v.rows[i];
        SCOPED_TRACE("row " + std::to_string(i) + ": " + d[FILE_NAME]);
        ASSERT_LT(at, recorded.count);
        const recorded_registration &e = recorded.entries[at++];
        ASSERT_FALSE(e.regulatory);
        EXPECT_STREQ(e.hash, v.hashes.at(std::stoi(d[PRODUCT])).c_str());
        EXPECT_STREQ(e.chip, d[CHIP].c_str());
        EXPECT_STREQ(e.vendor, d[VENDOR].c_str());
        EXPECT_STREQ(e.file, d[FILE_NAME].c_str());
        EXPECT_EQ(e.size, std::stoi(d[SIZE]));
        // "-" means the row has no PTB pattern (null); the two-character cell "\"\"" stands for an
        // empty pattern string.
        if (d[PTB] == "-") {
            EXPECT_EQ(e.ptb_pattern, nullptr);
        } else {
            EXPECT_STREQ(e.ptb_pattern, d[PTB] == "\"\"" ? "" : d[PTB].c_str());
        }
        // Embedded rows carry their bytes and no digest; file rows carry a digest and no bytes.
        const bool embedded = d[KIND] == "embedded";
        EXPECT_EQ(e.bytes != nullptr, embedded);
        EXPECT_EQ(e.sha256 == nullptr, embedded);
        if (d[BLOB] != "-") {
            ASSERT_LT(at, recorded.count);
            const recorded_registration &b = recorded.entries[at++];
            ASSERT_TRUE(b.regulatory);
            EXPECT_STREQ(b.hash, e.hash);
            // The expected blob size depends only on whether the chip is ORVEX_VS2.
            EXPECT_EQ(b.size, d[CHIP] == "ORVEX_VS2" ? 187 : 210);
        }
    }
    // Entries left after the last row would be registrations with no row in the data.
    EXPECT_EQ(at, recorded.count);
}

TEST(CatalogueRows, ImagesAreInPlaceAndFilesMatchTheirDigests)
{
    const auto &v = view();
    for (size_t i = 0; i < v.rows.size(); ++i) {
        const auto &d = v.rows[i];
        const auto *e = v.firmware[i];
        SCOPED_TRACE(d[FILE_NAME]);
        if (d[KIND] == "embedded") {
            // Compared with firmware[i] by index, which the previous test ties to rows[i].
            const std::string image = read_file(std::string(CATALOGUE_OUT) + "/images/" + d[FILE_NAME]);
            ASSERT_EQ(image.size(), static_cast<size_t>(e->size));
            EXPECT_EQ(std::memcmp(image.data(), e->bytes, image.size()), 0);
            // Whole records that end exactly at the size: H4 for the maker's
            // chip, 3-byte headers with Write RAM and a last Launch RAM otherwise.
            const bool h4 = d[CHIP] == "ORVEX_VS2";
            size_t pos = 0, records = 0;
            uint16_t last = 0;
            while (pos < image.size()) {
                const auto *p = e->bytes + pos;
                // An H4 record starts with the command packet type 0x01; a headerless record must
                // not, so a mix of formats fails here.
                ASSERT_EQ(p[0] == 0x01, h4) << "at byte " << pos;
                // The opcode is little-endian at offset 0 (or 1 after the H4 type byte) and the
                // parameter length byte follows it: bytes 01 34 12 05 give opcode 0x1234 and a
                // record of 4 + 5 = 9 bytes.
                last = static_cast<uint16_t>(p[h4] | p[h4 + 1] << 8);
                // Each record that ends before the image does must be Write RAM; the last one is
                // checked against Launch RAM after the loop.
                if (pos + (h4 ? 4u : 3u) + p[h4 + 2] < image.size()) {
                    EXPECT_EQ(last, BCM_OP_WRITE_RAM) << "at byte " << pos;
                }
                pos += (h4 ? 4u : 3u) + p[h4 + 2];
                ++records;
            }
            // A last record whose length runs past the size leaves pos beyond it and fails here.
            EXPECT_EQ(pos, image.size());
            EXPECT_EQ(last, BCM_OP_LAUNCH_RAM);
            if (h4) {
                EXPECT_EQ(records, 3u);
            }
        } else {
            const std::string file = read_file(std::string(CATALOGUE_OUT) + "/firmware/" + d[FILE_NAME]);
            // Rows kept as files are checked by size and SHA-256 digest only.
            EXPECT_EQ(file.size(), static_cast<size_t>(e->size));
            EXPECT_EQ(sha256_hex(file), e->sha256);
        }
    }
}

TEST(CatalogueRows, EachRowRunsItsOwnSequences)
{
    const auto &v = view();
    std::set<start_sequence> functions;
    for (size_t i = 0; i < v.rows.size(); ++i) {
        const auto *e = v.firmware[i];
        // Each row's three sequences, paired with the names its data gives for them.
        const std::pair<start_sequence, const std::string &> slots[] = {
            {e->boot, v.rows[i][BOOT]}, {e->init, v.rows[i][INIT]}, {e->deepsleep, v.rows[i][DEEPSLEEP]}};
        for (const auto &[fn, name] : slots) {
            ASSERT_NE(fn, nullptr);
            // Cleared before each call so that a record left by an earlier call cannot pass for
            // this one.
            recorded.last_run = nullptr;
            // The sequence gets the row index.
            EXPECT_EQ(fn(static_cast<int>(i)), 0);
            ASSERT_NE(recorded.last_run, nullptr);
            EXPECT_EQ(recorded.last_run->name, name) << "row " << i;
            functions.insert(fn);
        }
    }
    // Rows must not all share one or two functions; at least eight different ones run across the
    // catalogue.
    EXPECT_GE(functions.size(), 8u);
}

TEST(CatalogueRegulatory, FirstRegistrationOfAKeyWinsAndLaterOnesCarryTheSameBytes)
{
    const auto &v = view();
    std::map<std::string, const recorded_registration *> first;
    for (const auto *r : v.regulatory) {
        // Registrations are keyed by hash; emplace keeps the first and reports whether this one
        // was new.
        auto [it, fresh] = first.emplace(r->hash, r);
        if (!fresh) {
            ASSERT_EQ(it->second->size, r->size);
            EXPECT_EQ(std::memcmp(it->second->bytes, r->bytes, static_cast<size_t>(r->size)), 0) << r->hash;
        }
    }
    // The count of distinct hashes must match the release.
    EXPECT_EQ(first.size(), expected_counts().keys);
    // The stored blob of each key is the data's blob of the key's first row.
    size_t reg = 0;
    // reg advances once for every row with a blob, in the same order the first test checked, so
    // regulatory[reg] is that row's registration.
    for (const auto &d : v.rows) {
        if (d[BLOB] == "-")
            continue;
        const auto *r = v.regulatory[reg++];
        if (first.at(r->hash) != r)
            continue;
        // The file of the row's blob name under blobs/, with a .bin suffix.
        const std::string blob = read_file(std::string(CATALOGUE_OUT) + "/blobs/" + d[BLOB] + ".bin");
        ASSERT_EQ(blob.size(), static_cast<size_t>(r->size));
        EXPECT_EQ(std::memcmp(blob.data(), r->bytes, blob.size()), 0) << d[BLOB];
    }
}

TEST(CatalogueLookup, EveryRowIsFoundByItsOwnKeyAndEveryProductFindsOnlyItsRows)
{
    const auto &v = view();
    // Since find returns the first match, a row is found by its own key only if no earlier row has
    // the same hash, chip and vendor or an "ALL" vendor.
    for (size_t i = 0; i < v.rows.size(); ++i) {
        const auto *e = v.firmware[i];
        EXPECT_EQ(v.find(e->hash, e->chip, e->vendor), static_cast<int>(i)) << v.rows[i][FILE_NAME];
    }
    const char *const chips[] = {"BCM4350C5", "BCM43452A2", "BCM4355C0", "BCM4357B1", "BCM4377B2",
                                 "BCM4378B1", "BCM4387B0",  "BCM4387C0", "BCM4387C2", "BCM4355C1",
                                 "BCM4350C2", "BCM4355B3",  "ORVEX_VS2", "ORVEX_VS2_5", "BCM4377B3"};
    // Probing every chip label with every vendor label must reach exactly the product's own rows:
    // none of another product and none of the listed chips without rows.
    for (const auto &[product, hash] : v.hashes) {
        std::set<int> own, found;
        for (size_t i = 0; i < v.row_product.size(); ++i)
            if (v.row_product[i] == product)
                own.insert(static_cast<int>(i));
        for (const char *chip : chips)
            for (const char *vendor : vendor_labels) {
                int row = v.find(hash, chip, vendor);
                if (row >= 0)
                    found.insert(row);
            }
        EXPECT_EQ(found, own) << "product " << product;
    }
}

// Lookups that the releases name: product, chip (or none), vendor, and the
// row found (product, chip, vendor; none when the product is empty).
struct lookup_case {
    const char *name;
    int release;
    int product;
    const char *chip, *vendor;
    // Zero means the lookup must find no row.
    int found_product;
    const char *found_chip, *found_vendor;
};
const lookup_case lookup_cases[] = {
    {"ChipLabelPicksAmongTheProductsChips", 146, 25, "BCM4387C2", "STA", 25, "BCM4387C2", "STA"},
    {"NoChipLabelTakesTheFirstRowOfTheProduct", 146, 68, nullptr, "USI", 68, "BCM4387B0", "USI"},
    {"AllRowServesEveryVendor", 146, 84, "ORVEX_VS2", "TY", 84, "ORVEX_VS2", "ALL"},
    {"AllRowServesAnUnknownVendor", 146, 85, "ORVEX_VS2", "ALL", 85, "ORVEX_VS2", "ALL"},
    {"VendorWithoutRowFindsNone", 146, 1, "BCM4350C5", "TY", 0, nullptr, nullptr},
    {"UnknownChipLabelFindsNone", 146, 84, "ORVEX_VS2_5", "ALL", 0, nullptr, nullptr},
    {"OtherBroadcomLabelFindsNone", 146, 17, "BCM4377B3", "MUR", 0, nullptr, nullptr},
    {"ProductsSeventyToSeventySevenAreServed", 146, 77, "BCM4387C2", "USI", 77, "BCM4387C2", "USI"},
    {"ProductsSeventyToSeventySevenAreGone", 142, 70, "BCM4387C2", "USI", 0, nullptr, nullptr},
    {"ProductSeventySevenIsGone", 142, 77, "BCM4387C2", "STA", 0, nullptr, nullptr},
    {"OlderBcm4387C2Row", 142, 25, "BCM4387C2", "USI", 25, "BCM4387C2", "USI"},
    {"Bcm4387RowsAreGone", 136, 25, "BCM4387C2", "USI", 0, nullptr, nullptr},
    {"Bcm4387B0RowsAreGone", 136, 68, nullptr, "USI", 0, nullptr, nullptr},
    {"Product38IsGone", 136, 38, "BCM4355C1", "MUR", 0, nullptr, nullptr},
    {"Product39IsGone", 136, 39, "BCM4355C1", "USI", 0, nullptr, nullptr},
    {"Product37IsServed", 136, 37, "BCM4355C1", "USI", 37, "BCM4355C1", "USI"},
    {"NoStaRows", 136, 70, "BCM4387C2", "STA", 0, nullptr, nullptr},
};

std::ostream &operator<<(std::ostream &os, const lookup_case &c) { return os << c.name; }

class CatalogueLookupCase : public ::testing::TestWithParam<lookup_case> {};

TEST_P(CatalogueLookupCase, FindsTheNamedRow)
{
    const auto &c = GetParam();
    const auto &v = view();
    // hashes.at throws when the case names a product absent from the products file.
    int row = v.find(v.hashes.at(c.product), c.chip, c.vendor);
    if (!c.found_product) {
        EXPECT_EQ(row, -1);
        return;
    }
    ASSERT_GE(row, 0);
    EXPECT_EQ(v.row_product[static_cast<size_t>(row)], c.found_product);
    EXPECT_STREQ(v.firmware[static_cast<size_t>(row)]->chip, c.found_chip);
    EXPECT_STREQ(v.firmware[static_cast<size_t>(row)]->vendor, c.found_vendor);
}

// Cases for other releases are dropped when the suite is instantiated, so each release build runs
// only its own.
std::vector<lookup_case> this_release_cases()
{
    std::vector<lookup_case> out;
    for (const auto &c : lookup_cases)
        if (c.release == CATALOGUE_RELEASE)
            out.push_back(c);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Release, CatalogueLookupCase, ::testing::ValuesIn(this_release_cases()),
                         [](const ::testing::TestParamInfo<lookup_case> &c) { return std::string(c.param.name); });

TEST(CatalogueRows, RowIndicesOfTheLastProducts)
{
    const auto &v = view();
    auto first_row = [&](int product) {
        for (size_t i = 0; i < v.row_product.size(); ++i)
            if (v.row_product[i] == product)
                return static_cast<int>(i);
        return -1;
    };
    // Product 85's first row must be the last row and product 84's the one before it; for 199 rows
    // that is 198 and 197.
    const int last = static_cast<int>(expected_counts().rows) - 1;
    EXPECT_EQ(first_row(85), last);
    EXPECT_EQ(first_row(84), last - 1);
    if (CATALOGUE_RELEASE == 142) {
        EXPECT_EQ(first_row(78), 169);
    }
    // In this release the last row's boot, init and deepsleep sequences must each record no steps
    // under a name starting with "empty_".
    if (CATALOGUE_RELEASE == 136) {
        const auto *e = v.firmware[static_cast<size_t>(last)];
        for (start_sequence fn : {e->boot, e->init, e->deepsleep}) {
            recorded.last_run = nullptr;
            fn(last);
            ASSERT_NE(recorded.last_run, nullptr);
            EXPECT_EQ(recorded.last_run->count, 0u) << recorded.last_run->name;
            // rfind from position 0 only matches at the start, making this a prefix test.
            EXPECT_EQ(std::string(recorded.last_run->name).rfind("empty_", 0), 0u);
        }
    }
}

// Kept as the releases give them: products 80 to 83 carry PCIe firmware files
// but the UART boot and deepsleep sequences.
TEST(CatalogueRows, ProductsEightyToEightyThreeHavePcieFilesAndUartSequences)
{
    const auto &v = view();
    int rows = 0;
    for (size_t i = 0; i < v.rows.size(); ++i) {
        if (v.row_product[i] < 80 || v.row_product[i] > 83)
            continue;
        ++rows;
        const auto *e = v.firmware[i];
        EXPECT_STREQ(e->chip, "BCM4377B2");
        EXPECT_EQ(e->bytes, nullptr);
        ASSERT_NE(e->sha256, nullptr);
        ASSERT_NE(e->ptb_pattern, nullptr);
        // The PTB pattern must begin with "BCM4377B2_*_".
        EXPECT_EQ(std::string(e->ptb_pattern).rfind("BCM4377B2_*_", 0), 0u);
        EXPECT_EQ(v.rows[i][BOOT], "bcm_uart_boot_1500000_regulatory_nopulse_script");
        EXPECT_EQ(v.rows[i][DEEPSLEEP], "bcm_uart_deepsleep_nopulse_script");
    }
    // Products 80 to 83 together have eight rows.
    EXPECT_EQ(rows, 8);
}

// The list the simulator reads names what the program registers.
TEST(CatalogueRows, ProductListMatchesTheRegistrations)
{
    const auto &v = view();
    const table list = read_tsv(std::string(CATALOGUE_OUT) + "/products.tsv");
    // One line per firmware registration, in the same order.
    ASSERT_EQ(list.size(), v.firmware.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const auto &l = list[i];
        const auto *e = v.firmware[i];
        // Column 5 is the transport, 7 the file name, 8 the PTB pattern, 9 the size and 10 the
        // digest or "-".
        ASSERT_EQ(l.size(), 18u);
        EXPECT_EQ(l[0], std::to_string(i));
        EXPECT_EQ(l[1], std::to_string(v.row_product[i]));
        EXPECT_EQ(l[2], e->hash);
        EXPECT_EQ(l[3], e->chip);
        EXPECT_EQ(l[4], e->vendor);
        EXPECT_EQ(l[7], e->file);
        EXPECT_EQ(l[9], std::to_string(e->size));
        EXPECT_EQ(l[10], e->sha256 ? e->sha256 : "-");
        const std::string transport = l[5];
        // The transport follows from the row: the ORVEX_VS2 chip has its own label, other embedded
        // rows are "uart" and the rest "pcie".
        EXPECT_EQ(transport, std::strcmp(e->chip, "ORVEX_VS2") == 0 ? "orvexbt"
                             : e->bytes                            ? "uart"
                                                                   : "pcie");
        if (l[15] != "-") {
            const std::string ptb = read_file(std::string(CATALOGUE_OUT) + "/firmware/" + l[15]);
            // Column 15 names the PTB file in the firmware folder, column 16 gives its size.
            EXPECT_EQ(std::to_string(ptb.size()), l[16]) << l[15];
            // The default file of the row's pattern, as the PTB search names it.
            const std::string pattern = (l[8] == "\"\"" ? std::string() : l[8]) + "K_R_*.ptb";
            // The pattern gets "K_R_*.ptb" appended, so a pattern "BCM4377B2_x_" must match a name
            // such as "BCM4377B2_x_K_R_1.ptb"; an empty pattern leaves just "K_R_*.ptb".
            EXPECT_EQ(fnmatch(pattern.c_str(), l[15].c_str(), 0), 0) << pattern;
        }
        // The blob registered after the row, on disk for the end-to-end checks.
        if (l[17] != "-")
            EXPECT_EQ(std::to_string(read_file(std::string(CATALOGUE_OUT) + "/" + l[17]).size()), l[14]) << l[17];
        else
            EXPECT_EQ(l[14], "0");
    }
}

} // namespace
