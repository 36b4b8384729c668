// Command faults that change when and in what order the chip answers, over
// the simulated UART: a late answer that later commands overtake (delay) or
// wait behind (hold).
#include "in_order.h"
#include "sim_host.h"

#include <gtest/gtest.h>

namespace {

using bytes = std::vector<uint8_t>;

const bytes read_version{0x01, 0x01, 0x10, 0x00};
const bytes read_scan{0x01, 0x19, 0x0C, 0x00};
const bytes read_address{0x01, 0x09, 0x10, 0x00};
const bytes raw_unit{0x07, 0xF0, 0x01, 0x07, 0x00};

std::string transcript_text(sim_device &sim)
{
    return sim.with_state([](sim_device_state &s) {
        std::string text;
        for (const auto &line : s.transcript.lines())
            text += line + "\n";
        return text;
    });
}

// The opcodes of the next n Command Completes, in the order they came.
std::vector<uint16_t> answered(host_uart &host, size_t n)
{
    std::vector<uint16_t> opcodes;
    while (opcodes.size() < n) {
        const auto event = host.read_event();
        if (!event || event->size() < 6 || (*event)[1] != 0x0E)
            break;
        opcodes.push_back(static_cast<uint16_t>((*event)[4] | (*event)[5] << 8));
    }
    return opcodes;
}

struct order_case {
    const char *name;
    const char *form;
    std::vector<uint16_t> order;     // the answers as they come
    std::vector<std::string> notes;  // the transcript, in this order
};

const order_case order_cases[] = {
    {"DelayIsOvertaken", "cmd:0x1001=delay:200*1", {0x0C19, 0x1009, 0x1001},
     {"FAULT cmd:0x1001=delay:200*1", "C>H 04 0e 05 01 19 0c 00 00", "C>H 04 0e 0a 01 09 10",
      "C>H 04 0e 0c 01 01 10"}},
    {"HoldKeepsTheRestBehindInOrder", "cmd:0x1001=hold:200*1", {0x1001, 0x0C19, 0x1009},
     {"FAULT cmd:0x1001=hold:200*1", "HOLD command 0x0c19 held behind 0x1001",
      "HOLD raw bytes 07 f0 01 07 00 held behind 0x1001", "HOLD command 0x1009 held behind 0x1001",
      "HOLD answer to 0x1001 sent; 3 held taken in order", "C>H 04 0e 0c 01 01 10", "C>H 04 0e 05 01 19 0c 00 00",
      "BCM raw bytes 07 f0 01 07 00 taken", "C>H 04 0e 0a 01 09 10"}},
};

void PrintTo(const order_case &c, std::ostream *os) { *os << c.name; }

class AnswerOrder : public testing::TestWithParam<order_case> {};

// Three commands and a raw unit in one write, the first answered late. (No
// HCI Reset among them: it would drop the delayed answer as lost state.)
TEST_P(AnswerOrder, LaterCommandsOvertakeADelayAndWaitBehindAHold)
{
    auto sim = start_sim("uart-bcm", {GetParam().form});
    host_uart host(sim->root(), 115200);
    bytes stream = read_version;
    for (const bytes &b : {read_scan, raw_unit, read_address})
        stream.insert(stream.end(), b.begin(), b.end());
    host.write_bytes(stream);
    EXPECT_EQ(answered(host, 3), GetParam().order);
    EXPECT_TRUE(in_order(transcript_text(*sim), GetParam().notes));
    // Used up: the next command is answered at once.
    host.write_bytes(read_version);
    EXPECT_EQ(answered(host, 1), std::vector<uint16_t>{0x1001});
}

INSTANTIATE_TEST_SUITE_P(Forms, AnswerOrder, testing::ValuesIn(order_cases),
                         [](const testing::TestParamInfo<order_case> &row) { return std::string(row.param.name); });

// A chip that loses its state drops the held answer and what waited behind
// it, and takes commands at once when it is back.
TEST(AnswerOrder, PowerLostDuringAHoldDropsTheAnswerAndWhatWasHeld)
{
    auto sim = start_sim("uart-bcm", {"cmd:0x1001=hold:600000*1"});
    host_uart host(sim->root(), 115200);
    bytes stream = read_version;
    stream.insert(stream.end(), read_scan.begin(), read_scan.end());
    host.write_bytes(stream);
    ASSERT_TRUE(wait_for_transcript(*sim, "HOLD command 0x0c19 held behind 0x1001"));
    {
        held_line power_off(sim->root(), "/dev/btpoweroff");
        ASSERT_TRUE(wait_for_transcript(*sim, "HOLD answer to 0x1001 dropped with 1 held: the chip lost its state"));
    }
    ASSERT_TRUE(wait_for_transcript(*sim, "POWER on (power-off line)"));
    host.write_bytes(read_address);
    EXPECT_EQ(answered(host, 1), std::vector<uint16_t>{0x1009});
    EXPECT_TRUE(host.read_waiting().empty()) << "nothing of the dropped commands came";
    EXPECT_FALSE(sim->with_state([](sim_device_state &s) { return s.chip.holding(); }));
}

} // namespace
