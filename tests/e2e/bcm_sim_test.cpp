// The tool's bcm options against the simulated Broadcom chip on the UART:
// what the chip ends up holding, from strelkit-sim's summary.
#include "child_process.h"
#include "in_order.h"
#include "sim_session.h"
#include "temp_folder.h"
#include "test_files.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace {

using bytes = std::vector<uint8_t>;

// Builds one Intel HEX line from the length, the 16-bit address, the record type, the data, and a
// checksum that makes all bytes sum to zero mod 256. For type 4 with data 00 21, the bytes 02 00
// 00 04 00 21 sum to 0x27, so the checksum is 0xD9 and the line is :020000040021D9.
std::string hex_record(uint16_t address, uint8_t type, const bytes &data)
{
    bytes b{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), type};
    b.insert(b.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t v : b)
        sum += v;
    b.push_back(static_cast<uint8_t>(-sum));
    std::string line = ":";
    char pair[3];
    for (uint8_t v : b) {
        snprintf(pair, sizeof pair, "%02X", v);
        line += pair;
    }
    return line + "\n";
}

class BcmOnTheChip : public testing::Test {
protected:
    // Runs the commands once in a simulator session with the uart-bcm profile plus any extra
    // simulator options. baudrate goes into the session's environment as BT_BAUDRATE.
    sim_session_result run(const std::string &commands, std::vector<std::string> sim_options = {},
                           std::optional<std::string> baudrate = std::nullopt)
    {
        std::vector<std::string> device{"--profile", "uart-bcm"};
        device.insert(device.end(), sim_options.begin(), sim_options.end());
        return run_session({.device = device,
                            .paced = true,
                            .transcript = true,
                            .summary = sim_summary::file,
                            .runs = {{"-c", commands}},
                            .env = {{"BT_BAUDRATE", baudrate}},
                            .limit = std::chrono::seconds(30)});
    }

    // An HCD file made by hex2hcd from Intel HEX: data records of the given
    // size at 0x00210000 and on. Empty when hex2hcd is missing.
    std::string hex2hcd_file(size_t records, size_t size)
    {
        // Without an executable hex2hcd, the empty path tells the caller to skip.
        if (access("/usr/bin/hex2hcd", X_OK) != 0)
            return {};
        // The type 4 record sets the upper address 0x0021, so the data records at i * size land
        // from 0x00210000 on. The type 1 record ends the file.
        std::string hex = hex_record(0, 4, {0x00, 0x21});
        for (size_t i = 0; i < records; ++i) {
            bytes data(size);
            for (size_t j = 0; j < size; ++j)
                data[j] = static_cast<uint8_t>(i * 13 + j);
            hex += hex_record(static_cast<uint16_t>(i * size), 0, data);
        }
        hex += hex_record(0, 1, {});
        write_file(folder + "/fw.hex", hex);
        const child_result made = run_child({"/usr/bin/hex2hcd", "-o", folder + "/fw.hcd", folder + "/fw.hex"});
        // A failed conversion fails the test but still returns the path, so the caller's own
        // checks still run on it.
        EXPECT_EQ(made.status, 0) << made.err;
        return folder + "/fw.hcd";
    }

    // scratch is declared before folder because members are initialized in declaration order and
    // folder reads scratch.
    const temp_folder scratch{"strelkit-bcm-e2e"};
    const std::string folder = scratch.string();
};

TEST_F(BcmOnTheChip, WriteLoadsExactlyTheRecordsOfAHex2hcdFile)
{
    const std::string hcd = hex2hcd_file(40, 200);
    if (hcd.empty())
        GTEST_SKIP() << "hex2hcd is not installed (Debian package bluez)";
    const std::string image = read_file(hcd);
    const sim_session_result r = run("device -D\nbcm -w " + hcd);
    EXPECT_EQ(r.first().status, 0);
    EXPECT_EQ(r.first().err, "");
    // 40 records of 200 bytes give 8000 bytes. The summary counts 41 records, one more than the
    // data records.
    EXPECT_NE(r.summary.find("bcm firmware: patch, 41 records, 8000 bytes, crc32 " + crc32_hex(image)), std::string::npos)
        << r.summary;
    EXPECT_NE(r.summary.find("bcm ram: 8000 bytes in 1 segments"), std::string::npos) << r.summary;
}

TEST_F(BcmOnTheChip, AWrappedLengthByteOfHex2hcdStopsTheDownloadPartWay)
{
    // A data record of 252 bytes: hex2hcd's length byte wraps to 0.
    const std::string hcd = hex2hcd_file(2, 252);
    if (hcd.empty())
        GTEST_SKIP() << "hex2hcd is not installed (Debian package bluez)";
    const sim_session_result r = run("device -D\nbcm -w " + hcd);
    EXPECT_NE(r.first().err.find("bcm returned -1"), std::string::npos) << r.first().err;
    EXPECT_EQ(r.summary.find("bcm firmware: patch"), std::string::npos) << r.summary;
    EXPECT_NE(r.transcript.find("BCM download mode"), std::string::npos);
}

