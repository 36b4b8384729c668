// Calibration chunks (zax -Q, -q) and power tables (zax -K).
#include "zax/zax_fixture.h"

#include "chips/zax/zax.h"
#include "transport/hci_opcodes.h"

#include <cerrno>
#include <filesystem>

namespace {

// Bytes i * 7 kept to eight bits, e.g. index 37 gives 259, stored as 3.
std::vector<uint8_t> counting(size_t size)
{
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(i * 7);
    return out;
}

// One calibration chunk as parse reads it back from a sent command.
struct chunk {
    int type; // -1 for the VS1 form
    unsigned offset, length, last;
    std::vector<uint8_t> data;
};

chunk parse(const test_chip_packet &p)
{
    // The untyped form holds a little-endian offset in b[0..1], the length, the last flag, then
    // data from b[4]; the by-type form puts the type in b[0], two zero bytes, then the same fields
    // from b[3] and data from b[7].
    auto b = p.params();
    if (p.opcode() == ZAX_OP_CALIBRATION_CHUNK)
        return {-1, static_cast<unsigned>(b[0] | b[1] << 8), b[2], b[3], {b.begin() + 4, b.end()}};
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[2], 0);
    return {b[0], static_cast<unsigned>(b[3] | b[4] << 8), b[5], b[6], {b.begin() + 7, b.end()}};
}

// Expected chunk count, and the offset and length of the last 240-byte chunk, for a given data
// size.
struct size_case {
    size_t size;
    unsigned chunks, last_offset, last_length;
};

void PrintTo(const size_case &c, std::ostream *os) { *os << "size " << c.size; }

class MsfChunks : public ZaxTest, public testing::WithParamInterface<size_case> {};

TEST_P(MsfChunks, CoverTheDataOnceEachForBothTypes)
{
    const size_case &c = GetParam();
    const auto data = counting(c.size);
    // Both types get the same data; type 7 is sent first, so the first c.chunks packets are type 7
    // and the rest type 6.
    doubles.calibration[7] = data;
    doubles.calibration[6] = data;
    outcome o = zax({"-Q"});
    EXPECT_EQ(o.result, 0);
    EXPECT_NE(o.err.find("MSF-VS2: Finished sending MSF type 7 file to device\n"), std::string::npos);
    EXPECT_NE(o.err.find("MSF-VS2: Finished sending MSF type 6 file to device\n"), std::string::npos);
    ASSERT_EQ(chip.received.size(), 2u * c.chunks);
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<uint8_t> joined;
        for (unsigned i = 0; i < c.chunks; ++i) {
            const test_chip_packet &p = chip.received[pass * c.chunks + i];
            EXPECT_EQ(p.opcode(), ZAX_OP_CALIBRATION_CHUNK_BY_TYPE);
            chunk k = parse(p);
            EXPECT_EQ(k.type, pass == 0 ? 7 : 6);
            // Offsets step by 240, and only the last chunk sets the last flag; the joined data
            // must equal the input exactly.
            EXPECT_EQ(k.offset, 240u * i);
            EXPECT_EQ(k.last, i + 1 == c.chunks ? 1u : 0u);
            EXPECT_EQ(k.length, k.data.size());
            if (i + 1 == c.chunks) {
                EXPECT_EQ(k.offset, c.last_offset);
                EXPECT_EQ(k.length, c.last_length);
            }
            joined.insert(joined.end(), k.data.begin(), k.data.end());
        }
        EXPECT_EQ(joined, data);
    }
}

// 481 bytes need a third chunk of 1 byte at offset 480; 65535 bytes take 273 full chunks, 65520
// bytes, plus one of 15.
INSTANTIATE_TEST_SUITE_P(Sizes, MsfChunks,
                         testing::Values(size_case{480, 2, 240, 240}, size_case{481, 3, 480, 1},
                                         size_case{240, 1, 0, 240}, size_case{65535, 274, 65520, 15}));

using Msf = ZaxTest;

