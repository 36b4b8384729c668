// The Broadcom chip model's command rows, reached over the simulated UART.
#include "sim_host.h"

#include <gtest/gtest.h>

namespace {

using bytes = std::vector<uint8_t>;

// One row: a whole H4 command and the exact event that must come back, compared byte for byte.
struct chip_case {
    const char *name;
    bytes command; // H4, indicator first
    bytes event;   // the whole answer, indicator first
};

bytes local_name_answer()
{
    // The event length 252 is 4 fixed bytes (packet count, opcode, status) plus the 248-byte name
    // field.
    bytes e{0x04, 0x0E, 252, 0x01, 0x14, 0x0C, 0x00};
    const std::string name = "BCM4355C0 37.4 MHz Murata";
    e.insert(e.end(), name.begin(), name.end());
    // The name is zero-padded to 3 + 252 = 255 bytes.
    e.resize(3 + 252, 0);
    return e;
}

// The rows cover successes, parameters refused with 0x12, and unknown standard or vendor opcodes
// answered with 0x01. Each answer is still a Command Complete.
const chip_case chip_cases[] = {
    {"Reset", {0x01, 0x03, 0x0C, 0x00}, {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}},
    {"ReadLocalVersionBroadcom6103",
     {0x01, 0x01, 0x10, 0x00},
     {0x04, 0x0E, 0x0C, 0x01, 0x01, 0x10, 0x00, 0x08, 0x00, 0x01, 0x08, 0x0F, 0x00, 0x03, 0x61}},
    {"ReadBdAddr",
     {0x01, 0x09, 0x10, 0x00},
     {0x04, 0x0E, 0x0A, 0x01, 0x09, 0x10, 0x00, 0x01, 0x55, 0xC3, 0x17, 0xA5, 0x02}},
    {"SetEventFilterConnectionAutoAccept", {0x01, 0x05, 0x0C, 0x03, 0x02, 0x00, 0x02}, {0x04, 0x0E, 0x04, 0x01, 0x05, 0x0C, 0x00}},
    {"SetEventFilterBadType", {0x01, 0x05, 0x0C, 0x03, 0x07, 0x00, 0x00}, {0x04, 0x0E, 0x04, 0x01, 0x05, 0x0C, 0x12}},
    {"WriteScanEnable", {0x01, 0x1A, 0x0C, 0x01, 0x03}, {0x04, 0x0E, 0x04, 0x01, 0x1A, 0x0C, 0x00}},
    {"WriteScanEnableOutOfRange", {0x01, 0x1A, 0x0C, 0x01, 0x04}, {0x04, 0x0E, 0x04, 0x01, 0x1A, 0x0C, 0x12}},
    {"DutMode", {0x01, 0x03, 0x18, 0x00}, {0x04, 0x0E, 0x04, 0x01, 0x03, 0x18, 0x00}},
    {"UnknownStandard", {0x01, 0x01, 0x20, 0x00}, {0x04, 0x0E, 0x04, 0x01, 0x01, 0x20, 0x01}},
    {"UnknownVendor", {0x01, 0x1B, 0xFD, 0x01, 0x07}, {0x04, 0x0E, 0x04, 0x01, 0x1B, 0xFD, 0x01}},
    {"ReadLocalName", {0x01, 0x14, 0x0C, 0x00}, local_name_answer()},
};

void PrintTo(const chip_case &c, std::ostream *os)
{
    *os << c.name;
}

class ChipRows : public testing::TestWithParam<chip_case> {};

TEST_P(ChipRows, AnswerAsTheChipDoes)
{
    // Every row starts its own simulator, so no state from one row reaches the next.
    auto sim = start_sim("uart-bcm");
    ASSERT_TRUE(sim);
    host_uart host(sim->root(), 115200);
    ASSERT_TRUE(host.ok());
    host.write_bytes(GetParam().command);
    const auto event = host.read_event();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(*event, GetParam().event);
}

INSTANTIATE_TEST_SUITE_P(UartBcm, ChipRows, testing::ValuesIn(chip_cases),
                         [](const testing::TestParamInfo<chip_case> &row) { return std::string(row.param.name); });

TEST(ChipState, WriteLocalNameIsReadBackAndResetRestoresTheDefaults)
{
    auto sim = start_sim("uart-bcm");
    host_uart host(sim->root(), 115200);
    // Write Local Name always carries 248 bytes: "host" followed by zeros.
    bytes write{0x01, 0x13, 0x0C, 248, 'h', 'o', 's', 't'};
    write.resize(4 + 248, 0);
    host.write_bytes(write);
    EXPECT_EQ(host.read_event(), (bytes{0x04, 0x0E, 0x04, 0x01, 0x13, 0x0C, 0x00}));
    host.write_bytes({0x01, 0x14, 0x0C, 0x00});
    auto name = host.read_event();
    ASSERT_TRUE(name.has_value());
    // The five bytes from index 7 are the name's first bytes; the fifth must be the terminating
    // zero.
    EXPECT_EQ(std::string(name->begin() + 7, name->begin() + 12), std::string("host\0", 5));

    // Scan enable is set to 2, then Reset; reading it back must then give 0, not 2.
    host.write_bytes({0x01, 0x1A, 0x0C, 0x01, 0x02});
    host.read_event();
    host.write_bytes({0x01, 0x03, 0x0C, 0x00});
    host.read_event();
    host.write_bytes({0x01, 0x19, 0x0C, 0x00});
    EXPECT_EQ(host.read_event(), (bytes{0x04, 0x0E, 0x05, 0x01, 0x19, 0x0C, 0x00, 0x00}));
}

TEST(ChipState, TheCsrProfileReportsItsOwnIdentity)
{
    auto sim = start_sim("uart-csr");
    host_uart host(sim->root(), 115200);
    host.write_bytes({0x01, 0x01, 0x10, 0x00});
    const auto event = host.read_event();
    ASSERT_TRUE(event.has_value());
    ASSERT_EQ(event->size(), 15u);
    EXPECT_EQ((*event)[11], 10); // manufacturer 10
    // Bytes 13 and 14 are the subversion, low byte first. It differs from the Broadcom profile's
    // 0x6103.
    EXPECT_EQ((*event)[13] | ((*event)[14] << 8), 0x12E9);
}

} // namespace
