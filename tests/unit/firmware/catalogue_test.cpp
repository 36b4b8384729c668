/*
 * Tests the firmware catalogue, a table of at most 256 rows keyed by product hash, chip label and
 * vendor label. It covers the lookups that pick a row and may remember it as the current one, and
 * the mapping of vendor codes to labels. It also covers reading the current row's image, either
 * from embedded bytes in pieces or from a file whose SHA-256 must match the row. Each test starts
 * from the empty catalogue the fixture installs, sets the fake device's hash, chip, transport and
 * vendors, and checks the log records written under the fixture's root. The current-entry calls
 * find their row through the device's product hash, so they fail until one is set.
 */
#include "catalogue/release_traits.h"
#include "firmware_fixture.h"
#include "platform/product_identity.h"

#include <algorithm>
#include <openssl/evp.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char HASH_A[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char HASH_B[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr uint8_t IMAGE[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

// Registers one row and asserts success. The three nullptr arguments and the "P" argument are the
// same for every row, and the size and image default to the 10-byte IMAGE.
void add_row(const char *hash, const char *chip, const char *vendor, const char *file = "image.hcd",
             int32_t size = 10, const uint8_t *image = IMAGE, const char *sha256 = nullptr)
{
    ASSERT_EQ(fw_catalogue_add(hash, chip, vendor, nullptr, nullptr, nullptr, file, "P", size, image, sha256), 0);
}

using catalogue_test = firmware_test;

// 256 rows of one key fill the table. The 257th add returns 0x1235, logs an error naming hash,
// chip and vendor joined by underscores, and leaves count at 256 with no row for HASH_B.
TEST_F(catalogue_test, HoldsTwoHundredFiftySixRowsAndRefusesTheNext)
{
    for (int i = 0; i < 256; ++i)
        add_row(HASH_A, "BCM4387C2", "MUR");
    EXPECT_EQ(fw_catalogue_add(HASH_B, "BCM4355C0", "USI", nullptr, nullptr, nullptr, "f", nullptr, 1, IMAGE, nullptr),
              0x1235);
    EXPECT_EQ(fw_catalogue_state.count, 256u);
    EXPECT_TRUE(logged(std::string("error Out of memory, can't add ") + HASH_B + "_BCM4355C0_USI."));
    EXPECT_EQ(fw_catalogue_find(HASH_B, nullptr, "USI"), -1);
}

// Rows stay in the order added. Size, image and sha256 are kept as passed, even with a null image
// and a size that differs from IMAGE's.
TEST_F(catalogue_test, KeepsRegistrationOrderAndTheArgumentsAsGiven)
{
    add_row(HASH_A, "C1", "MUR", "one.hcd");
    add_row(HASH_B, "C2", "USI", "two.bin", 7, nullptr, "digest");
    ASSERT_EQ(fw_catalogue_state.count, 2u);
    const firmware_entry &second = fw_catalogue_state.entries[1];
    EXPECT_STREQ(second.hash, HASH_B);
    EXPECT_STREQ(second.file, "two.bin");
    EXPECT_EQ(second.size, 7);
    EXPECT_EQ(second.image, nullptr);
    EXPECT_STREQ(second.sha256, "digest");
    EXPECT_STREQ(fw_catalogue_state.entries[0].file, "one.hcd");
}

// One parameter case: the chip and vendor labels asked for under HASH_A and the row index
// expected, -1 for none.
struct lookup_case {
    const char *name;
    const char *chip;  // asked chip label
    const char *label; // asked vendor label
    int32_t expected;
};

std::ostream &operator<<(std::ostream &os, const lookup_case &c) { return os << c.name; }

class lookup_test : public firmware_test, public testing::WithParamInterface<lookup_case> {};

