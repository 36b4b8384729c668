// Command faults that change when and in what order the chip answers, over
// the simulated UART: a late answer that later commands overtake (delay) or
// wait behind (hold), and bytes put on the line beside an answer (inject).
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

// ---- bytes beside an answer --------------------------------------------------

const bytes version_answer{0x04, 0x0E, 0x0C, 0x01, 0x01, 0x10, 0x00, 0x08,
                           0x00, 0x01, 0x08, 0x0F, 0x00, 0x03, 0x61};
const bytes cut_acl{0x02, 0x01, 0x20, 0x40, 0x00, 0xAA, 0xBB}; // claims 64 bytes, holds 2

bytes joined(const bytes &a, const bytes &b)
{
    bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

struct inject_case {
    const char *name;
    std::vector<std::string> faults;
    bytes line; // everything the host reads after the command
};

const inject_case inject_cases[] = {
    {"AfterTheNormalAnswer", {"cmd:0x1001=inject:50:0201204000AABB"}, joined(version_answer, cut_acl)},
    {"BeforeADelayedAnswer", {"cmd:0x1001=inject:50:0201204000aabb", "cmd:0x1001=delay:300*1"},
     joined(cut_acl, version_answer)},
    {"AfterAnAnswerDelayedLess", {"cmd:0x1001=inject:300:0201204000AABB", "cmd:0x1001=delay:50*1"},
     joined(version_answer, cut_acl)},
};

void PrintTo(const inject_case &c, std::ostream *os) { *os << c.name; }

class BytesBeside : public testing::TestWithParam<inject_case> {};

// The bytes go as they are, at their time, and the command's own answer
// fault still answers it: the order on the line shows both.
TEST_P(BytesBeside, GoAsTheyAreAtTheirTimeBesideTheAnswer)
{
    auto sim = start_sim("uart-bcm", GetParam().faults);
    host_uart host(sim->root(), 115200);
    host.write_bytes(read_version);
    EXPECT_EQ(host.read_bytes(GetParam().line.size()), GetParam().line);
    std::vector<std::string> notes;
    for (const std::string &form : GetParam().faults)
        notes.push_back("FAULT " + form);
    notes.push_back("INJECT 7 bytes beside 0x1001's answer");
    notes.push_back("NOISE C>H 7 bytes");
    EXPECT_TRUE(in_order(transcript_text(*sim), notes));
    EXPECT_TRUE(host.read_waiting().empty());
}

INSTANTIATE_TEST_SUITE_P(Times, BytesBeside, testing::ValuesIn(inject_cases),
                         [](const testing::TestParamInfo<inject_case> &row) { return std::string(row.param.name); });

// "@K" and "*N" count an inject fault's own matches: the lone byte follows
// the second answer only.
TEST(BytesBeside, CountTheirOwnMatches)
{
    auto sim = start_sim("uart-bcm", {"cmd:0x1001=inject:0:02@2*1"});
    host_uart host(sim->root(), 115200);
    bytes line;
    for (const size_t n : {version_answer.size(), version_answer.size() + 1, version_answer.size()}) {
        host.write_bytes(read_version);
        const auto got = host.read_bytes(n);
        ASSERT_TRUE(got.has_value()) << n;
        line.insert(line.end(), got->begin(), got->end());
    }
    bytes expected = joined(joined(version_answer, version_answer), bytes{0x02});
    expected.insert(expected.end(), version_answer.begin(), version_answer.end());
    EXPECT_EQ(line, expected);
    EXPECT_EQ(host.read_bytes(1, std::chrono::milliseconds(100)), std::nullopt);
}

} // namespace
