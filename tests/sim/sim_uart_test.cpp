// The simulated UART: speed agreement, autobaud, pacing, the control lines
// and faults on the line.
#include "sim_host.h"
#include "uart_link.h"

#include <gtest/gtest.h>

namespace {

using bytes = std::vector<uint8_t>;
// H4 command packet: indicator 0x01, opcode 0x0C03 least significant byte first, and no
// parameters.
const bytes hci_reset{0x01, 0x03, 0x0C, 0x00};
// Command Complete for the reset: event indicator 0x04, event code 0x0E, parameter length 4, one
// command allowed, opcode 0x0C03 and status 0.
const bytes reset_complete{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
// Command Complete with opcode 0x0000 and status 0, which the chip sends once autobaud has locked.
const bytes ready{0x04, 0x0E, 0x03, 0x01, 0x00, 0x00};

// Copies the simulator's pattern into a vector so tests can write it whole or cut it short.
bytes sync_pattern()
{
    return bytes(std::begin(SIM_AUTOBAUD_PATTERN), std::end(SIM_AUTOBAUD_PATTERN));
}

// The host runs at 1500000 while the chip stays at 115200, so the chip logs the four bytes as
// garbage, never decodes the packet and answers nothing.
TEST(UartSpeed, AHostAtAnotherSpeedIsNotUnderstood)
{
    auto sim = start_sim("uart-bcm");
    host_uart host(sim->root(), 1500000);
    host.write_bytes(hci_reset);
    ASSERT_TRUE(wait_for_transcript(*sim, "GARBAGE H>C 4 bytes: host at 1500000, chip at 115200"));
    EXPECT_TRUE(host.read_waiting().empty());
    EXPECT_FALSE(transcript_has(*sim, "H>C 01 03 0c 00"));

    // Back in step, the chip understands again.
    host.set_speed(115200);
    host.write_bytes(hci_reset);
    EXPECT_EQ(host.read_event(), reset_complete);
    EXPECT_TRUE(transcript_has(*sim, "SPEED host 1500000"));
    EXPECT_TRUE(transcript_has(*sim, "SPEED host 115200"));
}

// Every one of the 256 byte values is checked, so garbled noise can never look like the start of
// an ACL (0x02), SCO (0x03) or event (0x04) packet.
TEST(UartSpeed, GarbledBytesHoldNoPacketIndicator)
{
    for (int b = 0; b < 256; ++b) {
        const uint8_t g = sim_uart_garble(static_cast<uint8_t>(b));
        EXPECT_TRUE(g != 0x02 && g != 0x03 && g != 0x04) << b;
    }
}

TEST(UartAutobaud, AfterAResetPulseTheChipTakesTheSpeedOfTheSyncPattern)
{
    auto sim = start_sim("uart-bcm");
    host_uart host(sim->root(), 1500000);
    {
        held_line reset(sim->root(), "/dev/btreset");
        ASSERT_TRUE(wait_for_transcript(*sim, "LINE reset asserted"));
        host.write_bytes(hci_reset);
        ASSERT_TRUE(wait_for_transcript(*sim, "IGNORED H>C 4 bytes: chip held in reset"));
    }
    ASSERT_TRUE(wait_for_transcript(*sim, "AUTOBAUD waiting for the sync pattern"));
    host.write_bytes(sync_pattern());
    EXPECT_EQ(host.read_event(), ready);
    EXPECT_TRUE(transcript_has(*sim, "SPEED chip 1500000 (autobaud)"));
    host.write_bytes(hci_reset);
    EXPECT_EQ(host.read_event(), reset_complete);
}

TEST(UartAutobaud, BytesBeforeTheWholePatternAreIgnored)
{
    auto sim = start_sim("uart-bcm");
    host_uart host(sim->root(), 115200);
    // An unnamed temporary is destroyed at the end of the statement, so the reset line is asserted
    // and released at once, as one pulse.
    held_line(sim->root(), "/dev/btreset");
    ASSERT_TRUE(wait_for_transcript(*sim, "AUTOBAUD waiting for the sync pattern"));
    bytes partial = sync_pattern();
    // Only the first 7 bytes of the pattern are sent. The reset that follows does not continue the
    // pattern, so the chip discards what it has and keeps waiting for a whole one.
    partial.resize(7);
    host.write_bytes(partial);
    host.write_bytes(hci_reset); // breaks the pattern
    ASSERT_TRUE(wait_for_transcript(*sim, "IGNORED H>C"));
    host.write_bytes(sync_pattern());
    EXPECT_EQ(host.read_event(), ready);
}

TEST(UartPacing, TenBitsAByteAtTheLineRate)
{
    // At ten bits per byte the counts are nanoseconds: 10 / 115200 s = 86805.5 ns, truncated to
    // 86805, and 10 / 3000000 s = 3333.3 ns, truncated to 3333.
    EXPECT_EQ(sim_uart_byte_time(115200).count(), 86805);
    EXPECT_EQ(sim_uart_byte_time(3000000).count(), 3333);

    // A Read Local Name answer (258 bytes on the line) cannot arrive sooner
    // than its time on the line.
    auto sim = start_sim("uart-bcm", {}, /*unpaced=*/false);
    // With pacing on, the 255-byte event (indicator included) must take at least 255 × 86805 ns,
    // about 22.1 ms, to arrive at 115200.
    host_uart host(sim->root(), 115200);
    const auto start = std::chrono::steady_clock::now();
    host.write_bytes({0x01, 0x14, 0x0C, 0x00});
    const auto event = host.read_event();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->size(), 255u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, sim_uart_byte_time(115200) * 255);
}

TEST(UartLines, AChipHeldInPowerOffIsSilentAndLosesItsState)
{
    auto sim = start_sim("uart-bcm");
    host_uart host(sim->root(), 115200);
    // Write Scan Enable (0x0C1A) with value 0x03 sets state that a power cycle must wipe.
    host.write_bytes({0x01, 0x1A, 0x0C, 0x01, 0x03});
    ASSERT_TRUE(host.read_event().has_value());
    {
        // While this holder lives the chip is off: it ignores commands and sends nothing back.
        held_line power_off(sim->root(), "/dev/btpoweroff");
        ASSERT_TRUE(wait_for_transcript(*sim, "LINE power-off asserted"));
        host.write_bytes(hci_reset);
        ASSERT_TRUE(wait_for_transcript(*sim, "IGNORED H>C 4 bytes: chip powered off"));
        EXPECT_TRUE(host.read_waiting().empty());
    }
    ASSERT_TRUE(wait_for_transcript(*sim, "POWER on (power-off line)"));
    host.write_bytes({0x01, 0x19, 0x0C, 0x00});
    // Read Scan Enable (0x0C19) answering 0x00 shows the earlier 0x03 was lost with the power.
    EXPECT_EQ(host.read_event(), (bytes{0x04, 0x0E, 0x05, 0x01, 0x19, 0x0C, 0x00, 0x00})) << "scan enable lost";
    // Two boots: the one at start and the one when the power-off line is released.
    EXPECT_EQ(sim->with_state([](sim_device_state &s) { return s.chip.boots(); }), 2u);
}

TEST(UartLines, TheWakeLineFollowsItsNodeWhileHoldersOverlap)
{
    auto sim = start_sim("uart-bcm");
    {
        held_line wake(sim->root(), "/dev/btwake");
        ASSERT_TRUE(wait_for_transcript(*sim, "LINE wake asserted"));
        EXPECT_TRUE(sim->with_state([](sim_device_state &s) { return s.chip.wake(); }));
        // A second holder opens and closes while the first still holds the line. Wake must stay
        // asserted until the first holder goes away.
        held_line(sim->root(), "/dev/btwake"); // a second holder opens and closes
    }
    ASSERT_TRUE(wait_for_transcript(*sim, "LINE wake released"));
    sim->stop();
    // Reading the state after stop still works. The wake line must have been opened at least once
    // and must end deasserted.
    EXPECT_GE(sim->with_state([](sim_device_state &s) { return s.lines.opens(SIM_LINE_WAKE); }), 1u);
    EXPECT_FALSE(sim->with_state([](sim_device_state &s) { return s.chip.wake(); }));
}

struct fault_case {
    const char *name;
    const char *form;
    bytes answer; // what the host reads; empty: nothing within the wait
};

// Every form targets HCI Reset (0x0C03). The test appends "*1" so each fault fires on exactly one
// matching command.
const fault_case fault_cases[] = {
    {"Status", "cmd:0x0c03=status:0x0c", {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x0C}},
    {"Short", "cmd:0x0c03=short", {0x04, 0x0E, 0x03, 0x01, 0x03, 0x0C}},
    {"Delay", "cmd:0x0c03=delay:30", reset_complete},
    {"Silent", "cmd:0x0c03=silent", {}},
    {"Garbage", "cmd:0x0c03=garbage", {}},
};

// Lets gtest print a case by its short name instead of dumping its bytes.
void PrintTo(const fault_case &c, std::ostream *os)
{
    *os << c.name;
}

class UartFaults : public testing::TestWithParam<fault_case> {};

TEST_P(UartFaults, TheChosenCommandIsAnsweredAsTheFaultSays)
{
    auto sim = start_sim("uart-bcm", {std::string(GetParam().form) + "*1"});
    host_uart host(sim->root(), 115200);
    host.write_bytes(hci_reset);
    ASSERT_TRUE(wait_for_transcript(*sim, std::string("FAULT ") + GetParam().form));
    // An empty answer means nothing is expected within 50 ms, neither for silence nor for garbled
    // output.
    if (GetParam().answer.empty())
        EXPECT_EQ(host.read_event(std::chrono::milliseconds(50)), std::nullopt);
    else
        EXPECT_EQ(host.read_event(), GetParam().answer);
    // Used up after one match: the next reset is answered normally.
    host.write_bytes(hci_reset);
    EXPECT_EQ(host.read_event(), reset_complete);
}

// The name generator makes the test names end in the row's name, e.g.
// Kinds/UartFaults.TheChosenCommandIsAnsweredAsTheFaultSays/Status.
INSTANTIATE_TEST_SUITE_P(Kinds, UartFaults, testing::ValuesIn(fault_cases),
                         [](const testing::TestParamInfo<fault_case> &row) { return std::string(row.param.name); });

TEST(UartFaults, ADroppedConnectionEndsTheHostsReads)
{
    // No "*1" is appended here: a drop on Read Local Version (0x1001) closes the simulated line.
    auto sim = start_sim("uart-bcm", {"cmd:0x1001=drop"});
    host_uart host(sim->root(), 115200);
    host.write_bytes({0x01, 0x01, 0x10, 0x00});
    // read_until_closed returning zero or less within 5 s means the host saw the connection end.
    EXPECT_LE(host.read_until_closed(std::chrono::milliseconds(5000)), 0);
    EXPECT_TRUE(transcript_has(*sim, "UART connection dropped"));
}

} // namespace