TEST_P(lookup_test, FindsTheFirstMatchingRow)
{
    // The six rows are built so each case meets one rule. Row 0 has another hash, rows 1 and 2
    // repeat one key, row 3 is an ALL row, and rows 4 and 5 differ in chip case and vendor.
    add_row(HASH_B, "C1", "MUR");   // 0: another product
    add_row(HASH_A, "C1", "MUR");   // 1
    add_row(HASH_A, "C1", "MUR");   // 2: same key again
    add_row(HASH_A, "C2", "ALL");   // 3
    add_row(HASH_A, "C3", "USI");   // 4
    add_row(HASH_A, "c3", "TDK");   // 5
    const lookup_case &c = GetParam();
    EXPECT_EQ(fw_catalogue_find(HASH_A, c.chip, c.label), c.expected);
}

// For C2 with SMC, no row names SMC, but row 3's ALL serves any vendor, so 3 is found. For C1 with
// ALL, nothing is found, because ALL asked matches only rows labelled ALL and the C1 rows say MUR.
// With no chip and USI, row 3 is found ahead of row 4, since the ALL row comes first.
INSTANTIATE_TEST_SUITE_P(
    rules, lookup_test,
    testing::Values(lookup_case{"EarlierOfTwoEqualRows", "C1", "MUR", 1},
                    lookup_case{"AllServesEveryVendor", "C2", "SMC", 3},
                    lookup_case{"UnknownVendorMatchesOnlyAll", "C1", "ALL", -1},
                    lookup_case{"UnknownVendorFindsTheAllRow", "C2", "ALL", 3},
                    lookup_case{"ChipAbsentTakesFirstRowOfVendor", nullptr, "USI", 3},
                    lookup_case{"ChipLabelCaseCounts", "C3", "TDK", -1},
                    lookup_case{"VendorCaseCounts", "C3", "usi", -1},
                    lookup_case{"NoRowForTheChip", "C9", "MUR", -1}),
    [](const testing::TestParamInfo<lookup_case> &p) { return p.param.name; });

// A lookup without a chip returns a row but leaves current_index at -1. The first successful
// lookup with a chip stores its row. From then on every lookup returns that row, even for another
// hash or an unknown chip.
TEST_F(catalogue_test, LookupWithoutChipIsNotRemembered)
{
    add_row(HASH_A, "C1", "MUR");
    add_row(HASH_A, "C2", "MUR");
    EXPECT_EQ(fw_catalogue_find(HASH_A, nullptr, "MUR"), 0);
    EXPECT_EQ(fw_catalogue_state.current_index, -1);
    EXPECT_EQ(fw_catalogue_find(HASH_A, "C2", "MUR"), 1);
    EXPECT_EQ(fw_catalogue_state.current_index, 1);
    // Remembered for good, whatever is asked later.
    EXPECT_EQ(fw_catalogue_find(HASH_B, "C9", "USI"), 1);
    EXPECT_EQ(fw_catalogue_find(HASH_A, nullptr, "MUR"), 1);
}

// A failed lookup with a chip leaves current_index at -1, so a later correct lookup still finds
// its row.
TEST_F(catalogue_test, FailedLookupWithChipIsNotRemembered)
{
    add_row(HASH_A, "C1", "MUR");
    EXPECT_EQ(fw_catalogue_find(HASH_A, "C1", "USI"), -1);
    EXPECT_EQ(fw_catalogue_state.current_index, -1);
    EXPECT_EQ(fw_catalogue_find(HASH_A, "C1", "MUR"), 0);
}

// The device's lookup without a chip label: on PCIe the label is missing for
// good, and a product whose rows name several chips cannot take its first.
struct device_lookup_case {
    const char *name;
    // Transport kind given to the fake device. The cases pair 7 with PCIe, 3 with UART and 6 with
    // kernel HCI, as their names state.
    int transport;
    const char *vendor;
    int32_t expected;
};

std::ostream &operator<<(std::ostream &os, const device_lookup_case &c) { return os << c.name; }

class device_lookup_test : public catalogue_test, public testing::WithParamInterface<device_lookup_case> {};