TEST_F(BcmOnTheChip, TheSubversionListPicksTheFileOfThisChip)
{
    const std::string hcd = folder + "/a.hcd";
    const std::string image = std::string("\x4c\xfc\x06\x00\x00\x21\x00\xaa\xbb", 9) + "\x4e\xfc\x04\xff\xff\xff\xff";
    write_file(hcd, image);
    // The entry for 0x4104 names a missing file, yet stderr must stay empty. The download must
    // therefore come from the 0x6103 entry's file, whose crc the summary must show.
    const sim_session_result r = run("device -D\nbcm -w 0x4104:/nowhere.hcd,0x6103:" + hcd);
    EXPECT_EQ(r.first().err, "");
    EXPECT_NE(r.summary.find("bcm firmware: patch, 2 records, 2 bytes, crc32 " + crc32_hex(image)), std::string::npos)
        << r.summary;
}

TEST_F(BcmOnTheChip, ARefusedRecordEndsTheDownloadWithThePatchNotLaunched)
{
    const std::string hcd = folder + "/a.hcd";
    write_file(hcd, std::string("\x4c\xfc\x05\x00\x00\x21\x00\x01\x4e\xfc\x04\xff\xff\xff\xff", 15));
    // The simulator refuses 0xfc4c commands with status 0x12, so the first record fails, the chip
    // stays on its ROM, and no 0xfc4e command reaches it.
    const sim_session_result r = run("device -D\nbcm -w " + hcd, {"--fault", "cmd:0xfc4c=status:0x12"});
    EXPECT_NE(r.first().err.find("bcm returned -1"), std::string::npos) << r.first().err;
    EXPECT_NE(r.summary.find("bcm firmware: rom"), std::string::npos) << r.summary;
    EXPECT_EQ(r.summary.find("0xfc4e"), std::string::npos) << "nothing after the refused record";
}

struct speed_case {
    const char *name;
    std::optional<std::string> baudrate;
    const char *speed;
};

// gtest prints a parameter through this, so failures show the case's name.
void PrintTo(const speed_case &c, std::ostream *os) { *os << c.name; }

class BcmBoot : public BcmOnTheChip, public testing::WithParamInterface<speed_case> {};

TEST_P(BcmBoot, SpeedDownloadAddressNameAndSleepModeAsTheBootSequenceRunsThem)
{
    const std::string hcd = hex2hcd_file(30, 240);
    if (hcd.empty())
        GTEST_SKIP() << "hex2hcd is not installed (Debian package bluez)";
    const std::string image = read_file(hcd);
    // The speed is set before the download and again after it. device -s 115200 follows the patch
    // launch, then bcm -B sets the speed again before the address, name and sleep mode.
    const sim_session_result r = run("device -D\nhci reset\nbcm -B\nmsleep 20\nbcm -w " + hcd +
                              "\nmsleep 100\ndevice -s 115200\nbcm -B\nbcm -A\nbcm -N\n"
                              "bcm -s 0x01,0x00,0x00,0x01,0x01,0x00,0x01,0x00,0x00,0x00,0x00,0x01\nhci info",
                          {}, GetParam().baudrate);
    EXPECT_EQ(r.first().err, "");
    EXPECT_EQ(r.first().status, 0);
    // The buffer is zero-filled and read with one byte to spare, so the name is terminated even if
    // gethostname truncates it. The chip's name must equal it.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string speed = GetParam().speed;
    // 30 records of 240 bytes give 7200 bytes, again counted as one more record than the data
    // records.
    EXPECT_NE(r.summary.find("bcm firmware: patch, 31 records, 7200 bytes, crc32 " + crc32_hex(image)),
              std::string::npos)
        << r.summary;
    EXPECT_NE(r.summary.find("bcm speed: " + speed + "\n"), std::string::npos) << r.summary;
    EXPECT_NE(r.summary.find("uart: chip at " + speed + ", host at " + speed), std::string::npos) << r.summary;
    EXPECT_NE(r.summary.find("chip address: 02:a5:17:c3:55:01"), std::string::npos) << r.summary;
    EXPECT_NE(r.summary.find(std::string("chip name: ") + host + "\n"), std::string::npos) << r.summary;
    EXPECT_NE(r.summary.find("bcm sleep mode: 01 00 00 01 01 00 01 00 00 00 00 01 (asleep)"), std::string::npos)
        << r.summary;
    // The patched chip reports its own build, still as the same part.
    EXPECT_EQ(r.first().out.find("Bluetooth HCI Revision:        0x0100"), std::string::npos) << r.first().out;
    EXPECT_NE(r.first().out.find("Bluetooth LMP Subversion:      0x6103"), std::string::npos) << r.first().out;
    // Each step is in the transcript in order.
    EXPECT_TRUE(in_order(r.transcript, {"BCM speed " + speed, "BCM download mode", "BCM patch launched",
                                        "SPEED chip 115200 (restart)", "BCM running the patch", "BCM speed " + speed,
                                        "BCM address 02:a5:17:c3:55:01", "BCM sleep mode 01"}));
}

// With no BT_BAUDRATE value, the expected speed is 3000000. With 1500000 set, both chip and host
// must end at 1500000.
const speed_case speed_cases[] = {
    {"DeviceTreeSpeed", std::nullopt, "3000000"},
    {"BtBaudrate", "1500000", "1500000"},
};

// Names each instance after its case, so the tests read as Speeds/BcmBoot.<test>/DeviceTreeSpeed.
INSTANTIATE_TEST_SUITE_P(Speeds, BcmBoot, testing::ValuesIn(speed_cases),
                         [](const testing::TestParamInfo<speed_case> &row) { return std::string(row.param.name); });

} // namespace
