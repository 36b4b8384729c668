// bcm -x, -Q and -R: the regulatory table, calibration with the old-range
// rewrite, and the RSSI sweep.
#include "bcm/bcm_fixture.h"

#include "chips/bcm/bcm.h"
#include "os/little_endian.h"
#include "transport/hci_opcodes.h"

#include <cmath>
#include <numeric>
#include <zlib.h>

namespace {

// Bytes first, first+1, and so on, wrapping as uint8_t; counting(3, 7) is {7, 8, 9}, and
// counting(300) has 255 at index 254 and 0 at index 255.
std::vector<uint8_t> counting(size_t size, uint8_t first = 1)
{
    std::vector<uint8_t> out(size);
    std::iota(out.begin(), out.end(), first);
    return out;
}

// The parameters of every command the fixture's chip received with this opcode, in the order they
// were sent.
std::vector<std::vector<uint8_t>> params_of(uint16_t opcode)
{
    std::vector<std::vector<uint8_t>> out;
    for (const test_chip_packet &p : chip.commands())
        if (p.opcode() == opcode)
            out.push_back(p.params());
    return out;
}

// The table as the chunks carried it, and the counts they announced.
std::vector<uint8_t> joined_chunks(uint16_t opcode, size_t header, std::vector<int> *counts = nullptr)
{
    std::vector<uint8_t> out;
    for (const auto &p : params_of(opcode)) {
        // The count is the little-endian 16-bit value in the two bytes just before the payload, so
        // counts may be asked for only when header is at least 2; with header 2 it is p[0] | p[1]
        // << 8.
        if (counts != nullptr)
            counts->push_back(p[header - 2] | p[header - 1] << 8);
        out.insert(out.end(), p.begin() + static_cast<long>(header), p.end());
    }
    return out;
}

// One regulatory-table case; whole is compared only against zero, as "one whole-table command
// expected or none".
struct ptb_case {
    const char *name;
    const char *chip;
    std::string current_file;
    // Non-zero sizes become world.ptb filled by counting, so sent bytes can be matched against it.
    size_t ptb_size; // 0: no PTB file
    int result;
    size_t whole;  // bytes of one 0xFD98 command, or 0
    size_t chunks; // 0xFE0D commands
};

std::ostream &operator<<(std::ostream &os, const ptb_case &c) { return os << c.name; }

class RegulatoryTable : public BcmTest, public testing::WithParamInterface<ptb_case> {};

// Expects the table sent either once whole, unchanged, or in chunks whose payloads join to the
// table zero-padded to a multiple of 207 bytes.
TEST_P(RegulatoryTable, SizeAndFormFollowTheChipAndTheBoard)
{
    const ptb_case &c = GetParam();
    open_route(HCI_BINDING_UART);
    world.chip = c.chip;
    world.current_file = c.current_file;
    if (c.ptb_size != 0)
        world.ptb = counting(c.ptb_size);
    EXPECT_EQ(bcm({"-x"}).result, c.result);
    const auto whole = params_of(BCM_OP_WRITE_REGULATORY_TABLE);
    EXPECT_EQ(whole.size(), c.whole != 0 ? 1u : 0u);
    if (!whole.empty()) {
        EXPECT_EQ(whole[0], *world.ptb);
    }
    std::vector<int> counts;
    const auto joined = joined_chunks(BCM_OP_WRITE_REGULATORY_CHUNK, 2, &counts);
    EXPECT_EQ(counts.size(), c.chunks);
    if (c.chunks != 0) {
        std::vector<uint8_t> expected = *world.ptb;
        // For 378 bytes in 2 chunks that is 414 bytes, the last 36 of them zeros; for 520 in 3
        // chunks, 621.
        expected.resize(c.chunks * 207, 0);
        EXPECT_EQ(joined, expected);
        // Each chunk announces how many chunks follow it: 1 then 0 for two chunks, 2, 1, 0 for
        // three.
        for (size_t k = 0; k < counts.size(); ++k)
            EXPECT_EQ(counts[k], static_cast<int>(c.chunks - 1 - k));
    }
}

// The board words in current_file decide between chunks and a whole table on BCM4377B2, and
// "sorrelb" in lower case does not match. BCM4387C2 ends with 22 both with no file and with a
// 519-byte file, and BCM4350C5 sends nothing yet succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegulatoryTable,
    testing::Values(ptb_case{"b2_sorrel", "BCM4377B2", "BCM4377B2_SorrelB_x.bin", 378, 0, 0, 2},
                    ptb_case{"b2_brantle", "BCM4377B2", "Brantle", 378, 0, 0, 2},
                    ptb_case{"b2_plain", "BCM4377B2", "BCM4377B2_other.bin", 250, 0, 250, 0},
                    ptb_case{"b2_words_are_case_sensitive", "BCM4377B2", "sorrelb", 250, 0, 250, 0},
                    ptb_case{"b3", "BCM4377B3", "", 250, 0, 250, 0},
                    ptb_case{"4378_gavotte", "BCM4378B1", "x_Gavotte", 786, 0, 0, 4},
                    ptb_case{"4378_plain", "BCM4378B1", "", 520, 0, 0, 3},
                    ptb_case{"4387c0", "BCM4387C0", "", 260, 0, 0, 2},
                    ptb_case{"4387c0_no_file", "BCM4387C0", "", 0, 0, 0, 0},
                    ptb_case{"4387c2_no_file", "BCM4387C2", "", 0, 22, 0, 0},
                    ptb_case{"4387c2_other_size", "BCM4387C2", "", 519, 22, 0, 0},
                    ptb_case{"no_data_for_chip", "BCM4350C5", "", 210, 0, 0, 0}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(BcmTest, SorrelTableGoesInTwoChunksPaddedWithZeros)
{
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4377B2";
    world.current_file = "SorrelB";
    world.ptb = counting(378);
    EXPECT_EQ(bcm({"-x"}).result, 0);
    const auto chunks = params_of(BCM_OP_WRITE_REGULATORY_CHUNK);
    ASSERT_EQ(chunks.size(), 2u);
    // 209 is the 2-byte count plus the 207-byte payload.
    EXPECT_EQ(chunks[0].size(), 209u);
    EXPECT_EQ(chunks[0][0], 1);
    EXPECT_EQ(chunks[1][0], 0);
    // The second chunk carries 378 - 207 = 171 table bytes after its count, then 207 - 171 = 36
    // zero bytes.
    EXPECT_EQ(std::vector<uint8_t>(chunks[1].begin() + 2 + 171, chunks[1].end()), std::vector<uint8_t>(36, 0));
    EXPECT_TRUE(logged("Now sending ptb chunk 2 of 2, 171 bytes remaining"));
    EXPECT_TRUE(logged("Regulatory data loaded successfully"));
}

// Without a PTB file the product's embedded blob is sent whole; without either, the run ends with
// 22 before any command goes out.
TEST_F(BcmTest, EmbeddedBlobOfTheProduct)
{
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4355C0";
    world.regulatory = counting(210);
    EXPECT_EQ(bcm({"-x"}).result, 0);
    EXPECT_EQ(params_of(BCM_OP_WRITE_REGULATORY_TABLE), std::vector<std::vector<uint8_t>>{counting(210)});

    // A fresh test_chip clears the commands recorded so far, so received reflects only the second
    // run.
    chip = test_chip{};
    world.regulatory.reset();
    EXPECT_EQ(bcm({"-x"}).result, 22);
    EXPECT_TRUE(logged("Unable to get regulatory data"));
    EXPECT_TRUE(chip.received.empty());
}

TEST_F(BcmTest, RefusedChunkStillSendsTheRestAndFails)
{
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4378B1";
    world.ptb = counting(520);
    // The second chunk only.
    chip.faults = {{.kind = FAULT_STATUS, .opcode = BCM_OP_WRITE_REGULATORY_CHUNK, .value = 0x12, .pass = 1,
                    .remaining = 1}};
    // A single refused chunk makes the whole load end with 23, though all three chunks were still
    // sent.
    EXPECT_EQ(bcm({"-x"}).result, 23);
    EXPECT_EQ(params_of(BCM_OP_WRITE_REGULATORY_CHUNK).size(), 3u);
    EXPECT_TRUE(logged("Error in sending regulatory data in chunk 2"));
    // The regulatory chunks are numbered from 1 in the log, so the second chunk is "chunk 2".
    EXPECT_FALSE(logged("Error in sending regulatory data in chunk 1"));
    EXPECT_FALSE(logged("Error in sending regulatory data in chunk 3"));
    EXPECT_FALSE(logged("Regulatory data loaded successfully"));

    chip = test_chip{};
    chip.faults.push_back({FAULT_SILENT}); // no answer is no success either
    EXPECT_EQ(bcm({"-x"}).result, 23);
}

// Here the product's blob is used and sent as one whole-table command, whose refusal gives 23.
TEST_F(BcmTest, RefusedWholeTable)
{
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4357B1";
    world.regulatory = counting(100);
    chip.faults.push_back({FAULT_STATUS, BCM_OP_WRITE_REGULATORY_TABLE, 0x01});
    EXPECT_EQ(bcm({"-x"}).result, 23);
    EXPECT_TRUE(logged("Error in sending regulatory data"));
    ASSERT_EQ(params_of(BCM_OP_WRITE_REGULATORY_TABLE).size(), 1u);
    EXPECT_EQ(params_of(BCM_OP_WRITE_REGULATORY_TABLE)[0].size(), 210u); // the blob, zero-filled to the table's size
}

TEST_F(BcmTest, Release136KnowsFewerChips)
{
    use_release_136();
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4378B1";
    world.current_file = "Gavotte";
    world.ptb = counting(520);
    EXPECT_EQ(bcm({"-x"}).result, 0);
    // The Gavotte word has no effect in this release: 520 bytes go in the same 3 chunks as the
    // plain BCM4378B1 case.
    EXPECT_EQ(params_of(BCM_OP_WRITE_REGULATORY_CHUNK).size(), 3u);
    // These chips get a table in the current release's cases, but here they send nothing and still
    // return 0.
    for (const char *other : {"BCM4377B3", "BCM4387C0", "BCM4387C2"}) {
        chip = test_chip{};
        world.chip = other;
        EXPECT_EQ(bcm({"-x"}).result, 0) << other;
        EXPECT_TRUE(chip.received.empty()) << other;
    }
}

// An extended calibration set with a TX segment at S of length L.
struct quinta_set {
    // The segment covers bytes 40 to 679 of the 700-byte set, so its check value sits at bytes 676
    // to 679.
    static constexpr uint32_t S = 40, L = 640;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(700, 0);

    quinta_set()
    {
        // Offsets 24 and 28 hold the segment's start and length as little-endian 32-bit values.
        put32(24, S);
        put32(28, L);
        // The nine key bytes at S+11 pair with the nine value bytes at offset 4 of a row.
        for (size_t i = 0; i < 9; ++i)
            bytes[S + 11 + i] = 11; // a key the table lacks
        // Fifteen rows of 40 bytes start at S+46. Their first bytes run 20 to 34, and the rewrite
        // looks for a row whose first byte is 38.
        for (size_t k = 0; k < 15; ++k)
            bytes[S + 46 + 40 * k] = static_cast<uint8_t>(20 + k); // no row at 9.5 dBm yet
    }
    void put32(size_t at, uint32_t v) { le_put32(&bytes[at], v); }
    // Points into bytes, so it is valid only until bytes is resized.
    uint8_t *row(size_t k) { return &bytes[S + 46 + 40 * k]; }
};

class OldRangeRewrite : public BcmTest {
protected:
    // The rewrite needs both this chip and listed_device, as the not_a_listed_device case below
    // shows.
    void SetUp() override
    {
        BcmTest::SetUp();
        open_route(HCI_BINDING_UART);
        world.chip = "BCM4355C0";
        world.listed_device = true;
    }
    // The extended-calibration chunks carry a 3-byte header before their payload.
    std::vector<uint8_t> sent() { return joined_chunks(BCM_OP_WRITE_EXTENDED_CALIBRATION, 3); }
};

TEST_F(OldRangeRewrite, RecomputesTheRowAndBothCheckValues)
{
    quinta_set q;
    uint8_t *row = q.row(3);
    row[0] = 38;
    // value, key: table row, missing key, capped negatives, a large byte.
    const int values[9] = {40, 40, -5, -5, -120, 0, 0, 0, 0};
    const int keys[9] = {10, 11, 0, 11, 11, 11, 11, 11, 11};
    // Negative values are stored as bytes: -5 becomes 251 and -120 becomes 136.
    for (size_t i = 0; i < 9; ++i) {
        row[4 + i] = static_cast<uint8_t>(values[i]);
        q.bytes[q.S + 11 + i] = static_cast<uint8_t>(keys[i]);
    }
    q.row(5)[0] = 38; // only the first such row changes
    world.blobs["quinta"] = q.bytes;
    EXPECT_EQ(bcm({"-Q"}).result, 0);

    std::vector<uint8_t> got = sent();
    // Drops the zero padding the last chunk adds past the set's 700 bytes.
    got.resize(q.bytes.size());
    const uint8_t *new_row = &got[q.S + 46 + 40 * 3];
    // The found row's first byte goes from 38 to 54, and its second byte becomes 10.
    EXPECT_EQ(new_row[0], 54);
    EXPECT_EQ(new_row[1], 10);
    // Key 10 turns 40 into 39, missing key 11 leaves 40, 251 is capped to 150 whatever its key,
    // and 136 is below the cap and stays.
    const int expected[9] = {39, 40, 150, 150, 136, 0, 0, 0, 0};
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(new_row[4 + i], expected[i]) << i;
    EXPECT_EQ(got[q.S + 46 + 40 * 5], 38);

    const uint8_t *segment = &got[q.S];
    // The segment's check value is a CRC-32 over its first L - 4 = 636 bytes, stored little-endian
    // in its last four bytes.
    const uint32_t segment_crc = static_cast<uint32_t>(crc32(0, segment, q.L - 4));
    EXPECT_EQ(got[q.S + q.L - 4] | got[q.S + q.L - 3] << 8 | got[q.S + q.L - 2] << 16 |
                  static_cast<uint32_t>(got[q.S + q.L - 1]) << 24,
              segment_crc);
    // The header's check value at bytes 32 to 35 covers all 640 segment bytes, the new segment CRC
    // among them, so it must be computed after that CRC is written.
    const uint32_t header_crc = static_cast<uint32_t>(crc32(0, segment, q.L));
    EXPECT_EQ(got[32] | got[33] << 8 | got[34] << 16 | static_cast<uint32_t>(got[35]) << 24, header_crc);
    EXPECT_TRUE(logged("9.5dBm found : 38 at row : 3"));
    EXPECT_TRUE(logged("Capping pad value to 150 for Temp compensation"));
}

TEST_F(OldRangeRewrite, LeavesTheSetAsItWasWhenItDoesNotApply)
{
    // announced tells whether "old power range detected" must appear in this case's log.
    struct unchanged_case {
        const char *name;
        void (*arrange)(quinta_set &);
        const char *log_text;
        bool announced; // the rewrite was begun: "old power range detected"
    };
    // A start of 61 puts the segment's end at 61 + 640 = 701, past the 700 bytes. The 37-byte set
    // ends just before byte 37, which the new_power_range case sets to 1.
    const unchanged_case cases[] = {
        {"no_row_at_9_5_dbm", [](quinta_set &) {}, "Error in SW calibration : 20", true},
        {"new_power_range", [](quinta_set &q) { q.bytes[37] = 1, q.row(0)[0] = 38; }, nullptr, false},
        {"not_a_listed_device", [](quinta_set &q) { world.listed_device = false, q.row(0)[0] = 38; }, nullptr, false},
        // Bounds are checked before the rewrite is announced.
        {"segment_too_short", [](quinta_set &q) { q.put32(28, 622), q.row(0)[0] = 38; }, "sent unchanged", false},
        {"segment_past_the_end", [](quinta_set &q) { q.put32(24, 61), q.row(0)[0] = 38; }, "sent unchanged", false},
        {"set_too_short", [](quinta_set &q) { q.bytes.resize(37); }, "sent unchanged", false},
    };
    for (const unchanged_case &c : cases) {
        chip = test_chip{};
        // Reset for each case, since not_a_listed_device clears it.
        world.listed_device = true;
        quinta_set q;
        c.arrange(q);
        world.blobs["quinta"] = q.bytes;
        // Only the log records written by this case's run are searched.
        const size_t earlier = log().size();
        EXPECT_EQ(bcm({"-Q"}).result, 0) << c.name;
        std::vector<uint8_t> got = sent();
        got.resize(q.bytes.size());
        EXPECT_EQ(got, q.bytes) << c.name;
        const std::string records = log().substr(earlier);
        if (c.log_text != nullptr) {
            EXPECT_NE(records.find(c.log_text), std::string::npos) << c.name;
        }
        EXPECT_EQ(records.find("Msf file with old power range detected") != std::string::npos, c.announced) << c.name;
    }
}

TEST_F(BcmTest, ExtendedSetGoesInChunksOf230)
{
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4387C0";
    world.blobs["quinta"] = counting(460);
    world.blobs["tx"] = counting(20);
    world.blobs["rx"] = counting(206);
    EXPECT_EQ(bcm({"-Q"}).result, 0);
    const auto chunks = params_of(BCM_OP_WRITE_EXTENDED_CALIBRATION);
    ASSERT_EQ(chunks.size(), 2u);
    // The first header byte is 3 in both chunks; the next two are the little-endian number of
    // chunks still to follow, 1 then 0.
    EXPECT_EQ(std::vector<uint8_t>(chunks[0].begin(), chunks[0].begin() + 3), octets_from_ints({3, 1, 0}));
    EXPECT_EQ(std::vector<uint8_t>(chunks[1].begin(), chunks[1].begin() + 3), octets_from_ints({3, 0, 0}));
    EXPECT_EQ(joined_chunks(BCM_OP_WRITE_EXTENDED_CALIBRATION, 3), counting(460));
    // When the extended set is present, the tx and rx blobs are ignored.
    EXPECT_EQ(chip.opcodes().size(), 2u); // TX and RX are not sent
    EXPECT_TRUE(logged("Cal data to be loaded (460 bytes):"));
}

TEST_F(BcmTest, BeamformingChipsTakeTheirOwnSet)
{
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4387C2";
    world.blobs["quinta"] = counting(10);
    world.blobs["quinta_bf"] = counting(231, 7);
    EXPECT_EQ(bcm({"-Q"}).result, 0);
    std::vector<uint8_t> expected = counting(231, 7);
    // The 231-byte beamforming set is zero-padded to two chunks of 230, and the plain 10-byte set
    // is not used.
    expected.resize(460, 0);
    EXPECT_EQ(joined_chunks(BCM_OP_WRITE_EXTENDED_CALIBRATION, 3), expected);
    EXPECT_TRUE(logged("Cal data for beamforming to be loaded (231 bytes):"));
}

TEST_F(BcmTest, CrcComplaintIsLoggedAndTheNextChunkSent)
{
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4377B3";
    world.blobs["quinta"] = counting(600);
    // Answering every chunk with 5 makes each one log the CRC complaint, yet the result stays 0.
    chip.returns[BCM_OP_WRITE_EXTENDED_CALIBRATION] = octets_from_ints({5});
    EXPECT_EQ(bcm({"-Q"}).result, 0);
    // 600 bytes need three chunks of 230.
    EXPECT_EQ(params_of(BCM_OP_WRITE_EXTENDED_CALIBRATION).size(), 3u);
    EXPECT_TRUE(logged("CRC error in Cal data Wrong MSF version"));
}

// A chunk that got no answer or was refused is named once its set has gone;
// the rest still goes, nothing is said on the good path, and -Q gives 0.
TEST_F(BcmTest, FailedCalibrationChunksAreNamedForEachSet)
{
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4377B3";
    // 1000 bytes need five chunks of 230, and the refused passes 1 and 3 are the second and fourth
    // chunks.
    world.blobs["quinta"] = counting(1000); // five chunks
    chip.faults.push_back({FAULT_STATUS, BCM_OP_WRITE_EXTENDED_CALIBRATION, 0x12, 1, 1});
    chip.faults.push_back({FAULT_SILENT, BCM_OP_WRITE_EXTENDED_CALIBRATION, 0, 3, 1});
    outcome o = bcm({"-Q"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(params_of(BCM_OP_WRITE_EXTENDED_CALIBRATION).size(), 5u);
    const std::string extended = "Extended calibration: chunks 1, 3 failed; the calibration may be incomplete";
    // Calibration chunks are named from 0, unlike the regulatory ones; RX's only piece, at pass 0,
    // is named "chunk 0" below.
    EXPECT_EQ(o.err, extended + "\n");
    EXPECT_TRUE(logged("error com.orvex.bluetooth Strelkit " + extended));

    chip = test_chip{};
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4350C5";
    world.blobs["tx"] = counting(320);
    world.blobs["rx"] = counting(206);
    // TX's 320 bytes go in 16 pieces of 20, and the fifth of them is refused.
    chip.faults.push_back({FAULT_STATUS, BCM_OP_WRITE_TX_CALIBRATION, 0x12, 4, 1});
    chip.faults.push_back({FAULT_SHORT, BCM_OP_WRITE_RX_CALIBRATION, 0, 0, 1});
    o = bcm({"-Q"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(params_of(BCM_OP_WRITE_TX_CALIBRATION).size(), 16u);
    EXPECT_EQ(o.err, "TX calibration: chunk 4 failed; the calibration may be incomplete\n"
                     "RX calibration: chunk 0 failed; the calibration may be incomplete\n");

    // world keeps BCM4350C5 with its tx and rx blobs, so the clean run sends 16 TX pieces and 1 RX
    // command: 17.
    chip = test_chip{};
    open_route(HCI_BINDING_UART);
    o = bcm({"-Q"});
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(chip.opcodes().size(), 17u);
}

TEST_F(BcmTest, TxAndRxSetsInPieces)
{
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4350C5";
    world.blobs["tx"] = counting(320);
    world.blobs["rx"] = counting(206, 9);
    EXPECT_EQ(bcm({"-Q"}).result, 0);
    const auto tx = params_of(BCM_OP_WRITE_TX_CALIBRATION);
    ASSERT_EQ(tx.size(), 16u);
    for (const auto &piece : tx)
        EXPECT_EQ(piece.size(), 20u);
    // Header 0: TX pieces carry only data, so joined they equal the blob.
    EXPECT_EQ(joined_chunks(BCM_OP_WRITE_TX_CALIBRATION, 0), counting(320));
    EXPECT_EQ(params_of(BCM_OP_WRITE_RX_CALIBRATION), std::vector<std::vector<uint8_t>>{counting(206, 9)});
    // RX goes as one command, after every TX piece.
    EXPECT_EQ(chip.opcodes().back(), BCM_OP_WRITE_RX_CALIBRATION);
    EXPECT_TRUE(logged("Chipset does not support quinta cal"));
}

TEST_F(BcmTest, MissingExtendedSetFallsBackToTxAndRx)
{
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4355C0";
    world.blobs["tx"] = counting(20);
    world.blobs["rx"] = counting(206);
    EXPECT_EQ(bcm({"-Q"}).result, 0);
    EXPECT_TRUE(logged("No cal data, error: 6"));
    EXPECT_TRUE(logged("No quinta cal data. Load extended calibration for Corvo"));
    EXPECT_EQ(chip.opcodes(), (std::vector<uint16_t>{BCM_OP_WRITE_TX_CALIBRATION, BCM_OP_WRITE_RX_CALIBRATION}));
}

// A bad TX or RX stops both from being sent while -Q still returns 0. TX here must be 20 bytes and
// RX 206. An extended TX gives its piece count in bytes 8 to 11, and 1360 bytes match 32 pieces,
// not 31.
TEST_F(BcmTest, MalformedTxOrRxSendsNeither)
{
    struct bad_case {
        const char *chip;
        size_t tx;
        bool tx_ext;
        uint32_t pieces;
        size_t rx;
        const char *log_text;
    };
    const bad_case cases[] = {
        {"BCM4350C5", 21, false, 0, 206, "Invalid TX calibration data size."},
        {"BCM4350C5", 20, false, 0, 205, "Invalid RX calibration data size."},
        {"BCM4350C5", 0, false, 0, 206, "No cal data found, move along: 6"},
        {"BCM4350C5", 20, false, 0, 0, "No cal data found, move along: 6"},
        {"BCM4355B3", 1360, true, 31, 206, "Invalid calibration data size for 4355B3 : 0x1f"},
        {"BCM4355B3", 320, true, 32, 206, "Invalid TX calibration data size."},
    };
    for (const bad_case &c : cases) {
        chip = test_chip{};
        world.blobs.clear();
        world.chip = c.chip;
        if (c.tx != 0) {
            std::vector<uint8_t> tx = counting(c.tx);
            // Writes pieces little-endian into bytes 8 to 11; only the extended TX cases read it.
            for (int i = 0; i < 4; ++i)
                tx[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(c.pieces >> (8 * i));
            world.blobs[c.tx_ext ? "tx_ext" : "tx"] = tx;
        }
        if (c.rx != 0)
            world.blobs["rx"] = counting(c.rx);
        open_route(HCI_BINDING_UART);
        EXPECT_EQ(bcm({"-Q"}).result, 0);
        EXPECT_TRUE(chip.received.empty()) << c.log_text;
        EXPECT_TRUE(logged(c.log_text)) << c.log_text;
    }
}

TEST_F(BcmTest, ExtendedTxOf4355B3GoesIn32PiecesOf42)
{
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4355B3";
    std::vector<uint8_t> tx = counting(1360);
    // 32 pieces of 42 bytes from offset 12 end at 12 + 1344 = 1356, so the last 4 of the 1360
    // bytes are not sent.
    tx[8] = 32, tx[9] = 0, tx[10] = 0, tx[11] = 0;
    world.blobs["tx_ext"] = tx;
    world.blobs["rx"] = counting(206);
    EXPECT_EQ(bcm({"-Q"}).result, 0);
    const auto pieces = params_of(BCM_OP_WRITE_TX_CALIBRATION);
    ASSERT_EQ(pieces.size(), 32u);
    EXPECT_EQ(pieces[0], std::vector<uint8_t>(tx.begin() + 12, tx.begin() + 54));
    // Piece k covers tx[12 + 42k, 54 + 42k); for k = 31 that starts at 1314.
    EXPECT_EQ(pieces[31], std::vector<uint8_t>(tx.begin() + 1314, tx.begin() + 1356));
    EXPECT_EQ(params_of(BCM_OP_WRITE_RX_CALIBRATION).size(), 1u);
}

// world carries over between the runs, so the 4355C0 run still has no other blobs; in this release
// the extended set is neither loaded nor reported missing.
TEST_F(BcmTest, Release136CalibrationTexts)
{
    use_release_136();
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4387C2"; // no extended set in that release
    EXPECT_EQ(bcm({"-Q"}).result, 0);
    EXPECT_TRUE(logged("Chipset does not support quinta cal"));
    EXPECT_TRUE(logged("No cal data here, move along: 6"));
    world.chip = "BCM4378B1";
    EXPECT_EQ(bcm({"-Q"}).result, 0);
    EXPECT_TRUE(logged("No cal data for beamforming on 4378B1, error: 6"));
    world.chip = "BCM4355C0";
    world.blobs["quinta"] = counting(10);
    EXPECT_EQ(bcm({"-Q"}).result, 0);
    EXPECT_FALSE(logged("Cal data to be loaded"));
    EXPECT_FALSE(logged("No cal data, error"));
}

struct sweep_case {
    const char *name;
    std::string text;
    std::vector<uint8_t> sent; // the sweep command's parameters, or empty when nothing is sent
    // Three leading bytes precede these in the chip's return. Each byte prints as a signed dBm, so
    // 0xC0 is -64, 0xC1 is -63 and 0xFF is -1.
    std::vector<uint8_t> values;
    int result;
    std::string out;
    std::string err_tail;
};

std::ostream &operator<<(std::ostream &os, const sweep_case &c) { return os << c.name; }

class RssiSweep : public BcmTest, public testing::WithParamInterface<sweep_case> {};

TEST_P(RssiSweep, PrintsOneLinePerReceivedFrequency)
{
    const sweep_case &c = GetParam();
    open_route(HCI_BINDING_UART);
    // The leading bytes are zeros; only the per-frequency values change between cases.
    std::vector<uint8_t> ret{0, 0, 0};
    ret.insert(ret.end(), c.values.begin(), c.values.end());
    chip.returns[BCM_OP_RSSI_SWEEP] = ret;
    outcome o = bcm({"-R", c.text});
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.out, c.out);
    if (c.sent.empty()) {
        EXPECT_TRUE(chip.received.empty());
    } else {
        EXPECT_EQ(params_of(BCM_OP_RSSI_SWEEP), std::vector<std::vector<uint8_t>>{c.sent});
    }
    // Only the tail of err is compared, so earlier diagnostic output does not matter.
    ASSERT_GE(o.err.size(), c.err_tail.size());
    EXPECT_EQ(o.err.substr(o.err.size() - c.err_tail.size()), c.err_tail);
}

// In "range", iterations 10 go in byte 1, 2402 and 2404 little-endian in bytes 5 to 8, and gain
// 259 as its low byte 3, while "Gain: 259" is printed. One argument with commas but no spaces is
// read as just its first number, and a stop below the start sends the command but prints no
// frequency.
INSTANTIATE_TEST_SUITE_P(
    Cases, RssiSweep,
    testing::Values(
        sweep_case{"one_piece", "100", octets_from_ints({1, 100, 0, 0, 0, 0, 0, 0, 0, 0}), {0xC0}, 0, "",
                   "Gain: 0\n0 MHz: -64 dBm \n\n"},
        sweep_case{"word_with_commas", "100,2402,2480,0", octets_from_ints({1, 100, 0, 0, 0, 0, 0, 0, 0, 0}), {0xC0},
                   0, "", "0 MHz: -64 dBm \n\n"},
        sweep_case{"range", "10, 2402, 2404, 259", octets_from_ints({1, 10, 0, 0, 0, 0x62, 0x09, 0x64, 0x09, 3}),
                   {0xC0, 0xC1, 0xFF}, 0, "",
                   "Stop Frequency: 2404 MHz \nGain: 259\n2402 MHz: -64 dBm \n2403 MHz: -63 dBm \n2404 MHz: -1 dBm \n\n"},
        sweep_case{"fewer_bytes_than_frequencies", "1, 2402, 2480, 0",
                   octets_from_ints({1, 1, 0, 0, 0, 0x62, 0x09, 0xB0, 0x09, 0}), {0xC0, 0xC1}, 0, "",
                   "Gain: 0\n2402 MHz: -64 dBm \n2403 MHz: -63 dBm \n\n"},
        sweep_case{"stop_below_start", "1, 5, 4, 0", octets_from_ints({1, 1, 0, 0, 0, 5, 0, 4, 0, 0}), {0xC0}, 0, "",
                   "Gain: 0\n\n"},
        sweep_case{"five_pieces", "1, 2, 3, 4, 5", {}, {}, -1,
                   "RSSI Sweep requires 4 arguments -- iterations, F_start F_stop Gain\n", ""},
        sweep_case{"too_large", "70000", {}, {}, -1, "Parameter out of range\n", ""},
        sweep_case{"negative", "1, -1", {}, {}, -1, "Parameter out of range\n", ""}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(BcmTest, RefusedSweepPrintsItsStatus)
{
    open_route(HCI_BINDING_UART);
    chip.faults.push_back({FAULT_STATUS, BCM_OP_RSSI_SWEEP, 0x0C});
    outcome o = bcm({"-R", "1, 2402, 2402, 0"});
    EXPECT_EQ(o.result, -1);
    // The status is printed as two uppercase hex digits, with no newline.
    EXPECT_EQ(o.out, "RSSI Sweep failed! Error code 0C");
    EXPECT_TRUE(logged("RSSI Sweep failed! Error code 0C"));
}

} // namespace