TEST_F(Msf, Vs1ChunksReportBadOnesAndGoOn)
{
    // With this chip label the chunks go out untyped, from calibration[0], in one pass of three
    // for 481 bytes.
    doubles.chip = "ORVEX_VS1";
    doubles.calibration[0] = counting(481);
    // The fault answers the untyped chunks with reason 5; the expected output shows all three
    // reported as failed.
    chip.faults.push_back({FAULT_REASON, ZAX_OP_CALIBRATION_CHUNK, 5});
    outcome o = zax({"-Q"});
    EXPECT_EQ(o.result, 0);
    // Every chunk was called bad: none is said to have gone well.
    EXPECT_EQ(o.err, "MSF: size 481. numberOfChunks 3. chunkSize 240.\n"
                     "MSF: chunks 0, 1, 2 failed; the calibration may be incomplete\n");
    EXPECT_TRUE(logged("error com.orvex.bluetooth Strelkit MSF: chunks 0, 1, 2 failed; the calibration may be incomplete"));
    ASSERT_EQ(chip.received.size(), 3u);
    chunk last = parse(chip.received[2]);
    EXPECT_EQ(last.type, -1);
    EXPECT_EQ(last.offset, 480u);
    EXPECT_EQ(last.length, 1u);
    EXPECT_EQ(last.last, 1u);
    // Four bytes ahead of the parameters, four bytes of chunk header, then 240 data bytes.
    EXPECT_EQ(chip.received[0].bytes.size(), 4u + 4 + 240);
    EXPECT_TRUE(logged("error com.orvex.bluetooth Strelkit MSF Error in Cal data. reason 5"));

    // Empty data sends nothing yet still reports that it finished; no calibration entry at all
    // gives its own message.
    doubles.calibration[0] = {};
    chip.received.clear();
    o = zax({"-Q"});
    EXPECT_EQ(o.err, "MSF: size 0. numberOfChunks 0. chunkSize 240.\nMSF: Finished sending MSF file to device\n");
    EXPECT_TRUE(chip.received.empty());

    doubles.calibration.clear();
    EXPECT_EQ(zax({"-Q"}).err, "No MSF cal data in lattis.\n");
}

// A chunk that got no answer or was refused: the chunks after it still go,
// the download says which failed instead of that it finished, and the
// option's result stays 0. The fault takes the second chunk of type 7.
struct failed_chunk_case {
    const char *name;
    test_fault_kind kind;
    uint32_t value;
    const char *record;
};

void PrintTo(const failed_chunk_case &c, std::ostream *os) { *os << c.name; }

class MsfChunkFails : public ZaxTest, public testing::WithParamInterface<failed_chunk_case> {};

