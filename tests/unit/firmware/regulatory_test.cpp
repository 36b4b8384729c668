/*
 * Tests the regulatory blob store, the wildcard matcher, and the loading of a PTB file chosen by
 * the current catalogue row's pattern and the device's SKU. The store tests show that the first
 * blob for a hash wins, that the store keeps its own copy, and that a missing or oversized blob
 * gives 22. The PTB tests write candidate files in the firmware folder below the fixture's root.
 * They then check whose bytes regulatory_load_ptb_file returns, the path it remembers and the
 * records it logs.
 */
#include "firmware/regulatory.h"
#include "firmware/wildcard.h"
#include "firmware_fixture.h"

#include <dirent.h>
#include <string>

namespace {

constexpr const char HASH_A[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char HASH_B[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char FOLDER[] = "/usr/share/firmware/bluetooth/";

using regulatory_test = firmware_test;

TEST_F(regulatory_test, FirstRegistrationOfAHashWins)
{
    const uint8_t first[3] = {1, 2, 3};
    const uint8_t second[4] = {9, 9, 9, 9};
    // The second add for the same hash also returns 0 but changes nothing. The get gives the first
    // blob's 3 bytes with the fourth still 0, and the added record is logged once.
    EXPECT_EQ(regulatory_data_add(HASH_A, first, 3), 0);
    EXPECT_EQ(regulatory_data_add(HASH_A, second, 4), 0);
    uint8_t out[8] = {};
    EXPECT_EQ(regulatory_data_get(HASH_A, out, sizeof out), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 2, 3, 0}));
    int added = 0;
    for (const std::string &record : log_records())
        added += record == std::string("debug Regulatory data added for ") + HASH_A;
    EXPECT_EQ(added, 1);
}

TEST_F(regulatory_test, StoreKeepsItsOwnCopy)
{
    uint8_t blob[2] = {5, 6};
    regulatory_data_add(HASH_A, blob, 2);
    // Changing the caller's array after the add does not reach the stored blob.
    blob[0] = 0;
    uint8_t out[2] = {};
    ASSERT_EQ(regulatory_data_get(HASH_A, out, 2), 0);
    EXPECT_EQ(out[0], 5);
}

TEST_F(regulatory_test, MissingBlobIs22)
{
    uint8_t out[4] = {};
    EXPECT_EQ(regulatory_data_get(HASH_A, out, sizeof out), 22); // nothing registered yet
    EXPECT_TRUE(logged(std::string("error Regulatory data for ") + HASH_A + " does not exist"));
    const uint8_t blob[1] = {1};
    regulatory_data_add(HASH_A, blob, 1);
    EXPECT_EQ(regulatory_data_get(HASH_B, out, sizeof out), 22);
    // A null hash also gives 22, and its record prints it as (null).
    EXPECT_EQ(regulatory_data_get(nullptr, out, sizeof out), 22);
    EXPECT_TRUE(logged("error Regulatory data for (null) does not exist"));
}

TEST_F(regulatory_test, BlobLongerThanTheRoomCopiesNothing)
{
    const uint8_t blob[5] = {1, 2, 3, 4, 5};
    regulatory_data_add(HASH_A, blob, 5);
    uint8_t out[5] = {};
    // A 5-byte blob offered 4 bytes of room fails whole: out stays all zero rather than holding a
    // cut copy. The 5-byte room then succeeds.
    EXPECT_EQ(regulatory_data_get(HASH_A, out, 4), 22);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), std::vector<uint8_t>(5, 0));
    EXPECT_EQ(regulatory_data_get(HASH_A, out, 5), 0);
}

struct match_case {
    const char *pattern;
    const char *name;
    bool matches;
};

