// The maker's chip model, driven in-process with the H4 packets the tool
// sends, and on the UART profile over the simulated line.
#include "capture_port.h"
#include "controller.h"
#include "fault.h"
#include "h4_codec.h"
#include "sim_host.h"
#include "transcript.h"

#include "os/little_endian.h"
#include "test_packets.h"
#include "transport/hci_opcodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using bytes = std::vector<uint8_t>;

// A chip of a profile with a port, and the tool's side of the exchange.
class zax_chip {
public:
    // profile_ is declared before chip_, so it is already set when chip_ is built from
    // profile_->chip. The faults are parsed into faults_ in the body, after chip_ has been
    // constructed.
    explicit zax_chip(const char *profile = "orvexbt-zax", std::vector<std::string> faults = {})
        : profile_(sim_profile_find(profile)), chip_(profile_->chip, loop_, transcript_, faults_)
    {
        for (const auto &form : faults) {
            sim_fault f;
            std::string error;
            // Each form uses the simulator's fault syntax, e.g. "cmd:0xfd19=reason:5*1". A form
            // that fails to parse fails the test.
            EXPECT_TRUE(sim_fault_parse(form, f, error)) << form;
            faults_.add(f);
        }
        // The family's command handlers are added before the port is attached. Every answer the
        // chip sends then lands in port_.packets, indicator byte first.
        sim_controller_add_family(chip_, profile_->chip.family);
        chip_.attach(&port_);
    }

    sim_controller &chip() { return chip_; }
    capture_port &port() { return port_; }
    sim_zax_state &held() { return chip_.zax(); }
    const sim_transcript &transcript() const { return transcript_; }

