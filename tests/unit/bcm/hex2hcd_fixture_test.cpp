// HCD files that nobody here wrote: made from Intel HEX by hex2hcd.
#include "bcm/bcm_fixture.h"

#include "child_process.h"
#include "transport/hci_opcodes.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// Splits PATH at colons and returns the first directory entry named hex2hcd that access() reports
// as executable. An unset PATH falls back to /usr/bin:/bin. The empty string means the tool was
// not found, and SetUp turns that into a skip.
std::string find_hex2hcd()
{
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/hex2hcd";
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// Builds one Intel HEX line from a byte count, a big-endian address, the type and the data, then a
// checksum that makes all bytes sum to zero mod 256. For example, type 1 with no data gives bytes
// 00 00 00 01 and checksum 0xFF, so the line is ":00000001FF".
std::string hex_record(uint16_t address, uint8_t type, const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> bytes{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                               static_cast<uint8_t>(address), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t b : bytes)
        sum += b;
    bytes.push_back(static_cast<uint8_t>(-sum));
    std::string line = ":";
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        line += pair;
    }
    return line + "\n";
}

// Deterministic filler where byte i is seed + 7i mod 256, so seed 3 gives 3, 10, 17 and so on.
// Records with different seeds then differ.
std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// The records of a stream of 3-byte-header records, in H4 form.
std::vector<std::vector<uint8_t>> records_of(const std::vector<uint8_t> &hcd)
{
    // Each record is three header bytes whose third byte is the parameter length. The 0x01 prefix
    // gives the packet form that the chip fixture records. A trailing fragment shorter than a
    // header is dropped by the loop condition.
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 0; at + 3 <= hcd.size();) {
        const size_t n = hcd[at + 2];
        std::vector<uint8_t> r{0x01};
        r.insert(r.end(), hcd.begin() + static_cast<long>(at), hcd.begin() + static_cast<long>(at + 3 + n));
        out.push_back(r);
        at += 3 + n;
    }
    return out;
}

// Every test is skipped when hex2hcd is not on PATH. Otherwise a UART route is opened before each
// test, so bcm downloads reach the fake chip.
class Hex2HcdFiles : public BcmTest {
protected:
    void SetUp() override
    {
        BcmTest::SetUp();
        tool_ = find_hex2hcd();
        if (tool_.empty())
            GTEST_SKIP() << "hex2hcd (package bluez) is not installed";
        open_route(HCI_BINDING_UART);
    }

    // Writes the HEX text to fw.hex in the test root and runs the tool with a 20 s limit. A
    // non-zero exit fails the test with the tool's stderr. Returns the bytes of fw.hcd, which are
    // empty if the file was not produced.
    std::vector<uint8_t> convert(const std::string &hex)
    {
        const std::string in = root() + "/fw.hex", out = root() + "/fw.hcd";
        write_file(in, {hex.begin(), hex.end()});
        child_options options;
        options.limit = std::chrono::milliseconds(20000);
        child_result r = run_child({tool_, in, "-o", out}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        std::ifstream file(out, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), {}};
    }

    std::string tool_;
};

TEST_F(Hex2HcdFiles, DownloadsExactlyTheFilesRecords)
{
    // Type 4 sets the upper 16 address bits for the data records that follow.
    std::string hex = hex_record(0, 4, {0x00, 0x21});
    // Forty contiguous 32-byte data records at 0, 32, … 1248, each with its own fill pattern.
    for (uint16_t i = 0; i < 40; ++i)
        hex += hex_record(static_cast<uint16_t>(i * 32), 0, pattern(32, static_cast<uint8_t>(i)));
    // 247 data bytes plus the 4 address bytes give a length byte of 251.
    hex += hex_record(0x1000, 0, pattern(251 - 4, 3)); // the largest record that fits
    hex += hex_record(0, 1, {});
    const std::vector<uint8_t> hcd = convert(hex);
    ASSERT_FALSE(hcd.empty());

    EXPECT_EQ(bcm({"-w", root() + "/fw.hcd"}).result, 0);
    std::vector<std::vector<uint8_t>> sent;
    for (const test_chip_packet &p : chip.commands())
        sent.push_back(p.bytes);
    ASSERT_FALSE(sent.empty());
    // A fixed parameterless command goes out before the file's records. Once it is removed, what
    // the chip received must equal the file's records byte for byte and in order.
    EXPECT_EQ(sent.front(), octets_from_ints({0x01, 0x2E, 0xFC, 0x00}));
    sent.erase(sent.begin());
    EXPECT_EQ(sent, records_of(hcd));
    // More than forty packets means the small data records reached the chip as well as the large
    // one.
    EXPECT_GT(sent.size(), 40u);
    EXPECT_EQ(world.current_file, root() + "/fw.hcd");
}

TEST_F(Hex2HcdFiles, WrappedLengthByteIsRefused)
{
    // 252 data bytes and the 4-byte address make a length of 256: it wraps.
    const std::string hex = hex_record(0, 4, {0x00, 0x21}) + hex_record(0, 0, pattern(252, 1)) +
                            hex_record(0, 1, {});
    // The tool still exits 0 but writes the wrapped length 0 into the first record's header, so
    // that record claims no parameters while its data bytes follow it in the file.
    const std::vector<uint8_t> hcd = convert(hex);
    ASSERT_GE(hcd.size(), 3u);
    ASSERT_EQ(hcd[2], 0); // the tool's own length byte

    // The write returns -1 and logs the message below, so nothing after the bad record reaches the
    // chip.
    EXPECT_EQ(bcm({"-w", root() + "/fw.hcd"}).result, -1);
    EXPECT_TRUE(logged("HCI command is messed up")) << log();
    // Download mode and the parameterless record that the wrapped length makes.
    EXPECT_EQ(chip.opcodes(), (std::vector<uint16_t>{BCM_OP_DOWNLOAD_MINIDRIVER, BCM_OP_WRITE_RAM}));
}

} // namespace