TEST_P(device_lookup_test, WithoutAChipLabel)
{
    const device_lookup_case &c = GetParam();
    device.transport = c.transport;
    // MUR has two chips under HASH_A (rows 0 and 1), USI has one (row 2), and HASH_B's only row is
    // row 3.
    add_row(HASH_A, "C1", "MUR");
    add_row(HASH_A, "C2", "MUR");
    add_row(HASH_A, "C3", "USI");
    add_row(HASH_B, "C1", "MUR");
    EXPECT_EQ(fw_catalogue_find_for_device(HASH_A, nullptr, c.vendor), c.expected);
    EXPECT_EQ(fw_catalogue_find_for_device(HASH_A, nullptr, c.vendor), c.expected); // the run's next lookup
    const std::string refusal = std::string("error Chip label missing for product ") + HASH_A +
                                ", whose rows name several chips: no firmware row taken";
    const std::vector<std::string> records = log_records();
    // Once a process, however many lookups meet it.
    EXPECT_EQ(std::count(records.begin(), records.end(), refusal), c.expected == -1 ? 1 : 0) << refusal;
    // A lookup with the chip then fixes row 1 as current. The next chipless lookup for HASH_B
    // therefore returns 1, not its own row 3.
    EXPECT_EQ(fw_catalogue_find_for_device(HASH_A, "C2", "MUR"), 1);
    EXPECT_EQ(fw_catalogue_find_for_device(HASH_B, nullptr, "MUR"), 1); // remembered
}

INSTANTIATE_TEST_SUITE_P(
    transports, device_lookup_test,
    testing::Values(device_lookup_case{"PcieSeveralChipsIsRefused", 7, "MUR", -1},
                    device_lookup_case{"PcieOneChipOfTheVendorKeepsItsRow", 7, "USI", 2},
                    device_lookup_case{"UartTakesTheFirstRowUntilTheChipIsKnown", 3, "MUR", 0},
                    device_lookup_case{"KernelHciTakesTheFirstRowUntilTheChipIsKnown", 6, "MUR", 0}),
    [](const testing::TestParamInfo<device_lookup_case> &p) { return p.param.name; });

TEST_F(catalogue_test, VendorLabels)
{
    struct row {
        // The four-character code as passed to vendor_code, with room for a terminator.
        const char code[5];
        const char *current;
        const char *release_136;
    };
    // Each row gives the label under strelkit_release and the label when
    // vendor_labels_dev_prod_stat is off. With that trait off, dev, prod and stat fall back to
    // ALL. Unknown codes, an upper-case code, 0 and -1 give ALL.
    const row rows[] = {
        {"  ty", "TY", "TY"},    {" dev", "DEV", "ALL"}, {" tdk", "TDK", "TDK"}, {" usi", "USI", "USI"},
        {"mits", "MIT", "MIT"},  {"mura", "MUR", "MUR"}, {"prod", "PROD", "ALL"}, {"smco", "SMC", "SMC"},
        {"stat", "STA", "ALL"},  {"orvx", "ALL", "ALL"}, {"MURA", "ALL", "ALL"},
    };
    release_traits release_136 = strelkit_release;
    release_136.vendor_labels_dev_prod_stat = false;
    for (const row &r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_STREQ(fw_vendor_label(vendor_code(r.code), strelkit_release), r.current);
        EXPECT_STREQ(fw_vendor_label(vendor_code(r.code), release_136), r.release_136);
    }
    EXPECT_STREQ(fw_vendor_label(0, strelkit_release), "ALL");
    EXPECT_STREQ(fw_vendor_label(-1, strelkit_release), "ALL");
    // fw_module_vendor_label asks the fake device for its vendor code, here always the code of
    // mura.
    device.vendors = {vendor_code("mura")};
    EXPECT_STREQ(fw_module_vendor_label(), "MUR");
}