TEST(wildcard, MatchesWholeNames)
{
    // * matches any run, including an empty one, and ? matches exactly one character. Matching
    // covers the whole name and is case-sensitive. Brackets and backslash match only themselves,
    // so "\\*" matches a backslash followed by anything.
    const match_case cases[] = {
        {"K_ABC_*.ptb", "K_ABC_1.ptb", true},
        {"K_ABC_*.ptb", "K_ABC_.ptb", true},
        {"K_ABC_*.ptb", "K_ABC_1.ptb.old", false},
        {"K_ABC_*.ptb", "xK_ABC_1.ptb", false},
        {"K_ABC_*.ptb", "k_abc_1.ptb", false},
        {"K_?BC_*.ptb", "K_XBC_v2.ptb", true},
        {"K_?BC_*.ptb", "K_BC_v2.ptb", false},
        {"a*b*c", "aXXbYYbc", true},
        {"a*b*c", "aXXbYYb", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"[ab]*", "a1", false},
        {"[ab]*", "[ab]1", true},
        {"\\*", "\\x", true},
        {"*a", "*a", true},
    };
    for (const match_case &c : cases)
        EXPECT_EQ(fw_wildcard_match(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

// Each row has HASH_A, chip C1 and vendor ALL, so the device's hash finds it. Its pattern is the
// prefix from which the PTB file name is built.
class ptb_test : public firmware_test {
protected:
    void SetUp() override
    {
        firmware_test::SetUp();
        device.hash = HASH_A;
        device.chip = "C1";
    }
    void add_row(const char *pattern)
    {
        static const uint8_t image[1] = {0};
        fw_catalogue_add(HASH_A, "C1", "ALL", nullptr, nullptr, nullptr, "f.hcd", pattern, 1, image, nullptr);
    }
    void ptb(const std::string &name, size_t size, char fill)
    {
        write_file(std::string(FOLDER) + name, std::string(size, fill));
    }
    std::string load(int32_t size, int32_t &result)
    {
        std::string out(static_cast<size_t>(size), '\0');
        result = regulatory_load_ptb_file(size, reinterpret_cast<uint8_t *>(out.data()));
        return out;
    }
    std::string folder() const { return (root / std::string(FOLDER).substr(1)).string(); }
};

TEST_F(ptb_test, SkuFileIsPreferredToTheDefault)
{
    // With prefix BCM4355C0_ and SKU J13, the search is BCM4355C0_K_J13_*.ptb. The J14 file and
    // the default R file are ignored, and the path matched is remembered for
    // regulatory_ptb_file_path.
    add_row("BCM4355C0_");
    device.sku = "J13";
    ptb("BCM4355C0_K_R_v1.ptb", 6, 'r');
    ptb("BCM4355C0_K_J13_v1.ptb", 6, 's');
    ptb("BCM4355C0_K_J14_v1.ptb", 6, 't');
    int32_t result = -1;
    EXPECT_EQ(load(6, result), "ssssss");
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(regulatory_ptb_file_path(), (folder() + "BCM4355C0_K_J13_v1.ptb").c_str());
    EXPECT_TRUE(logged("info PTB file matching BCM4355C0_K_J13_*.ptb is BCM4355C0_K_J13_v1.ptb"));
    EXPECT_TRUE(logged("info Loaded SKU=J13 PTB file: " + folder() + "BCM4355C0_K_J13_v1.ptb"));
}

TEST_F(ptb_test, DefaultFileStandsInForAMissingSkuFile)
{
    // With no P_K_J13_ file present, the load falls back to the default P_K_R_*.ptb and logs both
    // steps.
    add_row("P_");
    device.sku = "J13";
    ptb("P_K_R_v1.ptb", 4, 'r');
    int32_t result = -1;
    EXPECT_EQ(load(4, result), "rrrr");
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(logged("info SKU=J13 specific PTB file not found. Attempting to load default (non-SKU) PTB file"));
    EXPECT_TRUE(logged("info Loaded default non-SKU PTB file: " + folder() + "P_K_R_v1.ptb"));
}

TEST_F(ptb_test, EmptyPatternSearchesFromK)
{
    // An empty pattern makes the name start at K_. X_K_J13_v1.ptb does not match the whole-name
    // pattern K_J13_*.ptb, so the k file is read.
    add_row("");
    device.sku = "J13";
    ptb("X_K_J13_v1.ptb", 4, 'x');
    ptb("K_J13_v1.ptb", 4, 'k');
    int32_t result = -1;
    EXPECT_EQ(load(4, result), "kkkk");
    EXPECT_EQ(result, 0);
}

TEST_F(ptb_test, NoSkuLooksForTheDefaultTwice)
{
    // With no SKU set, the SKU step itself looks for the default R file, misses and logs the
    // SKU=NULL error. The default step then misses again, and the result is 22.
    add_row("P_");
    ptb("P_K_J13_v1.ptb", 4, 's');
    int32_t result = -1;
    load(4, result);
    EXPECT_EQ(result, 22);
    const std::string miss = "info No PTB file matching P_K_R_*.ptb in " + folder();
    const std::vector<std::string> records = log_records();
    std::vector<std::string> tail(records.end() - 3, records.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        miss, "error Critical: Unable to find default (SKU=NULL) PTB file at " + folder(), miss}));
}

TEST_F(ptb_test, FirstMatchInListingOrderIsTaken)
{
    add_row("P_");
    device.sku = "J13";
    const char *names[] = {"P_K_J13_a.ptb", "P_K_J13_b.ptb", "P_K_J13_c.ptb"};
    for (const char *name : names)
        ptb(name, 3, name[8]);
    std::string first;
    // readdir order need not be sorted, so the expected file is taken from the same listing the
    // load will see.
    DIR *listing = opendir(folder().c_str());
    ASSERT_NE(listing, nullptr);
    while (const dirent *entry = readdir(listing)) {
        if (std::string(entry->d_name).starts_with("P_K_J13_")) {
            first = entry->d_name;
            break;
        }
    }
    closedir(listing);
    int32_t result = -1;
    EXPECT_EQ(load(3, result), std::string(3, first[8]));
    EXPECT_EQ(result, 0);
}

TEST_F(ptb_test, OnlyRegularFilesAreCandidates)
{
    add_row("P_");
    device.sku = "J13";
    // A folder that matches the SKU pattern is not a candidate, so the default file is used.
    std::filesystem::create_directories(folder() + "P_K_J13_dir.ptb");
    ptb("P_K_R_v1.ptb", 2, 'r');
    int32_t result = -1;
    EXPECT_EQ(load(2, result), "rr");
    EXPECT_EQ(result, 0);
}

TEST_F(ptb_test, Failures)
{
    struct failure_case {
        const char *name;
        const char *pattern; // row pattern, null for none
        bool add_row;
        bool folder_present;
        int32_t file_size;
        int32_t expected_size;
        std::string record;
    };
    // file_size is what is written and expected_size what the load asks for. OneByteShort asks 5
    // of a 4-byte file, and OneByteLong asks 3.
    const failure_case cases[] = {
        {"NoRow", "P_", false, true, 4, 4, "error Firmware not found"},
        {"NoPattern", nullptr, true, true, 4, 4,
         "error Critical: No ptb File wild card found. Unable to determine regulatory file path"},
        {"OneByteShort", "P_", true, true, 4, 5, "error Regulatory file size not valid"},
        {"OneByteLong", "P_", true, true, 4, 3, "error Regulatory file size not valid"},
        {"NoFolder", "P_", true, false, 0, 4, "error Critical: Unable to find default (non-SKU) PTB file at "},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        device.sku = "J13";
        if (c.add_row)
            add_row(c.pattern);
        if (c.folder_present)
            ptb("P_K_J13_v1.ptb", static_cast<size_t>(c.file_size), 'x');
        int32_t result = 0;
        const size_t descriptors = open_descriptors();
        load(c.expected_size, result);
        // Every failure returns 22 and closes any file it opened.
        EXPECT_EQ(open_descriptors(), descriptors);
        EXPECT_EQ(result, 22);
        std::string record = c.record;
        // NoFolder: the SKU search logs its miss, and the default search logs the critical error
        // with the folder path appended.
        if (!c.folder_present)
            record += folder();
        EXPECT_TRUE(logged(record)) << record;
        if (!c.folder_present) {
            EXPECT_TRUE(logged("info No PTB file matching P_K_R_*.ptb in " + folder()));
        }
    }
}

} // namespace
