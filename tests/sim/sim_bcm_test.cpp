// The Broadcom chip's rows, driven with H4 packets as the tool sends them:
// in-process through a port that keeps what the chip says, and over the
// simulated UART where speeds matter.
#include "capture_port.h"
#include "controller.h"
#include "fault.h"
#include "h4_codec.h"
#include "hcd_image.h"
#include "sim_host.h"
#include "transcript.h"

#include "child_process.h"
#include "temp_folder.h"
#include "test_files.h"
#include "test_packets.h"
#include "transport/hci_opcodes.h"

#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace {

using bytes = std::vector<uint8_t>;

// The default fixture's chip. Its name and address bytes come back in later checks: the patched
// local name, and the Read BD_ADDR answer after the address is written. Its 0x0100 and 0x6103
// values are compared against Read Local Version fields.
sim_chip_identity bcm4355c0()
{
    return {SIM_CHIP_BCM, 8, 0x0100, 8, 15, 0x6103, "BCM4355C0 37.4 MHz Murata", {0x01, 0x55, 0xc3, 0x17, 0xa5, 0x02}};
}

// Builds the whole H4 Command Complete the chip should send: indicator 0x04, event code 0x0E, then
// a length of 3 plus the return parameters. Those 3 are the packet count 0x01 and the opcode, low
// byte first. For opcode 0x1234 with status 0 this gives 04 0E 04 01 34 12 00.
bytes complete(uint16_t opcode, bytes return_params)
{
    bytes e{0x04, 0x0E, static_cast<uint8_t>(3 + return_params.size()), 0x01, static_cast<uint8_t>(opcode),
            static_cast<uint8_t>(opcode >> 8)};
    e.insert(e.end(), return_params.begin(), return_params.end());
    return e;
}

// A Broadcom chip on the bench: no transport, every answer kept.
class BcmChip : public testing::Test {
protected:
    // Adds the Broadcom family's commands and attaches the capture port before any test sends.
    // Every answer therefore lands in port.packets, and every speed change in port.speeds.
    explicit BcmChip(sim_chip_identity id = bcm4355c0()) : identity(id), chip(identity, loop, transcript, faults)
    {
        sim_controller_add_family(chip, SIM_CHIP_BCM);
        chip.attach(&port);
    }

    // Sends one command; returns the one answer it gave (or an empty packet).
    bytes send(uint16_t opcode, const bytes &params)
    {
        // Clearing first means the count covers only this command. A silent chip, or one that sent
        // two packets, gives an empty vector, which never equals a complete() answer.
        port.packets.clear();
        chip.receive(sim_h4_command(opcode, params));
        return port.packets.size() == 1 ? port.packets[0] : bytes{};
    }
    uint8_t status_of(uint16_t opcode, const bytes &params)
    {
        const bytes answer = send(opcode, params);
        // In a Command Complete, index 6 is the status: it follows the indicator, event code,
        // length, packet count and two opcode bytes. An answer shorter than 7 bytes, including no
        // answer at all, gives 0xEE.
        return answer.size() >= 7 ? answer[6] : 0xEE;
    }