TEST_F(catalogue_test, CurrentEntryNeedsAProductHash)
{
    // With no device hash, every current-entry call fails with -1 or null. A hash with no rows
    // fails as well, and only HASH_A gives its row's size and file.
    add_row(HASH_A, "C1", "ALL");
    uint8_t buffer[4];
    EXPECT_EQ(fw_catalogue_read(4, buffer), -1);
    EXPECT_EQ(fw_catalogue_rewind(), -1);
    EXPECT_EQ(fw_catalogue_size(), -1);
    EXPECT_EQ(fw_catalogue_default_file(), nullptr);
    device.hash = HASH_B;
    EXPECT_EQ(fw_catalogue_size(), -1);
    device.hash = HASH_A;
    EXPECT_EQ(fw_catalogue_size(), 10);
    EXPECT_STREQ(fw_catalogue_default_file(), "image.hcd");
}

// lengths are the successive read requests, and results the return expected for each, paired by
// position.
struct read_case {
    const char *name;
    int32_t size;
    std::vector<uint32_t> lengths;
    std::vector<int32_t> results;
};

std::ostream &operator<<(std::ostream &os, const read_case &c) { return os << c.name; }

class embedded_read_test : public firmware_test, public testing::WithParamInterface<read_case> {};

TEST_P(embedded_read_test, DeliversPiecesThenTheEndThenStartsAgain)
{
    const read_case &c = GetParam();
    add_row(HASH_A, "C1", "ALL", "image.hcd", c.size);
    device.hash = HASH_A;
    device.chip = "C1";
    uint32_t expected_cursor = 0;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
        uint8_t buffer[16] = {};
        SCOPED_TRACE(i);
        const int32_t got = fw_catalogue_read(c.lengths[i], buffer);
        ASSERT_EQ(got, c.results[i]);
        for (int32_t b = 0; b < got; ++b)
            EXPECT_EQ(buffer[b], IMAGE[expected_cursor + static_cast<uint32_t>(b)]);
        // A nonzero request that returns 0 has met the end and puts the cursor back at 0, so the
        // next read starts the image again. A zero-length request returns 0 and leaves the cursor
        // where it was.
        if (got == 0 && c.lengths[i] != 0)
            expected_cursor = 0;
        else
            expected_cursor += static_cast<uint32_t>(got);
        EXPECT_EQ(fw_catalogue_state.entries[0].cursor, expected_cursor);
    }
}

// TenInFours gets 4, 4, the 2 left, 0 at the end, then 4 from the start. In HugeLengthDoesNotWrap,
// after 6 bytes a request of 0xFFFFFFFF returns the 4 left rather than wrapping cursor plus
// length, and the next read returns 0 and resets. ZeroLengthAtTheEnd keeps the cursor at 10, so
// the 1-byte read then returns 0.
INSTANTIATE_TEST_SUITE_P(
    edges, embedded_read_test,
    testing::Values(read_case{"TenInFours", 10, {4, 4, 4, 4, 4}, {4, 4, 2, 0, 4}},
                    read_case{"EightInFours", 8, {4, 4, 4, 4}, {4, 4, 0, 4}},
                    read_case{"WholeAtOnce", 10, {10, 10, 3}, {10, 0, 3}},
                    read_case{"LongerThanTheImage", 10, {16, 1}, {10, 0}},
                    read_case{"ZeroLengthKeepsTheCursor", 10, {3, 0, 3}, {3, 0, 3}},
                    read_case{"ZeroLengthAtTheEnd", 10, {10, 0, 1}, {10, 0, 0}},
                    read_case{"EmptyImage", 0, {4, 4}, {0, 0}},
                    read_case{"HugeLengthDoesNotWrap", 10, {6, 0xFFFFFFFFu, 1}, {6, 4, 0}}),
    [](const testing::TestParamInfo<read_case> &p) { return p.param.name; });