TEST_P(MsfChunkFails, SaysWhichChunksFailedAndNotThatItFinished)
{
    const failed_chunk_case &c = GetParam();
    doubles.calibration[7] = counting(481);
    doubles.calibration[6] = counting(481);
    // This fault falls on the second type-7 chunk; 481 bytes still make 3 chunks per type, 6 in
    // all, since later chunks go on.
    chip.faults.push_back({c.kind, ZAX_OP_CALIBRATION_CHUNK_BY_TYPE, c.value, 1, 1});
    const outcome o = zax({"-Q"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(chip.of(ZAX_OP_CALIBRATION_CHUNK_BY_TYPE).size(), 6u);
    EXPECT_TRUE(logged(std::string("error com.orvex.bluetooth Strelkit ") + c.record)) << log();
    const std::string failed = "MSF-VS2: type 7: chunk 1 failed; the calibration may be incomplete";
    EXPECT_NE(o.err.find(failed + "\n"), std::string::npos) << o.err;
    EXPECT_TRUE(logged("error com.orvex.bluetooth Strelkit " + failed));
    // Type 7 is not called finished, while type 6, untouched by the fault, is.
    EXPECT_EQ(o.err.find("Finished sending MSF type 7"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("MSF-VS2: Finished sending MSF type 6 file to device\n"), std::string::npos) << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MsfChunkFails,
    testing::Values(failed_chunk_case{"refused", FAULT_STATUS, 0x0C, "MSF chunk 1 refused: status 0x0c"},
                    failed_chunk_case{"bad_reason", FAULT_REASON, 2, "MSF-VS2 type 7 Error in Cal data. reason 2"},
                    failed_chunk_case{"silent", FAULT_SILENT, 0, "MSF chunk 1: no answer"},
                    failed_chunk_case{"cut", FAULT_SHORT, 0, "MSF chunk 1: answer cut before its status"}),
    [](const testing::TestParamInfo<failed_chunk_case> &row) { return std::string(row.param.name); });

// A chunk whose write failed is "not sent" only when it never went; one the
// binding had handed on may have reached the chip, and its record says so.
TEST_F(Msf, AFailedWriteSaysWhetherTheChunkMayHaveReachedTheChip)
{
    doubles.calibration[7] = counting(481);
    doubles.calibration[6] = counting(4);
    // Every write is refused: 481 bytes give 3 failed type-7 chunks and 4 bytes give 1 failed
    // type-6 chunk, and with failed_write_reached unset each is logged as not sent.
    chip.send_result = -1;
    outcome o = zax({"-Q"});
    EXPECT_EQ(o.result, 0);
    EXPECT_TRUE(logged("MSF chunk 0 was not sent"));
    EXPECT_FALSE(logged("may have reached the chip"));
    EXPECT_NE(o.err.find("MSF-VS2: type 7: chunks 0, 1, 2 failed; the calibration may be incomplete\n"),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("MSF-VS2: type 6: chunk 0 failed; the calibration may be incomplete\n"), std::string::npos);
    EXPECT_EQ(o.err.find("Finished"), std::string::npos);

    // fake_send_command now notes each refused write as possibly delivered, so the records say the
    // answer is owed and none says not sent.
    chip.failed_write_reached = true;
    // Only the records from the second run are checked, cut off at the log size before it.
    const size_t earlier = log().size();
    o = zax({"-Q"});
    const std::string records = log().substr(earlier);
    EXPECT_NE(records.find("HCI command 0xFD19 may have reached the chip, though its write failed"), std::string::npos);
    EXPECT_NE(records.find("MSF chunk 0 may have reached the chip; its answer is owed"), std::string::npos) << records;
    EXPECT_EQ(records.find("was not sent"), std::string::npos) << records;
    EXPECT_EQ(o.err.find("Finished"), std::string::npos);
}

TEST_F(Msf, OtherChips)
{
    // A chip with no MSF support, and then no chip label at all, send nothing for either option.
    doubles.chip = "BCM4355C0";
    outcome o = zax({"-Q"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "No MSF supported for chip BCM4355C0\n");
    doubles.chip.reset();
    EXPECT_EQ(zax({"-q", "/x"}).err, "No MSF supported for chip UNKNOWN\n");
    EXPECT_TRUE(chip.received.empty());

    doubles.chip = "ORVEX_VS2_5";
    o = zax({"-Q"});
    // Both types are tried with no data; type 6 still reports its zero size.
    EXPECT_NE(o.err.find("No MSF-VS2 type 7 cal data in lattis.\n"), std::string::npos);
    EXPECT_NE(o.err.find("No MSF-VS2 type 6 cal data in lattis.\n"), std::string::npos);
    EXPECT_NE(o.err.find("MSF-VS2: type 6. file 0x0. size 0.\n"), std::string::npos);
}

TEST_F(Msf, FileIsReadForEachType)
{
    const auto data = counting(300);
    const std::string path = put_file("/cal/msf.bin", data);
    outcome o = zax({"-q", path});
    EXPECT_EQ(o.result, 0);
    size_t reads = 0;
    // Counts each occurrence by searching again one past the last match; the file is read once per
    // type.
    for (size_t at = 0; (at = o.err.find("read_msf_file: MSF File " + path + ".\n", at)) != std::string::npos; ++at)
        ++reads;
    EXPECT_EQ(reads, 2u);
    EXPECT_NE(o.err.find("read_msf_file: Read MSF File to buffer. read_result 300.\n"), std::string::npos);
    // 300 bytes make 2 chunks per type, 4 in all; the fourth is type 6's second chunk, bytes 240
    // to 299.
    ASSERT_EQ(chip.received.size(), 4u);
    EXPECT_EQ(parse(chip.received[0]).type, 7);
    EXPECT_EQ(parse(chip.received[2]).type, 6);
    EXPECT_EQ(parse(chip.received[3]).data, std::vector<uint8_t>(data.begin() + 240, data.end()));
}

TEST_F(Msf, FilesThatCannotBeSentWhole)
{
    doubles.chip = "ORVEX_VS1";
    // 65536 is one over the 65535 limit, so the file is refused before it is opened.
    const std::string large = put_file("/cal/large.bin", counting(65536));
    outcome o = zax({"-q", large});
    EXPECT_EQ(o.result, 0);
    EXPECT_NE(o.err.find("MSF file too large (65536 bytes, at most 65535)"), std::string::npos);
    EXPECT_EQ(o.err.find("Open MSF File"), std::string::npos); // refused before anything else
    EXPECT_NE(o.err.find("No MSF cal data in lattis.\n"), std::string::npos);

    // A folder can be named but not read, and a missing path fails stat; neither sends anything,
    // and zax_input_file ends at -1.
    std::filesystem::create_directories(root() + "/cal/folder");
    o = zax({"-q", root() + "/cal/folder"});
    EXPECT_NE(o.err.find("Error reading msf file: Is a directory\nNo MSF cal data in lattis.\n"), std::string::npos);

    o = zax({"-q", root() + "/cal/missing.bin"});
    EXPECT_NE(o.err.find("stat : No such file or directory\n"), std::string::npos);
    EXPECT_NE(o.err.find("Unable to open MSF, file path=" + root() + "/cal/missing.bin\n"), std::string::npos);
    EXPECT_TRUE(chip.received.empty());
    EXPECT_EQ(zax_input_file, -1);
}

// Ten records, 187 bytes: one 0xFD2B of 18, six 0xFD2D of 17, three 0xFD2F of 9.
std::vector<uint8_t> registered_blob()
{
    // The header's 18 parameters plus 4 bytes of framing give 22; six entries of 17 + 4 give 126;
    // three limits of 9 + 4 give 39; 187 in all.
    std::vector<uint8_t> blob = h4(ZAX_OP_POWER_TABLE_HEADER, std::vector<uint8_t>(18, 0x2B));
    for (int i = 0; i < 6; ++i) {
        auto r = h4(ZAX_OP_POWER_TABLE_ENTRY, std::vector<uint8_t>(17, static_cast<uint8_t>(i)));
        blob.insert(blob.end(), r.begin(), r.end());
    }
    for (int i = 0; i < 3; ++i) {
        auto r = h4(ZAX_OP_POWER_TABLE_LIMIT, std::vector<uint8_t>(9, static_cast<uint8_t>(i)));
        blob.insert(blob.end(), r.begin(), r.end());
    }
    return blob;
}

using PowerTables = ZaxTest;

TEST_F(PowerTables, WritesEveryRecordThenTheCountryCode)
{
    doubles.regulatory = registered_blob();
    ASSERT_EQ(doubles.regulatory->size(), 187u);
    // The country-code answer is refused, yet the run still returns 0 with its failure logged.
    chip.faults.push_back({FAULT_STATUS, ZAX_OP_SET_COUNTRY_CODE, 0x0C});
    EXPECT_EQ(zax({"-K"}).result, 0);
    ASSERT_EQ(chip.received.size(), 11u);
    std::vector<uint8_t> written;
    for (size_t i = 0; i < 10; ++i) {
        // The ten records go out as written packets whose bytes, joined, equal the blob.
        EXPECT_EQ(chip.received[i].via, VIA_WRITE_PACKET);
        written.insert(written.end(), chip.received[i].bytes.begin(), chip.received[i].bytes.end());
    }
    EXPECT_EQ(written, *doubles.regulatory);
    EXPECT_EQ(chip.received[10].bytes, octets({1, 0x31, 0xFD, 1, 0}));
    // One read per packet sent: ten records and the country code.
    EXPECT_EQ(chip.reads, 11);
    // The first five bytes of the blob are logged; 12 is the header's length byte, 18.
    EXPECT_TRUE(logged("info com.orvex.bluetooth Strelkit Regulatory Data: 01 2b fd 12 2b"));
    EXPECT_TRUE(logged("default com.orvex.bluetooth Strelkit Power tables download Done!"));
    EXPECT_TRUE(logged("zax_download_power_tables: opcode 0xfd2f pass"));
    EXPECT_TRUE(logged("Unable to set country code"));
}

// Inputs to a -K run and what it should give: the exact result, and how many packets precede the
// closing country-code command.
struct table_case {
    const char *name;
    std::optional<std::vector<uint8_t>> blob;
    std::optional<std::string> label;
    int write_result;
    std::vector<test_fault> faults;
    int result;
    size_t table_writes;
};

void PrintTo(const table_case &c, std::ostream *os) { *os << c.name; }

class PowerTableFailures : public ZaxTest, public testing::WithParamInterface<table_case> {};

TEST_P(PowerTableFailures, StillSetTheCountryCode)
{
    const table_case &c = GetParam();
    // std::nullopt for blob or label leaves that double unset.
    doubles.regulatory = c.blob;
    doubles.chip = c.label;
    chip.write_result = c.write_result;
    chip.faults = c.faults;
    EXPECT_EQ(zax({"-K"}).result, c.result);
    ASSERT_FALSE(chip.received.empty());
    // Whatever failed, the last packet is the country-code command via send_command, and the log
    // calls the download failed exactly when the result is nonzero.
    EXPECT_EQ(chip.received.back().bytes, octets({1, 0x31, 0xFD, 1, 0}));
    EXPECT_EQ(chip.received.back().via, VIA_SEND_COMMAND);
    EXPECT_EQ(chip.received.size() - 1, c.table_writes);
    EXPECT_EQ(logged("Power tables download failed!!!"), c.result != 0);
}

std::vector<uint8_t> with_bad_byte()
{
    auto blob = registered_blob();
    // Offset 22 is the first byte of the second record, right after the 22-byte header record.
    blob[22] = 0x02; // the second record
    return blob;
}

std::vector<uint8_t> without_last_record()
{
    auto blob = registered_blob();
    // The 13 bytes cut are the last limit record, 9 + 4, so nine records remain.
    blob.resize(blob.size() - 13);
    return blob;
}

// Records that fill the table to its last byte and then claim more.
std::vector<uint8_t> reaching_past_the_end()
{
    std::vector<uint8_t> blob;
    // 259 is one record of 255 parameters and 4 framing bytes; only one fits within 379, since 259
    // + 259 = 518, which leaves 379 - 259 - 4 = 116 parameters for the last record.
    while (blob.size() + 259 <= 379) {
        auto r = h4(ZAX_OP_POWER_TABLE_ENTRY, std::vector<uint8_t>(255, 1));
        blob.insert(blob.end(), r.begin(), r.end());
    }
    auto r = h4(ZAX_OP_POWER_TABLE_ENTRY, std::vector<uint8_t>(379 - blob.size() - 4, 2));
    // Byte 3 is the length byte, after the indicator and the two opcode bytes.
    r[3] = 0xFF; // says 255 parameters where fewer fit
    blob.insert(blob.end(), r.begin(), r.end());
    return blob;
}

// short_blob writes its nine records, past_the_end writes the one record before the bad one,
// not_confirmed gets to two, and vs1_length writes all ten.
INSTANTIATE_TEST_SUITE_P(
    Cases, PowerTableFailures,
    testing::Values(table_case{"no_blob", std::nullopt, "ORVEX_VS2", 0, {}, 22, 0},
                    table_case{"no_label", registered_blob(), std::nullopt, 0, {}, 30, 0},
                    table_case{"bad_record", with_bad_byte(), "ORVEX_VS2", 0, {}, 24, 1},
                    table_case{"write_fails", registered_blob(), "ORVEX_VS2", -1, {}, 3, 1},
                    table_case{"not_confirmed", registered_blob(), "ORVEX_VS2", 0,
                               {{FAULT_STATUS, ZAX_OP_POWER_TABLE_ENTRY, 1}}, 255, 2},
                    table_case{"short_blob", without_last_record(), "ORVEX_VS2", 0, {}, 24, 9},
                    table_case{"past_the_end", reaching_past_the_end(), "ORVEX_VS2", 0, {}, 24, 1},
                    table_case{"vs1_length", registered_blob(), "ORVEX_VS1", 0, {}, 24, 10}),
    [](const testing::TestParamInfo<table_case> &param) { return std::string(param.param.name); });

} // namespace