    // Runs the stream's records as the tool does: download mode, then each
    // record confirmed before the next. Returns the records sent.
    std::vector<sim_bcm_record> download(const bytes &image)
    {
        // Download mode is entered first. The minidriver command takes no parameters, and its
        // answer must be plain success.
        EXPECT_EQ(send(BCM_OP_DOWNLOAD_MINIDRIVER, {}), complete(BCM_OP_DOWNLOAD_MINIDRIVER, {0x00}));
        const auto records = sim_hcd_split(image);
        EXPECT_TRUE(records.has_value());
        // Each record is sent only after the previous record's success answer has been checked, so
        // records never overlap in flight.
        for (const auto &r : *records)
            EXPECT_EQ(send(r.opcode, r.params), complete(r.opcode, {0x00}));
        return *records;
    }
    bool finish_restart()
    {
        // Steps the event loop in 1 ms waits until the restart completes. It gives up after 2000
        // steps and returns false if the chip is still restarting.
        for (int i = 0; i < 2000 && chip.restarting(); ++i)
            loop.run_once(std::chrono::milliseconds(1), nullptr);
        return !chip.restarting();
    }
    bool noted(const std::string &text) const
    {
        // Any transcript line containing text as a substring counts as a match.
        for (const auto &line : transcript.lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    sim_chip_identity identity;
    sim_event_loop loop;
    sim_transcript transcript;
    sim_faults faults;
    capture_port port;
    // chip's constructor takes identity, loop, transcript and faults, so chip must stay declared
    // after them to be built last.
    sim_controller chip;
};

// ---- statuses as the chip gives them ---------------------------------------

struct status_case {
    // The row's name becomes the test instance's name through the lambda in
    // INSTANTIATE_TEST_SUITE_P.
    const char *name;
    uint16_t opcode;
    bytes params;
    // The byte at index 6 of the chip's answer, as read by status_of.
    uint8_t status;
};

bytes filled(size_t n, uint8_t first = 0)
{
    // n zero bytes with the first set to first. When n is 0 the vector stays empty and nothing is
    // written.
    bytes b(n, 0);
    if (n != 0)
        b[0] = first;
    return b;
}

// Most rows check one length or range rule from both sides: six address bytes against three,
// twelve sleep fields against eleven, three GPIO bytes against four, ten sweep bytes against nine.
// Refused parameters answer 0x12, commands out of place answer 0x0C, and unknown opcodes answer
// 0x01. A Write RAM outside a download is still accepted, while a Launch RAM there is not.
const status_case status_cases[] = {
    {"AddressOfSixBytes", BCM_OP_WRITE_BD_ADDR, {0x55, 0x44, 0x33, 0x22, 0x11, 0x00}, 0x00},
    {"AddressTooShort", BCM_OP_WRITE_BD_ADDR, {0x55, 0x44, 0x33}, 0x12},
    {"SpeedZero", BCM_OP_UPDATE_UART_BAUD_RATE, {0, 0, 0, 0, 0, 0}, 0x12},
    {"SpeedAboveTheChipsRange", BCM_OP_UPDATE_UART_BAUD_RATE, join({{0, 0}, le32(4000001)}), 0x12},
    {"SpeedByEncodedRate", BCM_OP_UPDATE_UART_BAUD_RATE, join({{1, 0}, le32(115200)}), 0x12},
    {"SleepModeOfTwelveFields", BCM_OP_SET_SLEEP_MODE, filled(12, 1), 0x00},
    {"SleepModeOfElevenFields", BCM_OP_SET_SLEEP_MODE, filled(11, 1), 0x12},
    {"ScoOverPcm", BCM_OP_WRITE_SCO_PCM_INT_PARAM, {0, 0, 1, 0, 0}, 0x00},
    {"ScoToAnUnknownPath", BCM_OP_WRITE_SCO_PCM_INT_PARAM, {4, 0, 1, 0, 0}, 0x12},
    {"PcmConfig", BCM_OP_WRITE_PCM_CONFIG, {1, 9, 9, 8, 9}, 0x00},
    {"GpioOfThreeBytes", BCM_OP_SET_GPIO, {3, 9, 0}, 0x00},
    {"GpioTooLong", BCM_OP_SET_GPIO, {3, 9, 0, 0}, 0x12},
    {"PinsInactive", BCM_OP_AUDIO_PINS_INACTIVE, {0, 0, 0, 0, 0}, 0x00},
    {"MinidriverWithParameters", BCM_OP_DOWNLOAD_MINIDRIVER, {0}, 0x12},
    {"WriteRamWithoutAddress", BCM_OP_WRITE_RAM, {0, 0, 0x21}, 0x12},
    {"WriteRamOutsideADownload", BCM_OP_WRITE_RAM, {0, 0, 0x20, 0, 1, 2, 3}, 0x00},
    {"LaunchOutsideADownload", BCM_OP_LAUNCH_RAM, {0xFF, 0xFF, 0xFF, 0xFF}, 0x0C},
    {"SweepOnTheRom", BCM_OP_RSSI_SWEEP, {1, 100, 0, 0, 0, 0x62, 0x09, 0x63, 0x09, 0}, 0x0C},
    {"SweepOfNineBytes", BCM_OP_RSSI_SWEEP, {1, 100, 0, 0, 0, 0x62, 0x09, 0x63, 0x09}, 0x12},
    {"RegulatoryTableEmpty", BCM_OP_WRITE_REGULATORY_TABLE, {}, 0x12},
    {"RegulatoryChunkTooShort", BCM_OP_WRITE_REGULATORY_CHUNK, filled(208), 0x12},
    {"TxPieceOfNineteen", BCM_OP_WRITE_TX_CALIBRATION, filled(19), 0x12},
    {"RxSetOfTwoHundredFive", BCM_OP_WRITE_RX_CALIBRATION, filled(205), 0x12},
    {"ExtendedChunkOfAnotherKind", BCM_OP_WRITE_EXTENDED_CALIBRATION, filled(233, 2), 0x12},
    {"UnknownVendorCommand", 0xFC7A, {}, 0x01},
};

// gtest prints a failing row by its name instead of dumping its bytes.
void PrintTo(const status_case &c, std::ostream *os)
{
    *os << c.name;
}

// Each row gets a freshly built chip, so no state carries over from earlier rows.
class BcmStatus : public BcmChip, public testing::WithParamInterface<status_case> {};

TEST_P(BcmStatus, TheChipAnswersWithItsStatus)
{
    EXPECT_EQ(status_of(GetParam().opcode, GetParam().params), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Rows, BcmStatus, testing::ValuesIn(status_cases),
                         [](const testing::TestParamInfo<status_case> &row) { return std::string(row.param.name); });

// ---- download ---------------------------------------------------------------

TEST_F(BcmChip, ADownloadFillsPatchRamAndTheLaunchRestartsWithThePatchsIdentity)
{
    // This image is expected to split into 13 records carrying 3000 data bytes.
    const bytes image = sim_hcd_make_image(3000, 7);
    const auto records = download(image);
    ASSERT_EQ(records.size(), 13u); // 12 Write RAM, 1 Launch RAM

    // Launch RAM was answered at the old speed, then the chip moved to 115200 and restarts.
    ASSERT_FALSE(port.speeds.empty());
    // The last speed change is the chip's own move to 115200, tagged restart. It follows the
    // Launch RAM answer that download has already checked.
    EXPECT_EQ(port.speeds.back(), (std::pair<uint32_t, std::string>{115200, "restart"}));
    EXPECT_TRUE(chip.restarting());
    // While restarting the chip answers nothing, so send returns an empty vector.
    EXPECT_EQ(send(HCI_OP_READ_LOCAL_VERSION, {}), bytes{}) << "a restarting chip is silent";
    ASSERT_TRUE(finish_restart());

    const sim_bcm_state &s = chip.state().bcm;
    EXPECT_TRUE(s.patched);
    // The launch address kept from the Launch RAM record.
    EXPECT_EQ(s.launch_address, 0xFFFFFFFFu);
    ASSERT_EQ(s.records.size(), records.size());
    // Every record is kept in order, with opcode and parameters alike.
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(s.records[i].opcode, records[i].opcode) << i;
        EXPECT_EQ(s.records[i].params, records[i].params) << i;
    }
    // The digest is the CRC-32 of the image as the catalogue holds it.
    EXPECT_EQ(s.patch_crc, static_cast<uint32_t>(crc32(0, image.data(), static_cast<uInt>(image.size()))));
    // record_bytes counts only the data bytes written to RAM, not the record headers or the Launch
    // RAM record.
    EXPECT_EQ(s.record_bytes, 3000u);
    // Bytes by address: the first record's data is at its address.
    EXPECT_EQ(s.ram.read(0x00210000, 4), (bytes(image.begin() + 7, image.begin() + 11)));
    EXPECT_EQ(s.ram.bytes(), 3000u);
    // One segment: the 12 writes were contiguous.
    EXPECT_EQ(s.ram.segments(), 1u);

    const bytes version = send(HCI_OP_READ_LOCAL_VERSION, {});
    // A 15-byte Read Local Version event. Bytes 8 and 9 hold the HCI revision, low byte first;
    // bytes 13 and 14 hold the subversion.
    ASSERT_EQ(version.size(), 15u);
    const uint16_t revision = static_cast<uint16_t>(version[8] | (version[9] << 8));
    // The revision is derived from the patch's CRC, so it moves away from the ROM's 0x0100.
    EXPECT_EQ(revision, sim_bcm_patched_revision(s.patch_crc));
    EXPECT_NE(revision, 0x0100);
    EXPECT_EQ(version[13] | (version[14] << 8), 0x6103) << "the chip is still the same part";
    EXPECT_EQ(chip.state().local_name, sim_bcm_patched_name("BCM4355C0 37.4 MHz Murata", s.patch_crc));
    EXPECT_TRUE(noted("BCM running the patch"));

    // Another patch, another identity.
    EXPECT_NE(sim_bcm_patched_revision(sim_bcm_crc(sim_hcd_make_image(3000, 8))), revision);
}

TEST_F(BcmChip, ACommandReadAfterTheRestartTimeMeetsThePatchEvenBeforeTheLoopRanItsTimer)
{
    // Download returns with the restart timer still pending in the loop.
    download(sim_hcd_make_image(600, 3));
    ASSERT_TRUE(chip.restarting());
    // A slow simulator thread wakes late, with the restart's time up and the
    // host's next command waiting: the command must not be lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // The loop has not run, so the command itself must find the restart time past, finish the
    // restart and be answered.
    const bytes version = send(HCI_OP_READ_LOCAL_VERSION, {});
    ASSERT_EQ(version.size(), 15u) << "the command was dropped";
    EXPECT_FALSE(chip.restarting());
    EXPECT_EQ(version[8] | (version[9] << 8), sim_bcm_patched_revision(chip.state().bcm.patch_crc));
    // The timer the loop still had finds nothing left to do.
    loop.run_once(std::chrono::milliseconds(0), nullptr);
    EXPECT_TRUE(chip.state().bcm.patched);
}

TEST_F(BcmChip, RecordsInEitherFormAndAnEmptyRecordLandTheSame)
{
    // H4-form records as an HCD file may carry them, and a Write RAM of no data.
    const bytes stream = {0x01, 0x4C, 0xFC, 0x06, 0x00, 0x00, 0x20, 0x00, 0xAA, 0xBB,
                          0x4C, 0xFC, 0x04, 0x02, 0x00, 0x20, 0x00,
                          0x4C, 0xFC, 0x05, 0x02, 0x00, 0x20, 0x00, 0xCC,
                          0x4E, 0xFC, 0x04, 0xFF, 0xFF, 0xFF, 0xFF};
    // Download stops at the Launch RAM answer; finish_restart then lets the patch take effect.
    download(stream);
    ASSERT_TRUE(finish_restart());
    // The three data bytes land contiguously from 0x00200000, whichever form their records came
    // in.
    EXPECT_EQ(chip.state().bcm.ram.read(0x00200000, 3), (bytes{0xAA, 0xBB, 0xCC}));
    // The empty Write RAM is still kept as a record, though it adds nothing to record_bytes, which
    // stays 3.
    EXPECT_EQ(chip.state().bcm.records.size(), 4u);
    EXPECT_EQ(chip.state().bcm.record_bytes, 3u);
}

TEST_F(BcmChip, OverlappingWritesKeepTheLatestBytes)
{
    // A standalone sim_patch_ram; the fixture's chip plays no part in this test.
    sim_patch_ram ram;
    ram.write(100, bytes{1, 2, 3, 4});
    ram.write(110, bytes{9});
    // The write at 102 covers 102 to 109. It overwrites bytes 102 and 103 and touches the byte at
    // 110, so all three writes merge into one segment from 100 to 110.
    ram.write(102, bytes{7, 7, 7, 7, 7, 7, 7, 7});
    EXPECT_EQ(ram.segments(), 1u);
    EXPECT_EQ(ram.read(100, 11), (bytes{1, 2, 7, 7, 7, 7, 7, 7, 7, 7, 9}));
    // A read starting one byte before the written data returns nullopt, not a partial result.
    EXPECT_EQ(ram.read(99, 2), std::nullopt);
    // 0xFFFFFFFE plus 2 ends exactly at the top of the 32-bit address space, and the write is
    // accepted.
    ram.write(0xFFFFFFFE, bytes{5, 6});
    EXPECT_EQ(ram.read(0xFFFFFFFE, 2), (bytes{5, 6}));
}

TEST_F(BcmChip, PowerLosesThePatchAndAnHciResetKeepsIt)
{
    download(sim_hcd_make_image(500, 1));
    ASSERT_TRUE(finish_restart());
    // Settings made after the patch, to see which of them survive the reset below.
    EXPECT_EQ(status_of(BCM_OP_WRITE_BD_ADDR, {0x66, 0x55, 0x44, 0x33, 0x22, 0x11}), 0x00);
    EXPECT_EQ(status_of(BCM_OP_SET_SLEEP_MODE, filled(12, 1)), 0x00);
    // Write Local Name always carries 248 bytes: here 'h' followed by zeros.
    bytes name(248, 0);
    name[0] = 'h';
    EXPECT_EQ(status_of(HCI_OP_WRITE_LOCAL_NAME, name), 0x00);

    // The HCI Reset keeps the patch, address and sleep mode, while the name is checked against
    // default_name.
    EXPECT_EQ(status_of(HCI_OP_RESET, {}), 0x00);
    EXPECT_TRUE(chip.state().bcm.patched);
    EXPECT_EQ(chip.state().bd_addr, (std::array<uint8_t, 6>{0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_TRUE(chip.state().bcm.sleep_mode.has_value());
    EXPECT_EQ(chip.state().local_name, chip.state().default_name) << "the name goes back to the firmware's";

    // Off and on again: the patch and patch RAM are gone, and the revision is the identity's ROM
    // value again.
    chip.set_power(false);
    chip.set_power(true);
    EXPECT_FALSE(chip.state().bcm.patched);
    EXPECT_TRUE(chip.state().bcm.ram.bytes() == 0);
    EXPECT_EQ(chip.state().hci_revision, 0x0100);
}

TEST_F(BcmChip, ARestartedDownloadStartsItsRecordsAfresh)
{
    EXPECT_EQ(send(BCM_OP_DOWNLOAD_MINIDRIVER, {}), complete(BCM_OP_DOWNLOAD_MINIDRIVER, {0x00}));
    EXPECT_EQ(status_of(BCM_OP_WRITE_RAM, {0, 0, 0x21, 0, 1, 2}), 0x00);
    EXPECT_EQ(status_of(HCI_OP_RESET, {}), 0x00); // leaves download mode
    // With download mode left, Launch RAM is refused with 0x0C, as it is outside any download.
    EXPECT_EQ(status_of(BCM_OP_LAUNCH_RAM, {0xFF, 0xFF, 0xFF, 0xFF}), 0x0C);
    const bytes image = sim_hcd_make_image(600, 2);
    download(image);
    // The CRC covers only the second image, so the Write RAM sent before the reset was dropped,
    // not added to it.
    EXPECT_EQ(chip.state().bcm.patch_crc, sim_bcm_crc(image));
}

TEST_F(BcmChip, TheRomAnnouncesNothingAfterTheMinidriver)
{
    send(BCM_OP_DOWNLOAD_MINIDRIVER, {});
    // raw holds bytes sent outside H4 packets. This identity's minidriver sends none, unlike
    // AnnouncingChip.
    EXPECT_TRUE(port.raw.empty());
}

class AnnouncingChip : public BcmChip {
protected:
    // A different identity, name BCM4325, whose minidriver does send raw bytes after its answer.
    AnnouncingChip() : BcmChip({SIM_CHIP_BCM, 4, 0x0001, 4, 15, 0x8107, "BCM4325", {1, 2, 3, 4, 5, 6}}) {}
};

TEST_F(AnnouncingChip, TheMinidriverAnnouncesItselfWithTwoDigitsAfterItsAnswer)
{
    EXPECT_EQ(send(BCM_OP_DOWNLOAD_MINIDRIVER, {}), complete(BCM_OP_DOWNLOAD_MINIDRIVER, {0x00}));
    // The two ASCII digits arrive in raw, separate from the Command Complete returned by send.
    EXPECT_EQ(port.raw, (bytes{'0', '0'}));
}

// ---- settings ---------------------------------------------------------------

TEST_F(BcmChip, TheSpeedCommandIsAnsweredBeforeTheChipMoves)
{
    // Two zero bytes, then the speed as a 32-bit little-endian value.
    const bytes answer = send(BCM_OP_UPDATE_UART_BAUD_RATE, join({{0, 0}, le32(3000000)}));
    EXPECT_EQ(answer, complete(BCM_OP_UPDATE_UART_BAUD_RATE, {0x00}));
    // Exactly one move is recorded, and the chip's kept speed agrees with it.
    ASSERT_EQ(port.speeds.size(), 1u);
    EXPECT_EQ(port.speeds[0].first, 3000000u);
    EXPECT_EQ(chip.state().bcm.speed, 3000000u);
    // A refused speed leaves the chip where it was.
    send(BCM_OP_UPDATE_UART_BAUD_RATE, join({{0, 0}, le32(0)}));
    // A speed of 0 is refused (see the SpeedZero row), so no second move is recorded.
    EXPECT_EQ(port.speeds.size(), 1u);
}

TEST_F(BcmChip, AddressSleepModeAndAudioAreKeptAndReported)
{
    send(BCM_OP_WRITE_BD_ADDR, {0x01, 0x55, 0xc3, 0x17, 0xa5, 0x02});
    send(BCM_OP_SET_SLEEP_MODE, {1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1});
    send(BCM_OP_WRITE_PCM_CONFIG, {1, 9, 9, 9, 9});
    send(BCM_OP_WRITE_SCO_PCM_INT_PARAM, {1, 0, 1, 0, 0});
    send(BCM_OP_SET_GPIO, {3, 9, 0});
    send(BCM_OP_SET_GPIO, {4, 9, 0});
    send(BCM_OP_AUDIO_PINS_INACTIVE, {0, 0, 0, 0, 0});
    EXPECT_EQ(send(HCI_OP_READ_BD_ADDR, {}), complete(HCI_OP_READ_BD_ADDR, {0x00, 0x01, 0x55, 0xc3, 0x17, 0xa5, 0x02}));
    // sim_bcm_describe renders the kept settings as text. wake_asserted changes only the asleep or
    // awake label.
    const std::string held = sim_bcm_describe(chip.state().bcm, /*wake_asserted=*/false);
    EXPECT_NE(held.find("bcm sleep mode: 01 00 00 01 01 00 01 00 00 00 00 01 (asleep)"), std::string::npos) << held;
    EXPECT_NE(held.find("bcm sco routing: 01 00 01 00 00"), std::string::npos) << held;
    EXPECT_NE(held.find("bcm pcm format: 01 09 09 09 09"), std::string::npos) << held;
    // Only the last Set GPIO per pin is checked here, for pin 4.
    EXPECT_NE(held.find("bcm gpio 4: 09 00"), std::string::npos) << held;
    EXPECT_NE(held.find("bcm audio pins: inactive"), std::string::npos) << held;
    EXPECT_NE(sim_bcm_describe(chip.state().bcm, true).find("(awake)"), std::string::npos);
    // The transcript prints the address most significant byte first, the reverse of the byte order
    // sent.
    EXPECT_TRUE(noted("BCM address 02:a5:17:c3:55:01"));
}

TEST_F(BcmChip, ThePowerReportComesAsAVendorEvent)
{
    // Cleared and sent by hand because this command produces two packets, and send keeps only a
    // lone one.
    port.packets.clear();
    chip.receive(sim_h4_command(BCM_OP_POWER_REPORT, bytes{0xF0, 0x03}));
    ASSERT_EQ(port.packets.size(), 2u);
    // The first packet is a Command Status (event 0x0F), not a Command Complete.
    EXPECT_EQ(port.packets[0], (bytes{0x04, 0x0F, 0x04, 0x00, 0x01, 0x00, 0xFC}));
    // Then a vendor event (0xFF) with 15 parameter bytes, zero after the first seven.
    bytes report{0x04, 0xFF, 15, 0xF0, 0x00, 0x03, 45, 0, 0, 0};
    report.resize(3 + 15, 0);
    EXPECT_EQ(port.packets[1], report);
}

// ---- uploads ----------------------------------------------------------------

bytes ptb_chunk(uint16_t to_come, const bytes &table, size_t from)
{
    // A 16-bit little-endian count of chunks still to come, then 207 bytes of the table starting
    // at from, zero-padded past its end. That makes 209 bytes in all; 208 is refused in the status
    // rows.
    bytes chunk{static_cast<uint8_t>(to_come), static_cast<uint8_t>(to_come >> 8)};
    for (size_t i = 0; i < 207; ++i)
        chunk.push_back(from + i < table.size() ? table[from + i] : 0);
    return chunk;
}

TEST_F(BcmChip, RegulatoryTablesInOneCommandOrInChunksAreKept)
{
    bytes table(210);
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = static_cast<uint8_t>(i * 3);
    // A single-command table is kept as given, here 210 bytes.
    EXPECT_EQ(status_of(BCM_OP_WRITE_REGULATORY_TABLE, table), 0x00);
    EXPECT_EQ(chip.state().bcm.regulatory, table);

    bytes big(378);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i ^ 0x5A);
    // A count of 1 means one more chunk follows, so the stored table does not change yet.
    EXPECT_EQ(status_of(BCM_OP_WRITE_REGULATORY_CHUNK, ptb_chunk(1, big, 0)), 0x00);
    EXPECT_EQ(chip.state().bcm.regulatory, table) << "kept until the last chunk";
    EXPECT_EQ(status_of(BCM_OP_WRITE_REGULATORY_CHUNK, ptb_chunk(0, big, 207)), 0x00);
    bytes padded = big;
    // Two chunks carry 2 × 207 = 414 bytes: the 378 real bytes and 36 padding zeros, all kept.
    padded.resize(2 * 207, 0);
    EXPECT_EQ(chip.state().bcm.regulatory, padded);
}

TEST_F(BcmChip, AChunkOutOfTurnIsRefusedAndWhatWasGatheredDropped)
{
    const bytes table(600, 0x11);
    // This chunk announces two more to come.
    EXPECT_EQ(status_of(BCM_OP_WRITE_REGULATORY_CHUNK, ptb_chunk(2, table, 0)), 0x00);
    // The next chunk sent claims to be the last (count 0), skipping one, so it is refused with
    // 0x12.
    EXPECT_EQ(status_of(BCM_OP_WRITE_REGULATORY_CHUNK, ptb_chunk(0, table, 207)), 0x12);
    // Nothing gathered survives the refusal.
    EXPECT_TRUE(chip.state().bcm.regulatory.empty());
    // A fresh upload after it is taken whole.
    EXPECT_EQ(status_of(BCM_OP_WRITE_REGULATORY_CHUNK, ptb_chunk(1, table, 0)), 0x00);
    EXPECT_EQ(status_of(BCM_OP_WRITE_REGULATORY_CHUNK, ptb_chunk(0, table, 207)), 0x00);
    // The fresh two-chunk upload is kept whole, padding included: 2 × 207 bytes.
    EXPECT_EQ(chip.state().bcm.regulatory.size(), 414u);
}

// An extended calibration set whose check values match: header of 40
// bytes, a TX segment of 80 bytes after it.
bytes quinta_set(size_t total)
{
    // Every byte is filled with i*7+1 so the data is not uniform, then the header fields are
    // written over it.
    bytes set(total, 0);
    for (size_t i = 0; i < total; ++i)
        set[i] = static_cast<uint8_t>(i * 7 + 1);
    const uint32_t start = 40, length = 80;
    const auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            set[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    };
    // Segment start at offset 24 and length at offset 28, both little-endian.
    put(24, start);
    put(28, length);
    set[37] = 1;
    // The segment's last 4 bytes hold the CRC of its first 76.
    put(start + length - 4, sim_bcm_crc(std::span<const uint8_t>(set).subspan(start, length - 4)));
    // Offset 32 holds the CRC of all 80 segment bytes. It must be written after the inner CRC,
    // since it covers those bytes.
    put(32, sim_bcm_crc(std::span<const uint8_t>(set).subspan(start, length)));
    return set;
}

bytes quinta_chunk(uint16_t to_come, const bytes &set, size_t from)
{
    // A leading 3, the 16-bit count of chunks still to come, then 230 bytes of the set,
    // zero-padded. That makes 233 bytes; the status rows refuse a 233-byte chunk that starts with
    // 2.
    bytes chunk{3, static_cast<uint8_t>(to_come), static_cast<uint8_t>(to_come >> 8)};
    for (size_t i = 0; i < 230; ++i)
        chunk.push_back(from + i < set.size() ? set[from + i] : 0);
    return chunk;
}

TEST_F(BcmChip, TheExtendedCalibrationIsCheckedWhenItsLastChunkArrives)
{
    // 460 bytes fill exactly two 230-byte chunks, so the kept set equals the source with no
    // padding.
    bytes set = quinta_set(460);
    EXPECT_EQ(send(BCM_OP_WRITE_EXTENDED_CALIBRATION, quinta_chunk(1, set, 0)),
              complete(BCM_OP_WRITE_EXTENDED_CALIBRATION, {0x00, 0x00}));
    EXPECT_EQ(send(BCM_OP_WRITE_EXTENDED_CALIBRATION, quinta_chunk(0, set, 230)),
              complete(BCM_OP_WRITE_EXTENDED_CALIBRATION, {0x00, 0x00}));
    EXPECT_EQ(chip.state().bcm.quinta, set);
    EXPECT_TRUE(chip.state().bcm.quinta_valid);

    set[50] ^= 0xFF; // a byte of the segment no longer matches its check value
    // The first chunk's answer is not checked, because the check runs only on the last chunk.
    send(BCM_OP_WRITE_EXTENDED_CALIBRATION, quinta_chunk(1, set, 0));
    EXPECT_EQ(send(BCM_OP_WRITE_EXTENDED_CALIBRATION, quinta_chunk(0, set, 230)),
              complete(BCM_OP_WRITE_EXTENDED_CALIBRATION, {0x00, 0x01}));
    EXPECT_FALSE(chip.state().bcm.quinta_valid);
}

TEST_F(BcmChip, TxPiecesGatherUntilTheRxSetAndTheNextUploadStartsAfresh)
{
    // The second round must give the same totals, so the RX set ends an upload and the next TX
    // piece starts a new one: 320 bytes each round, not 640.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(status_of(BCM_OP_WRITE_TX_CALIBRATION, bytes(20, static_cast<uint8_t>(i))), 0x00);
        // 206 bytes is the accepted RX set length; 205 is refused.
        EXPECT_EQ(status_of(BCM_OP_WRITE_RX_CALIBRATION, bytes(206, 0x42)), 0x00);
        EXPECT_EQ(chip.state().bcm.tx_calibration.size(), 320u) << round;
        // The last byte comes from piece 15, so the pieces are kept in order.
        EXPECT_EQ(chip.state().bcm.tx_calibration[319], 15);
        EXPECT_EQ(chip.state().bcm.rx_calibration, bytes(206, 0x42));
    }
}

// ---- RSSI sweep -------------------------------------------------------------

bytes sweep(uint16_t iterations, uint16_t start, uint16_t stop, uint8_t gain)
{
    // Ten bytes: a leading 1, the 16-bit iteration count, two zero bytes, the 16-bit start and
    // stop in MHz, then gain. The nine-byte form is refused in the status rows.
    return {0x01, static_cast<uint8_t>(iterations), static_cast<uint8_t>(iterations >> 8), 0, 0,
            static_cast<uint8_t>(start), static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(stop),
            static_cast<uint8_t>(stop >> 8), gain};
}

TEST_F(BcmChip, APatchedChipSweepsOneBytePerMegahertzAsFarAsAnEventHolds)
{
    // On the ROM the sweep answers 0x0C (see the SweepOnTheRom row), so the chip is patched first.
    download(sim_hcd_make_image(300, 3));
    ASSERT_TRUE(finish_restart());
    const bytes answer = send(BCM_OP_RSSI_SWEEP, sweep(100, 2402, 2480, 0));
    // 2402 to 2480 inclusive is 79 values. They follow the 3-byte header and 7 fixed parameter
    // bytes, starting at index 10.
    ASSERT_EQ(answer.size(), 3u + 7u + 79u);
    EXPECT_EQ(answer[6], 0x00);
    for (size_t i = 10; i < answer.size(); ++i) {
        // Each value is a signed dBm reading stored in an unsigned byte. For example, 0xD8 is 216,
        // and 216 - 256 gives -40.
        const int dbm = answer[i] - 256;
        EXPECT_LE(dbm, -40);
        EXPECT_GE(dbm, -89);
    }
    // A range wider than one event: the first 248 values.
    EXPECT_EQ(send(BCM_OP_RSSI_SWEEP, sweep(1, 2000, 2500, 0)).size(), 3u + 255u);
    // A start above stop is refused.
    EXPECT_EQ(status_of(BCM_OP_RSSI_SWEEP, sweep(1, 2480, 2402, 0)), 0x12);
}

// ---- over the simulated UART --------------------------------------------------

TEST(BcmUart, SpeedChangeDownloadAndRestartAsTheBootSequenceRunsThem)
{
    const temp_folder folder{"strelkit-bcm"};
    const std::string snoop = (folder / "trace.btsnoop").string();
    const bytes image = sim_hcd_make_image(2000, 11);
    {
        // The simulator is destroyed at the closing brace, before btmon reads the trace it wrote.
        auto sim = start_sim("uart-bcm", {}, true, snoop);
        host_uart host(sim->root(), 115200);
        host.write_bytes(h4(HCI_OP_READ_LOCAL_VERSION, {}));
        ASSERT_TRUE(host.read_event().has_value());

        // The answer comes at the old speed; then only the new one is understood.
        host.write_bytes(h4(BCM_OP_UPDATE_UART_BAUD_RATE, join({{0, 0}, le32(3000000)})));
        EXPECT_EQ(host.read_event(), complete(BCM_OP_UPDATE_UART_BAUD_RATE, {0x00}));
        // A 4-byte Reset sent at the old speed reaches a chip already at 3000000. The transcript
        // logs it as garbage, and only then does the host switch speed.
        host.write_bytes(h4(HCI_OP_RESET, {}));
        ASSERT_TRUE(wait_for_transcript(*sim, "GARBAGE H>C 4 bytes: host at 115200, chip at 3000000"));
        host.set_speed(3000000);

        host.write_bytes(h4(BCM_OP_DOWNLOAD_MINIDRIVER, {}));
        EXPECT_EQ(host.read_event(), complete(BCM_OP_DOWNLOAD_MINIDRIVER, {0x00}));
        const auto records = sim_hcd_split(image);
        ASSERT_TRUE(records.has_value());
        for (const auto &r : *records) {
            host.write_bytes(h4(r.opcode, r.params));
            EXPECT_EQ(host.read_event(), complete(r.opcode, {0x00}));
        }
        // The restarted chip listens at 115200.
        ASSERT_TRUE(wait_for_transcript(*sim, "BCM running the patch"));
        EXPECT_TRUE(transcript_has(*sim, "SPEED chip 115200 (restart)"));
        host.set_speed(115200);
        host.write_bytes(h4(HCI_OP_READ_LOCAL_VERSION, {}));
        const auto version = host.read_event();
        ASSERT_TRUE(version.has_value());
        // The host sees the revision derived from this image's CRC.
        EXPECT_EQ((*version)[8] | ((*version)[9] << 8), sim_bcm_patched_revision(sim_bcm_crc(image)));

        char digest[40];
        // Eight lower-case hex digits, matching the summary's format.
        snprintf(digest, sizeof digest, "crc32 %08x", sim_bcm_crc(image));
        const std::string summary = sim->summary();
        // The summary reports this image as 9 records carrying 2000 data bytes.
        EXPECT_NE(summary.find(std::string("bcm firmware: patch, 9 records, 2000 bytes, ") + digest), std::string::npos)
            << summary;
        EXPECT_NE(summary.find("bcm speed: 115200"), std::string::npos) << summary;
    }
    // Where btmon is not installed, this decode check is passed over silently while the rest of
    // the test still counts.
    if (access("/usr/bin/btmon", X_OK) == 0) {
        const child_result r = run_child({"/usr/bin/btmon", "-r", snoop}, {.limit = std::chrono::milliseconds(20000)});
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char *name : {"Broadcom Download Minidriver", "Broadcom Write RAM", "Broadcom Launch RAM",
                                 "Broadcom Update UART Baud Rate"})
            EXPECT_NE(r.out.find(name), std::string::npos) << name << "\n" << r.out;
    }
}

TEST(BcmUart, TheDownloadOnThePacedLineTakesItsTimeOnTheWireBothWays)
{
    // Paced: the simulated line spends real time on each byte.
    auto sim = start_sim("uart-bcm", {}, /*unpaced=*/false);
    host_uart host(sim->root(), 115200);
    // One Write RAM carrying 200 data bytes after its 32-bit address.
    const bytes record = h4(BCM_OP_WRITE_RAM, join({le32(0x00210000), bytes(200, 0x5A)}));
    const auto start = std::chrono::steady_clock::now();
    host.write_bytes(record);
    EXPECT_EQ(host.read_event(), complete(BCM_OP_WRITE_RAM, {0x00}));
    // The lower bound is the byte time for the whole command plus 7 bytes, the length of the
    // status-only Command Complete coming back.
    EXPECT_GE(std::chrono::steady_clock::now() - start, sim_uart_byte_time(115200) * (record.size() + 7));
}

} // namespace