TEST_F(catalogue_test, RewindStartsTheImageAgain)
{
    add_row(HASH_A, "C1", "ALL");
    device.hash = HASH_A;
    uint8_t buffer[4];
    // Reads 4 bytes first so the rewind has a cursor to put back. The next read then begins again
    // at byte 0.
    ASSERT_EQ(fw_catalogue_read(4, buffer), 4);
    EXPECT_EQ(fw_catalogue_rewind(), 0);
    ASSERT_EQ(fw_catalogue_read(4, buffer), 4);
    EXPECT_EQ(buffer[0], 0);
}

// Lower-case hex digest, two characters per byte, made with OpenSSL's one-shot EVP_Digest. The
// three-byte pair holds two digits and the terminator.
std::string sha256_hex(const std::string &data)
{
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text;
    char pair[3];
    for (unsigned char byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

// Rows here have a null image, so reads go to the row's named file in the firmware folder below
// the device root and are checked against the row's sha256.
class firmware_file_test : public firmware_test {
protected:
    const std::string contents = "firmware bytes 0123456789";
    std::string digest = sha256_hex(contents);

    void SetUp() override
    {
        firmware_test::SetUp();
        device.hash = HASH_A;
        device.chip = "C1";
    }
    void add_file_row(const char *sha256)
    {
        add_row(HASH_A, "C1", "ALL", "chip.bin", static_cast<int32_t>(contents.size()), nullptr, sha256);
    }
    // Room for one byte more than asked. The string is then cut to the count returned, or emptied
    // on failure.
    int32_t read_whole(std::string &out, uint32_t length)
    {
        out.assign(length + 1, '\0');
        const int32_t got = fw_catalogue_read(length, reinterpret_cast<uint8_t *>(out.data()));
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return got;
    }
    // True only when the given reason is logged immediately before the checksum mismatch error.
    bool checksum_failed_with(const std::string &reason) const
    {
        const std::vector<std::string> records = log_records();
        for (size_t i = 0; i + 1 < records.size(); ++i) {
            if (records[i] == "error " + reason && records[i + 1] == "error firmware file checksum mismatch")
                return true;
        }
        return false;
    }
};

TEST_F(firmware_file_test, MatchingDigestDeliversTheWholeFile)
{
    write_file("/usr/share/firmware/bluetooth/chip.bin", contents);
    add_file_row(digest.c_str());
    std::string out;
    // Comparing descriptor counts before and after shows that the read closes the file it opened.
    const size_t descriptors = open_descriptors();
    EXPECT_EQ(read_whole(out, static_cast<uint32_t>(contents.size())), static_cast<int32_t>(contents.size()));
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(out, contents);
    const std::string path = (root / "usr/share/firmware/bluetooth/chip.bin").string();
    EXPECT_TRUE(logged("info Expecting firmware file: " + path));
    EXPECT_TRUE(logged("info firmeare file SHA check passed"));
    EXPECT_TRUE(logged("info Firmware file " + path + " successfully opened"));
    // A file row keeps no position: the next read checks and reads it all again.
    EXPECT_EQ(read_whole(out, static_cast<uint32_t>(contents.size())), static_cast<int32_t>(contents.size()));
}

TEST_F(firmware_file_test, FailuresOfTheCheck)
{
    enum file_state { ABSENT, PRESENT, UNOPENABLE };
    struct failure_case {
        const char *name;
        file_state file;
        std::string sha256;
        std::string reason;
    };
    // A digest in capitals fails like a different digest, so the comparison is against lower-case
    // hex exactly.
    std::string upper = digest;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const failure_case cases[] = {
        {"NoDigest", PRESENT, "", "Unable to determine firmware file hash"},
        {"FileMissing", ABSENT, digest, "firemware file missing"},
        // There, but no digest can be had: the reason, then the mismatch.
        {"FileThatDoesNotOpen", UNOPENABLE, digest, "Unable to open firmware file"},
        {"OtherDigest", PRESENT, sha256_hex("other"), "SHA comparison failed"},
        {"DigestInCapitals", PRESENT, upper, "SHA comparison failed"},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown and SetUp between cases give each case a fresh root, log and catalogue.
        TearDown();
        SetUp();
        if (c.file == PRESENT)
            write_file("/usr/share/firmware/bluetooth/chip.bin", contents);
        if (c.file == UNOPENABLE) { // a link to itself: open fails with ELOOP
            std::filesystem::create_directories(root / "usr/share/firmware/bluetooth");
            std::filesystem::create_symlink("chip.bin", root / "usr/share/firmware/bluetooth/chip.bin");
        }
        add_file_row(c.sha256.c_str());
        std::string out;
        const size_t descriptors = open_descriptors();
        EXPECT_EQ(read_whole(out, static_cast<uint32_t>(contents.size())), -1);
        EXPECT_EQ(open_descriptors(), descriptors);
        EXPECT_TRUE(checksum_failed_with(c.reason));
    }
}

TEST_F(firmware_file_test, LengthOtherThanTheFileSizeFails)
{
    write_file("/usr/share/firmware/bluetooth/chip.bin", contents);
    add_file_row(digest.c_str());
    std::string out;
    const size_t descriptors = open_descriptors();
    // The length asked must equal the file's size, so one byte short is refused.
    EXPECT_EQ(read_whole(out, static_cast<uint32_t>(contents.size() - 1)), -1);
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_TRUE(logged("error Firmware file size not valid"));
}

// A file over the bound of an image is refused by its size, before any of it
// is read (a sparse file: it takes no room on the disk).
TEST_F(firmware_file_test, AFileOverTheBoundIsRefusedByItsSize)
{
    write_file("/usr/share/firmware/bluetooth/chip.bin", contents);
    const std::string path = (root / "usr/share/firmware/bluetooth/chip.bin").string();
    // Extends the file to 2^30 + 1 = 1073741825 bytes, past the 67108864 bytes named in the
    // refusal. No read-size record or SHA record may follow it.
    ASSERT_EQ(::truncate(path.c_str(), (off_t{1} << 30) + 1), 0);
    add_file_row(digest.c_str());
    std::string out;
    EXPECT_EQ(read_whole(out, static_cast<uint32_t>(contents.size())), -1);
    EXPECT_TRUE(logged("error Firmware file " + path +
                       " is 1073741825 bytes, more than the 67108864 bytes of an image: not read"));
    for (const std::string &record : log_records()) {
        EXPECT_FALSE(record.starts_with("error Firmware read size error")) << record;
        EXPECT_EQ(record.find("SHA"), std::string::npos) << record;
    }
}

TEST_F(firmware_file_test, AFolderInPlaceOfTheFileIsMissing)
{
    // A folder at the file's path is reported as missing, not as a file that fails to open.
    std::filesystem::create_directories(root / "usr/share/firmware/bluetooth/chip.bin");
    add_file_row(digest.c_str());
    std::string out;
    EXPECT_EQ(read_whole(out, static_cast<uint32_t>(contents.size())), -1);
    EXPECT_TRUE(checksum_failed_with("firemware file missing"));
}

// The current file name is a single global that the fixture does not reset. At most 1023
// characters are kept, and setting it from a pointer into its own text must work. The final empty
// set leaves it as this test found it.
TEST_F(catalogue_test, CurrentFileKeepsAtMost1023Characters)
{
    EXPECT_STREQ(fw_current_file_get(), "");
    const std::string long_text(2000, 'x');
    fw_current_file_set(long_text.c_str());
    EXPECT_EQ(std::string(fw_current_file_get()), long_text.substr(0, 1023));
    fw_current_file_set("BCM4387C2_19.1.1.hcd");
    EXPECT_STREQ(fw_current_file_get(), "BCM4387C2_19.1.1.hcd");
    fw_current_file_set(fw_current_file_get() + 3);
    EXPECT_STREQ(fw_current_file_get(), "4387C2_19.1.1.hcd");
    fw_current_file_set("");
}

} // namespace