    // Sends one command; returns the events it gave, indicator first.
    std::vector<bytes> exchange(uint16_t opcode, const bytes &params = {})
    {
        // The packet count is taken first so only the packets this command produced are returned,
        // in the order they were sent.
        const size_t before = port_.packets.size();
        chip_.receive(sim_h4_command(opcode, params));
        return {port_.packets.begin() + static_cast<std::ptrdiff_t>(before), port_.packets.end()};
    }
    // The one Command Complete of a command, from the event code on (as read_event stores it).
    bytes complete(uint16_t opcode, const bytes &params = {})
    {
        // Exactly one event is expected. The first byte (the 0x04 indicator) is dropped, so the
        // result starts at the event code, the same shape read_event uses on the UART side.
        const auto events = exchange(opcode, params);
        EXPECT_EQ(events.size(), 1u) << std::hex << opcode;
        if (events.empty())
            return {};
        return {events.back().begin() + 1, events.back().end()};
    }
    uint8_t status(uint16_t opcode, const bytes &params = {})
    {
        // e holds event code, length, allowed count, opcode low, opcode high and status at indexes
        // 0 to 5. If fewer than 6 bytes come back, 0xFF is returned as the status.
        const bytes e = complete(opcode, params);
        EXPECT_GE(e.size(), 6u);
        EXPECT_EQ(e[0], 0x0E);
        EXPECT_EQ(e[3] | e[4] << 8, opcode);
        return e.size() >= 6 ? e[5] : 0xFF;
    }
    // Writes an image of H4 records as the tool's download loop does.
    void download(const bytes &image)
    {
        // Each record is a 4-byte header (indicator, opcode low, opcode high, parameter length)
        // followed by its parameters, so at advances by 4 + image[at + 3]. For init_image the
        // steps are 24, 20 and 8 bytes. The loop stops once fewer than 4 bytes remain.
        for (size_t at = 0; at + 4 <= image.size(); at += 4 + image[at + 3]) {
            const uint16_t opcode = static_cast<uint16_t>(image[at + 1] | image[at + 2] << 8);
            const size_t before = port_.packets.size();
            chip_.receive({image.data() + at, 4u + image[at + 3]});
            if (opcode == ZAX_OP_UNANSWERED_RECORD) {
                EXPECT_EQ(port_.packets.size(), before) << "0xFF83 is not answered";
                continue;
            }
            ASSERT_EQ(port_.packets.size(), before + 1);
            // Every answered record must produce a Command Complete for its own opcode with status
            // 0.
            EXPECT_EQ(port_.packets.back(), (bytes{0x04, 0x0E, 0x04, 0x01, image[at + 1], image[at + 2], 0x00}));
        }
    }
    bool noted(const std::string &text) const
    {
        // Matches a substring anywhere in any transcript line, so callers can check the start of a
        // longer line.
        return std::any_of(transcript_.lines().begin(), transcript_.lines().end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    }

private:
    const sim_profile *profile_;
    sim_event_loop loop_;
    sim_transcript transcript_;
    sim_faults faults_;
    sim_controller chip_;
    capture_port port_;
};

// The bytes are from, from + 1, and so on, wrapping past 0xFF. counting(3, 0xFE) gives FE FF 00.
bytes counting(size_t n, uint8_t from = 0)
{
    bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(from + i);
    return out;
}

// A catalogue-like init image: two Write RAM records and a Launch RAM.
bytes init_image()
{
    // Both writes give their address least significant byte first. The first writes 16 bytes at
    // 0x00200000 and the second 12 bytes at 0x00200010, right after it. The launch uses address
    // 0xFFFFFFFF. Sizes: 24 + 20 + 8 = 52 bytes.
    return join({h4(BCM_OP_WRITE_RAM, join({{0x00, 0x00, 0x20, 0x00}, counting(16, 0x40)})),
                h4(BCM_OP_WRITE_RAM, join({{0x10, 0x00, 0x20, 0x00}, counting(12, 0x80)})),
                h4(BCM_OP_LAUNCH_RAM, {0xFF, 0xFF, 0xFF, 0xFF})});
}

// The calibration chunks of the second generation, as the tool cuts them.
std::vector<bytes> vs2_chunks(uint8_t type, const bytes &data)
{
    // Each chunk has a 7-byte header: type, two zero bytes, offset as 16 bits least significant
    // first, length, and a last flag set when the rest is at most 240. Then come the data. For 481
    // bytes the offsets are 0, 240 and 480 with lengths 240, 240 and 1, and only the third is
    // last. For 480 bytes the second chunk is last, since its rest is exactly 240.
    std::vector<bytes> out;
    for (size_t offset = 0; offset < data.size(); offset += 240) {
        const size_t rest = data.size() - offset;
        const size_t length = std::min<size_t>(rest, 240);
        bytes p{type, 0, 0, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                static_cast<uint8_t>(length), static_cast<uint8_t>(rest <= 240)};
        p.insert(p.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                 data.begin() + static_cast<std::ptrdiff_t>(offset + length));
        out.push_back(p);
    }
    return out;
}

// Ten power-table records as the regulatory store holds them: 187 bytes.
bytes power_tables()
{
    // Sizes: one header of 4 + 18 = 22 bytes, six entries of 4 + 17 = 21 bytes (126) and three
    // limits of 4 + 9 = 13 bytes (39), 187 bytes in all.
    bytes blob = h4(ZAX_OP_POWER_TABLE_HEADER, counting(18, 1));
    for (int i = 0; i < 6; ++i)
        blob = join({blob, h4(ZAX_OP_POWER_TABLE_ENTRY, counting(17, static_cast<uint8_t>(0x20 + i)))});
    for (int i = 0; i < 3; ++i)
        blob = join({blob, h4(ZAX_OP_POWER_TABLE_LIMIT, counting(9, static_cast<uint8_t>(0x90 + i)))});
    return blob;
}

// ---- identity and the status block ------------------------------------------

TEST(ZaxStatus, TheKernelHciChipAnswersTheLongBlockWithAPatchByte)
{
    // The default profile runs software 1.12.3, so the long block carries the patch byte.
    zax_chip z;
    const bytes e = z.complete(ZAX_OP_SYSTEM_STATUS);
    // The block starts with the event code and length, then the allowed count, opcode 0xFE1F and
    // status (indexes 2 to 5), then the three version bytes. With the patch byte the fields start
    // at F = 9, so F + 27 is index 36.
    ASSERT_EQ(e.size(), 2u + SIM_ZAX_STATUS_LONG_LENGTH);
    EXPECT_EQ(e[1], SIM_ZAX_STATUS_LONG_LENGTH);
    EXPECT_EQ(bytes(e.begin(), e.begin() + 6), (bytes{0x0E, 64, 0x01, 0x1F, 0xFE, 0x00}));
    EXPECT_EQ(bytes(e.begin() + 6, e.begin() + 9), (bytes{1, 12, 3})); // 1.12.3
    const size_t F = 9;
    EXPECT_EQ(e[F], 0x20); // BGA
    EXPECT_EQ(e[F + 1], 0x01);
    EXPECT_EQ(e[F + 2] | e[F + 3] << 8, 0x0140);
    EXPECT_EQ(le_get32(e, F + 11), 115200u); // the chip's UART speed
    EXPECT_EQ(e[F + 21] | e[F + 22] << 8, 0x0315);
    EXPECT_EQ(le_get32(e, 36), 0x00A7C351u); // the MAC bin id where the tool reads it
    EXPECT_EQ(le_get32(e, F + 31), 0x0031B7E2u);
}

// field_base is 9 when the software version adds a patch byte and 8 when it does not. param_length
// is 13 for the short block and 64 for the long one.
struct layout_case {
    uint8_t major, minor;
    size_t field_base;   // F: where the revision lies
    size_t param_length; // of the answer
};

void PrintTo(const layout_case &c, std::ostream *os) { *os << "software " << int{c.major} << "." << int{c.minor}; }

class ZaxStatusLayout : public testing::TestWithParam<layout_case> {};

TEST_P(ZaxStatusLayout, FollowsTheSoftwareVersion)
{
    const layout_case c = GetParam();
    zax_chip z;
    // The identity is changed before the request, so the block is laid out for the new version.
    z.chip().zax_identity().sw_major = c.major;
    z.chip().zax_identity().sw_minor = c.minor;
    z.chip().zax_identity().revision = 0x0F;
    const bytes e = z.complete(ZAX_OP_SYSTEM_STATUS);
    ASSERT_EQ(e.size(), 2u + c.param_length);
    EXPECT_EQ(e[1], c.param_length);
    EXPECT_EQ(e[6], c.major);
    EXPECT_EQ(e[7], c.minor);
    EXPECT_EQ(e[c.field_base], 0x0F);
    EXPECT_EQ(e[c.field_base + 6], z.chip().zax_identity().odp_process);
    // The 13-byte short block ends before the MAC bin id, so that field is checked only in the
    // long block.
    if (c.param_length > 13) {
        EXPECT_EQ(le_get32(e, c.field_base + 27), 0x00A7C351u);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, ZaxStatusLayout,
                         testing::Values(layout_case{1, 10, 8, 13},  // no patch byte, short block
                                         layout_case{1, 11, 9, 64},  // patch byte from 1.11 on
                                         layout_case{2, 0, 9, 64},
                                         layout_case{8, 32, 8, 64})); // the default BGA software: no patch byte

TEST(ZaxStatus, FirmwareVersionsAndIdentityPerProfile)
{
    zax_chip hci;
    EXPECT_EQ(hci.complete(ZAX_OP_FIRMWARE_VERSIONS), (bytes{0x0E, 0x14, 0x01, 0xF8, 0xFF, 0x00, 3, 0, 1, 0, 20, 0, 7, 0,
                                           2, 0, 0, 0, 14, 0, 1, 0}));
    // Read Local Version parameters after the status are the HCI version, the HCI revision (2
    // bytes), the LMP version and then the manufacturer, whose low byte lands at index 10.
    EXPECT_EQ(hci.complete(HCI_OP_READ_LOCAL_VERSION)[10], 76);

    zax_chip uart("uart-zax");
    const bytes version = uart.complete(HCI_OP_READ_LOCAL_VERSION);
    EXPECT_EQ(version[10] | version[11] << 8, 13); // named by its platform, as manufacturer 13
    const bytes block = uart.complete(ZAX_OP_SYSTEM_STATUS);
    // The uart-zax profile runs software 1.10, so its block is the short one and its revision sits
    // at F = 8.
    EXPECT_EQ(block[1], 13); // software 1.10: the short block
    EXPECT_EQ(block[8], 0x20);
}

// ---- settings -----------------------------------------------------------------

struct refused_case {
    const char *name;
    uint16_t opcode;
    bytes params;
    uint8_t status;
};

// Malformed parameters give status 0x12, a command the current state does not allow gives 0x0C (no
// route to apply, nothing written to launch), and an unknown vendor opcode gives 0x01.
const refused_case refused_cases[] = {
    {"AddressShort", ZAX_OP_WRITE_BD_ADDR, {1, 2, 3, 4, 5}, 0x12},
    {"SpeedZero", ZAX_OP_SET_UART_SPEED, {0, 0, 0, 0}, 0x12},
    {"SpeedTooHigh", ZAX_OP_SET_UART_SPEED, {0x01, 0x09, 0x3D, 0x00}, 0x12}, // 4000001
    {"SpeedShort", ZAX_OP_SET_UART_SPEED, {0x00, 0xC2, 0x01}, 0x12},
    {"SeedShort", ZAX_OP_RANDOM_SEED, counting(23), 0x12},
    {"SleepModeShort", BCM_OP_SET_SLEEP_MODE, counting(11), 0x12},
    {"RouteUnknown", ZAX_OP_SCO_ROUTING, {0x02, 0x78, 0xFF, 0x01, 0xFF}, 0x12},
    {"RouteShort", ZAX_OP_SCO_ROUTING, {0x01}, 0x12},
    {"ApplyWithoutRoute", ZAX_OP_APPLY_SCO_PATH, {}, 0x0C},
    {"CountryCodeLong", ZAX_OP_SET_COUNTRY_CODE, {0, 0}, 0x12},
    {"PowerHeaderShort", ZAX_OP_POWER_TABLE_HEADER, counting(17), 0x12},
    {"PowerEntryLong", ZAX_OP_POWER_TABLE_ENTRY, counting(18), 0x12},
    {"PowerLimitShort", ZAX_OP_POWER_TABLE_LIMIT, counting(8), 0x12},
    {"WriteRamNoData", BCM_OP_WRITE_RAM, {0x00, 0x00, 0x20, 0x00}, 0x12},
    {"WriteRamBelowWindow", BCM_OP_WRITE_RAM, {0xFF, 0xFF, 0x1F, 0x00, 0xAA}, 0x12},
    {"WriteRamPastWindow", BCM_OP_WRITE_RAM, {0xFF, 0xFF, 0x23, 0x00, 0xAA, 0xBB}, 0x12},
    {"LaunchOutsideWindow", BCM_OP_LAUNCH_RAM, {0x00, 0x00, 0x10, 0x00}, 0x12},
    {"LaunchNothing", BCM_OP_LAUNCH_RAM, {0xFF, 0xFF, 0xFF, 0xFF}, 0x0C},
    {"UnknownVendor", 0xFE99, {}, 0x01},
};

void PrintTo(const refused_case &c, std::ostream *os)
{
    *os << c.name;
}

class ZaxRefused : public testing::TestWithParam<refused_case> {};

TEST_P(ZaxRefused, AnswersTheErrorStatusAndKeepsNothing)
{
    // After the refusal every piece of held state is checked: speed, image, power table, country
    // code, route, sleep mode, seeds and address.
    zax_chip z;
    EXPECT_EQ(z.status(GetParam().opcode, GetParam().params), GetParam().status);
    EXPECT_EQ(z.port().speed(), 0u);
    EXPECT_TRUE(z.held().image.empty());
    EXPECT_TRUE(z.held().power_table.empty());
    EXPECT_FALSE(z.held().country_code || z.held().sco_route || z.held().sleep_mode);
    EXPECT_EQ(z.held().seeds, 0u);
    // The address in the state must still be the one the identity started with.
    EXPECT_EQ(z.chip().state().bd_addr, z.chip().identity().bd_addr);
}

INSTANTIATE_TEST_SUITE_P(Rows, ZaxRefused, testing::ValuesIn(refused_cases),
                         [](const testing::TestParamInfo<refused_case> &row) { return std::string(row.param.name); });

TEST(ZaxSettings, AddressInTextOrderIsReadBackLeastSignificantFirst)
{
    zax_chip z;
    // The address is written in text order 0A..5F, and Read BD_ADDR (0x1009) returns it reversed,
    // 5F..0A.
    EXPECT_EQ(z.status(ZAX_OP_WRITE_BD_ADDR, {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}), 0x00);
    EXPECT_EQ(z.complete(HCI_OP_READ_BD_ADDR),
              (bytes{0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x5F, 0x4E, 0x3D, 0x2C, 0x1B, 0x0A}));
}

TEST(ZaxSettings, SpeedChangesAfterTheAnswerAndShowsInTheStatusBlock)
{
    zax_chip z;
    // The parameter 0x00249F00, read least significant byte first, is 2400000.
    EXPECT_EQ(z.status(ZAX_OP_SET_UART_SPEED, {0x00, 0x9F, 0x24, 0x00}), 0x00); // 2400000
    // The port records the event before the speed change, so the answer still goes out at the old
    // speed.
    EXPECT_EQ(z.port().order, (std::vector<std::string>{"event", "speed 2400000"}));
    // The new speed shows at F + 11 of the long block, with F = 9.
    EXPECT_EQ(le_get32(z.complete(ZAX_OP_SYSTEM_STATUS), 9 + 11), 2400000u);
}

TEST(ZaxSettings, NameRoutingSeedAndSleepModeAreHeld)
{
    zax_chip z;
    // The name is zero-padded to 248 bytes. The held name stops at the first zero, giving
    // "orvex-7".
    bytes name = {'o', 'r', 'v', 'e', 'x', '-', '7'};
    name.resize(248, 0);
    EXPECT_EQ(z.status(HCI_OP_WRITE_LOCAL_NAME, name), 0x00);
    EXPECT_EQ(z.chip().state().local_name, "orvex-7");
    EXPECT_EQ(z.status(ZAX_OP_SCO_ROUTING, {0x01, 0x78, 0xFF, 0x01, 0xFF}), 0x00);
    EXPECT_EQ(z.status(ZAX_OP_APPLY_SCO_PATH), 0x00);
    EXPECT_EQ(z.held().sco_route, 1);
    EXPECT_TRUE(z.held().sco_path_applied);
    EXPECT_EQ(z.status(ZAX_OP_SCO_ROUTING, {0x00, 0x78, 0xFF, 0x01, 0xFF}), 0x00); // back to PCM: not applied yet
    EXPECT_FALSE(z.held().sco_path_applied);
    EXPECT_EQ(z.status(ZAX_OP_RANDOM_SEED, counting(24, 0x33)), 0x00);
    EXPECT_EQ(z.held().seeds, 1u);
    EXPECT_EQ(z.status(BCM_OP_SET_SLEEP_MODE, counting(12)), 0x00);
    // The 12 sleep-mode bytes are held exactly as sent, here 0 to 11.
    EXPECT_EQ(z.held().sleep_mode, (std::array<uint8_t, 12>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    const std::string summary = z.chip().family_summary();
    EXPECT_NE(summary.find("zax: sco over PCM\n"), std::string::npos);
    EXPECT_NE(summary.find("zax: random seeds taken: 1\n"), std::string::npos);
    // The summary counts the seeds but never prints their bytes, which start 33 34 35.
    EXPECT_EQ(summary.find("33 34 35"), std::string::npos); // the seed is not shown
}

// ---- images -------------------------------------------------------------------

TEST(ZaxImages, AnInitImageIsCheckedKeptAndLaunched)
{
    zax_chip z;
    const bytes image = init_image();
    // 24 + 20 + 8 bytes, as traced in download.
    ASSERT_EQ(image.size(), 52u);
    z.download(image);
    ASSERT_EQ(z.held().launched.size(), 1u);
    // The launched image rebuilds byte for byte into the records that were sent, and the working
    // image is emptied by the launch.
    EXPECT_EQ(sim_zax_records_h4(z.held().launched[0]), image);
    EXPECT_TRUE(z.held().image.empty());
    EXPECT_TRUE(z.noted("ZAX image 1 launched: 3 records, 52 bytes"));
    EXPECT_NE(z.chip().family_summary().find("zax: image 1 launched: 3 records, 52 bytes\n"), std::string::npos);
}

TEST(ZaxImages, AnUnansweredRecordIsPartOfTheImage)
{
    zax_chip z;
    // Unanswered records with two parameters and with none must be kept in the image in order. The
    // launch address is 0x00200100, the address the write used.
    const bytes image = join({h4(BCM_OP_WRITE_RAM, {0x00, 0x01, 0x20, 0x00, 0x11, 0x22}),
                             h4(ZAX_OP_UNANSWERED_RECORD, {0x05, 0x06}), h4(ZAX_OP_UNANSWERED_RECORD, {}),
                             h4(BCM_OP_LAUNCH_RAM, {0x00, 0x01, 0x20, 0x00})});
    z.download(image);
    ASSERT_EQ(z.held().launched.size(), 1u);
    EXPECT_EQ(sim_zax_records_h4(z.held().launched[0]), image);
}

TEST(ZaxImages, PowerAndTheResetLineClearRamButHciResetKeepsIt)
{
    zax_chip z;
    z.download(init_image());
    // A speed change and an HCI Reset both leave the launched image in place. A pulse on the reset
    // line, and later a power cycle, clear it.
    EXPECT_EQ(z.status(ZAX_OP_SET_UART_SPEED, {0x00, 0xC2, 0x01, 0x00}), 0x00);
    EXPECT_EQ(z.status(HCI_OP_RESET), 0x00);
    EXPECT_EQ(z.held().launched.size(), 1u);
    z.chip().set_reset(true);
    z.chip().set_reset(false);
    EXPECT_TRUE(z.held().launched.empty());
    z.download(init_image());
    z.chip().set_power(false);
    z.chip().set_power(true);
    EXPECT_TRUE(z.held().launched.empty());
    // The power cycle also puts the UART speed back to the default.
    EXPECT_EQ(z.held().uart_speed, SIM_ZAX_DEFAULT_SPEED);
    EXPECT_EQ(z.chip().family_summary().find("image"), std::string::npos);
}

// ---- calibration ----------------------------------------------------------------

struct chunking_case {
    size_t size;
    unsigned chunks;
};

void PrintTo(const chunking_case &c, std::ostream *os) { *os << "size " << c.size; }

class ZaxCalibration : public testing::TestWithParam<chunking_case> {};

TEST_P(ZaxCalibration, ChunksOfEitherTypeAssembleTheData)
{
    zax_chip z;
    // The data count up from 7. Both type 7 and type 6 are loaded from the same data, and every
    // chunk must get a Command Complete for 0xFD19 with status 0 and reason 0.
    const bytes data = counting(GetParam().size, 7);
    for (uint8_t type : {7, 6})
        for (const bytes &chunk : vs2_chunks(type, data))
            EXPECT_EQ(z.complete(ZAX_OP_CALIBRATION_CHUNK_BY_TYPE, chunk),
                      (bytes{0x0E, 0x05, 0x01, 0x19, 0xFD, 0x00, 0x00}));
    for (uint8_t type : {7, 6}) {
        // at() throws if a type was never stored, so a missing type fails loudly here.
        const sim_zax_calibration &cal = z.held().calibration.at(type);
        EXPECT_EQ(cal.data, data);
        EXPECT_EQ(cal.chunks, GetParam().chunks);
        EXPECT_TRUE(cal.complete);
    }
    EXPECT_TRUE(z.noted("ZAX calibration type 6: " + std::to_string(data.size()) + " bytes in " +
                        std::to_string(GetParam().chunks) + " chunks"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ZaxCalibration,
                         testing::Values(chunking_case{4, 1}, chunking_case{480, 2}, chunking_case{481, 3},
                                         chunking_case{65535, 274}));

TEST(ZaxCalibration, RefusedChunksAreAnsweredWithAReasonAndDropped)
{
    zax_chip z;
    const auto chunks = vs2_chunks(7, counting(481));
    auto reason = [&](const bytes &chunk) { return z.complete(ZAX_OP_CALIBRATION_CHUNK_BY_TYPE, chunk).at(6); };
    // Sending the second chunk before any first chunk is refused, and nothing is stored for the
    // type.
    EXPECT_EQ(reason(chunks[1]), SIM_ZAX_CAL_OUT_OF_ORDER); // nothing held yet
    EXPECT_EQ(z.held().calibration.count(7), 0u);
    EXPECT_EQ(reason(chunks[0]), SIM_ZAX_CAL_OK);
    EXPECT_EQ(reason(chunks[2]), SIM_ZAX_CAL_OUT_OF_ORDER); // the second chunk is missing
    bytes cut = chunks[1];
    cut.pop_back();
    EXPECT_EQ(reason(cut), SIM_ZAX_CAL_BAD_LENGTH); // fewer bytes than the length says
    bytes early_end = chunks[1];
    // Length 239 and the last flag cleared, with one data byte removed so the length matches, make
    // a short chunk that claims not to be last.
    early_end[5] = 239;
    early_end[6] = 0;
    early_end.pop_back();
    EXPECT_EQ(reason(early_end), SIM_ZAX_CAL_BAD_LENGTH); // a short chunk that is not the last
    bytes other_type = chunks[0];
    other_type[0] = 5;
    EXPECT_EQ(reason(other_type), SIM_ZAX_CAL_UNKNOWN_TYPE);
    // Only chunk 0 was accepted, so 240 bytes are held and the data are incomplete.
    EXPECT_EQ(z.held().calibration.at(7).data.size(), 240u);
    EXPECT_FALSE(z.held().calibration.at(7).complete);
    EXPECT_NE(z.chip().family_summary().find("zax: calibration type 7: 240 bytes in 1 chunks, incomplete\n"),
              std::string::npos);
    // A 3-byte chunk is shorter than the header: status 0x12 with reason 0.
    EXPECT_EQ(z.complete(ZAX_OP_CALIBRATION_CHUNK_BY_TYPE, {7, 0, 0}), (bytes{0x0E, 0x05, 0x01, 0x19, 0xFD, 0x12, 0x00}));
}

TEST(ZaxCalibration, ANewDownloadReplacesTheOldOne)
{
    zax_chip z;
    // 300 bytes go in as two chunks, then 10 bytes as one chunk. The new first chunk replaces the
    // older data instead of adding to them.
    for (const bytes &chunk : vs2_chunks(7, counting(300)))
        z.complete(ZAX_OP_CALIBRATION_CHUNK_BY_TYPE, chunk);
    for (const bytes &chunk : vs2_chunks(7, counting(10, 0xA0)))
        z.complete(ZAX_OP_CALIBRATION_CHUNK_BY_TYPE, chunk);
    EXPECT_EQ(z.held().calibration.at(7).data, counting(10, 0xA0));
    EXPECT_EQ(z.held().calibration.at(7).chunks, 1u);
}

TEST(ZaxCalibration, TheFirstGenerationChunksAreHeldAsTypeZero)
{
    zax_chip z;
    // The three bytes after the four-byte header are stored as type 0's data, and the answer
    // carries opcode 0xFD17.
    bytes chunk{0x00, 0x00, 0x03, 0x01, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(z.complete(ZAX_OP_CALIBRATION_CHUNK, chunk), (bytes{0x0E, 0x05, 0x01, 0x17, 0xFD, 0x00, 0x00}));
    EXPECT_EQ(z.held().calibration.at(0).data, (bytes{0xAB, 0xCD, 0xEF}));
}

// ---- power tables -----------------------------------------------------------------

TEST(ZaxPowerTables, TenRecordsThenTheCountryCode)
{
    zax_chip z;
    const bytes blob = power_tables();
    ASSERT_EQ(blob.size(), 187u);
    z.download(blob);
    // The country code is sent only after all ten records are in place.
    EXPECT_EQ(z.status(ZAX_OP_SET_COUNTRY_CODE, {0x00}), 0x00);
    EXPECT_EQ(sim_zax_records_h4(z.held().power_table), blob);
    EXPECT_EQ(z.held().country_code, 0x00);
    EXPECT_TRUE(z.noted("ZAX country code 0x00 over 10 power-table records"));
    const std::string summary = z.chip().family_summary();
    // The records come as one header 0xfd2b, six entries 0xfd2d and three limits 0xfd2f.
    EXPECT_NE(summary.find("zax: power table: 10 records (0xfd2b x1 0xfd2d x6 0xfd2f x3)\n"), std::string::npos);
    EXPECT_NE(summary.find("zax: country code 0x00\n"), std::string::npos);

    // A second download begins with its header and replaces the table.
    EXPECT_EQ(z.status(ZAX_OP_POWER_TABLE_HEADER, counting(18, 0x70)), 0x00);
    EXPECT_EQ(z.held().power_table.size(), 1u);
    EXPECT_FALSE(z.held().country_code);
}

// ---- faults ---------------------------------------------------------------------------

TEST(ZaxFaults, AReasonFaultReportsABadChunkWithStatusZero)
{
    // The reason fault fires once. The chunk is answered with status 0 but reason 5 and is not
    // stored, and the same chunk sent again is accepted.
    zax_chip z("orvexbt-zax", {"cmd:0xfd19=reason:5*1"});
    const auto chunks = vs2_chunks(6, counting(4));
    EXPECT_EQ(z.complete(ZAX_OP_CALIBRATION_CHUNK_BY_TYPE, chunks[0]), (bytes{0x0E, 0x05, 0x01, 0x19, 0xFD, 0x00, 0x05}));
    EXPECT_EQ(z.held().calibration.count(6), 0u);
    EXPECT_EQ(z.complete(ZAX_OP_CALIBRATION_CHUNK_BY_TYPE, chunks[0]).at(6), 0x00);
    EXPECT_TRUE(z.noted("FAULT cmd:0xfd19=reason:5*1"));
}

TEST(ZaxFaults, AnswerForAnotherOpcodeAndAnEventFirst)
{
    // answer-as makes the random-seed command come back as a Command Complete for 0xFE1F, and the
    // seed is not counted. event-first puts a Number of Completed Packets event (0x13) for handle
    // 1, count 1, ahead of the real answer.
    zax_chip z("orvexbt-zax", {"cmd:0xfe44=answer-as:0xfe1f", "cmd:0xfd2b=event-first"});
    EXPECT_EQ(z.complete(ZAX_OP_RANDOM_SEED, counting(24)), (bytes{0x0E, 0x04, 0x01, 0x1F, 0xFE, 0x00}));
    EXPECT_EQ(z.held().seeds, 0u);
    const auto events = z.exchange(ZAX_OP_POWER_TABLE_HEADER, counting(18));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (bytes{0x04, 0x13, 0x05, 0x01, 0x01, 0x00, 0x01, 0x00}));
    EXPECT_EQ(events[1], (bytes{0x04, 0x0E, 0x04, 0x01, 0x2B, 0xFD, 0x00}));
    EXPECT_EQ(z.held().power_table.size(), 1u);
}

TEST(ZaxFaults, AStatusFaultOnTheStatusBlockAndASilentLaunch)
{
    // The status fault returns 0x0C with no block after it. The silent launch sends nothing and
    // leaves nothing launched.
    zax_chip z("orvexbt-zax", {"cmd:0xfe1f=status:0x0c", "cmd:0xfc4e=silent"});
    EXPECT_EQ(z.complete(ZAX_OP_SYSTEM_STATUS), (bytes{0x0E, 0x04, 0x01, 0x1F, 0xFE, 0x0C}));
    z.complete(BCM_OP_WRITE_RAM, {0x00, 0x00, 0x20, 0x00, 0x01});
    EXPECT_TRUE(z.exchange(BCM_OP_LAUNCH_RAM, {0xFF, 0xFF, 0xFF, 0xFF}).empty());
    EXPECT_TRUE(z.held().launched.empty());
}

// ---- over the simulated UART ------------------------------------------------------------

TEST(ZaxUart, TheChipFollowsItsSpeedCommandAndTheSummaryTellsWhatItHolds)
{
    auto sim = start_sim("uart-zax");
    ASSERT_TRUE(sim);
    host_uart host(sim->root(), 115200);
    ASSERT_TRUE(host.ok());
    host.write_bytes({0x01, 0x1F, 0xFE, 0x00});
    const auto block = host.read_event();
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ((*block)[2], 13); // software 1.10 answers the short block
    // Opcode 0xFF36 with 0x001E8480, which is 2000000. The answer comes at 115200, and only then
    // does the host change its own speed.
    host.write_bytes({0x01, 0x36, 0xFF, 0x04, 0x80, 0x84, 0x1E, 0x00}); // 2000000
    EXPECT_EQ(host.read_event(), (bytes{0x04, 0x0E, 0x04, 0x01, 0x36, 0xFF, 0x00}));
    host.set_speed(2000000);
    ASSERT_TRUE(wait_for_transcript(*sim, "SPEED host 2000000"));
    host.write_bytes(init_image());
    // Each of the three records is answered over the line before the summary is read.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(host.read_event().has_value());
    const std::string summary = sim->summary();
    // The summary reflects the speed the chip followed, 2000000, not its default.
    EXPECT_NE(summary.find("zax: software 1.10, revision 0x20 (BGA), MAC bin id 0x00058e20, UART 2000000\n"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("zax: image 1 launched: 3 records, 52 bytes\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("ZAX records: 1\n"), std::string::npos) << summary;
}

TEST(ZaxUart, DataForTheRawDumpsReachesTheLineAsSent)
{
    auto sim = start_sim("uart-zax");
    ASSERT_TRUE(sim);
    host_uart host(sim->root(), 115200);
    ASSERT_TRUE(host.ok());
    // An ACL and a SCO packet are sent from the chip side. Neither is a command answer, so they
    // must reach the host byte for byte.
    const bytes acl{0x02, 0x01, 0x20, 0x03, 0x00, 0xAA, 0xBB, 0xCC};
    const bytes sco{0x03, 0x01, 0x00, 0x02, 0x11, 0x22};
    sim->with_state([&](sim_device_state &s) {
        s.chip.send_to_host(acl);
        s.chip.send_to_host(sco);
        return 0;
    });
    bytes got;
    // read_waiting is polled up to 5000 times, 1 ms apart, until both packets (14 bytes) have
    // arrived.
    for (int i = 0; i < 5000 && got.size() < acl.size() + sco.size(); ++i) {
        const bytes part = host.read_waiting();
        got.insert(got.end(), part.begin(), part.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got, join({acl, sco}));
    EXPECT_NE(sim->summary().find("data packets: 2\n"), std::string::npos);
}

} // namespace
