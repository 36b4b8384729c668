// The answers still owed, as a value driven by events alone: no chip, no
// binding, no clock but the moments the cases give.
#include "test_packets.h"
#include "transport/hci_opcodes.h"
#include "transport/hci_owed_answers.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// ADDRESS and SLEEP are two distinct vendor opcodes. The cases rely only on their differing from
// each other and from HCI_OP_RESET.
constexpr uint16_t ADDRESS = BCM_OP_WRITE_BD_ADDR;
constexpr uint16_t SLEEP = BCM_OP_SET_SLEEP_MODE;

// Builds a deadline straight from a nanosecond count, so each case sets its moments with no clock;
// for example, at(100) is the moment 100.
os_deadline at(uint64_t ns) { return {ns}; }

// Copies a packet made by the test_packets helpers into an hci_event, and sets came to its byte
// count so the take sees exactly that many bytes.
hci_event event_from(const octets &bytes)
{
    hci_event event;
    std::copy(bytes.begin(), bytes.end(), event.bytes);
    event.came = static_cast<uint16_t>(bytes.size());
    return event;
}

// The caller's own test for the further event: it needs has(3) to hold and the third byte to be
// 0xF0. So event_of(HCI_EVENT_VENDOR, {0xF0, ...}) pays the row, while {0xAA} leaves it owed.
bool report_check(const hci_event &event, uint32_t) { return event.has(3) && event.bytes[2] == 0xF0; }
// Does nothing; only its address matters, as the marker the paid form must carry back.
void followed(uint16_t, uint32_t) {}

// Asks for a further vendor event, judged by report_check, after the command is accepted. A
// Command Complete of status 0 therefore leaves the row pending instead of paying it.
constexpr hci_answer_form REPORT{.further_event = HCI_EVENT_VENDOR, .is_answer = report_check};
// A form with a follow-up and a value, both of which must come back untouched in the taking.
constexpr hci_answer_form SPEED{.late_accepted = followed, .value = 3000000};

// One command owed, then one event taken: what it settles.
struct taking_case {
    const char *name;
    std::vector<uint16_t> owed; // in turn, each with the form below when it is ADDRESS
    hci_answer_form form;
    octets event;
    // HCI_NO_COMMAND when nothing is in flight, or hci_command_in_flight(op) to say which
    // command's answer the reader is itself waiting for.
    hci_reader reader;
    hci_owed_verdict verdict;
    uint16_t opcode;
    bool cut, accepted, others_ended;
    // Rows still counted by hci_owed_total after the single take.
    size_t owed_after;
};

// Lets gtest name a failing case by its name rather than by dumping its packet bytes.
void PrintTo(const taking_case &c, std::ostream *os) { *os << c.name; }

class OwedTaking : public testing::TestWithParam<taking_case> {};

TEST_P(OwedTaking, SaysWhatTheEventSettled)
{
    const taking_case &c = GetParam();
    // Every opcode in the case is owed at moment 100. Only ADDRESS rows get the case's form; the
    // others get an empty one.
    hci_owed_table owed{};
    for (const uint16_t opcode : c.owed)
        hci_owed_owe(owed, opcode, opcode == ADDRESS ? c.form : hci_answer_form{}, at(100));
    const hci_owed_taking t = hci_owed_take(owed, event_from(c.event), c.reader);
    EXPECT_EQ(t.verdict, c.verdict);
    // A NOT_OWED taking names no row, so the cases put 0 there and it is not compared.
    if (c.verdict != HCI_OWED_NOT_OWED) {
        EXPECT_EQ(t.opcode, c.opcode);
    }
    EXPECT_EQ(t.cut, c.cut);
    EXPECT_EQ(t.accepted, c.accepted);
    EXPECT_EQ(t.others_ended, c.others_ended);
    EXPECT_EQ(hci_owed_total(owed), c.owed_after);
}

// Truncates an event to its first length bytes. A Command Complete cut to 5 bytes ends before its
// status byte, which the case expects to pay the row with cut set and accepted false.
octets cut_to(octets event, size_t length)
{
    event.resize(length);
    return event;
}

// Traces worth knowing. A status-0 Command Status keeps the row pending, while a nonzero one pays
// it. The in-flight command claims its own opcode's answer, leaving the owed row in place. An
// unasked Reset answer is reported but settles nothing. An owed Reset pays late and ends the
// ADDRESS row too, leaving 0. The in-flight Reset's answer ends the other rows, but when two older
// Resets are owed, both stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, OwedTaking,
    testing::Values(
        taking_case{"its_late_acceptance", {ADDRESS}, {}, command_complete(ADDRESS, 0), HCI_NO_COMMAND,
                    HCI_OWED_PAID, ADDRESS, false, true, false, 0},
        taking_case{"its_late_refusal", {ADDRESS}, {}, command_complete(ADDRESS, 0x12), HCI_NO_COMMAND,
                    HCI_OWED_PAID, ADDRESS, false, false, false, 0},
        taking_case{"the_same_opcode_in_flight_takes_it_as_its_own", {ADDRESS}, {}, command_complete(ADDRESS, 0),
                    hci_command_in_flight(ADDRESS), HCI_OWED_NOT_OWED, 0, false, false, false, 1},
        taking_case{"another_commands_answer", {ADDRESS}, {}, command_complete(SLEEP, 0), HCI_NO_COMMAND,
                    HCI_OWED_NOT_OWED, 0, false, false, false, 1},
        taking_case{"a_command_status_of_status_0_is_pending", {ADDRESS}, {}, command_status(ADDRESS, 0),
                    HCI_NO_COMMAND, HCI_OWED_PENDING, ADDRESS, false, false, false, 1},
        taking_case{"a_command_status_refusal_pays", {ADDRESS}, {}, command_status(ADDRESS, 0x0C), HCI_NO_COMMAND,
                    HCI_OWED_PAID, ADDRESS, false, false, false, 0},
        taking_case{"cut_before_its_status", {ADDRESS}, {}, cut_to(command_complete(ADDRESS, 0), 5), HCI_NO_COMMAND,
                    HCI_OWED_PAID, ADDRESS, true, false, false, 0},
        taking_case{"an_event_owed_after_its_acceptance", {ADDRESS}, REPORT, command_complete(ADDRESS, 0),
                    HCI_NO_COMMAND, HCI_OWED_PENDING, ADDRESS, false, false, false, 1},
        taking_case{"the_event_by_the_callers_own_check", {ADDRESS}, REPORT,
                    event_of(HCI_EVENT_VENDOR, {0xF0, 0x00, 0x03}), HCI_NO_COMMAND, HCI_OWED_PAID, ADDRESS, false,
                    false, false, 0},
        taking_case{"another_vendor_event", {ADDRESS}, REPORT, event_of(HCI_EVENT_VENDOR, {0xAA}), HCI_NO_COMMAND,
                    HCI_OWED_NOT_OWED, 0, false, false, false, 1},
        taking_case{"a_reset_answer_nobody_asked_for", {ADDRESS}, {}, command_complete(HCI_OP_RESET, 0),
                    HCI_NO_COMMAND, HCI_OWED_RESET_UNASKED, HCI_OP_RESET, false, false, false, 1},
        taking_case{"the_answer_of_a_reset_owed", {HCI_OP_RESET, ADDRESS}, {}, command_complete(HCI_OP_RESET, 0),
                    HCI_NO_COMMAND, HCI_OWED_RESET_LATE, HCI_OP_RESET, false, false, true, 0},
        taking_case{"the_answer_of_the_reset_in_flight", {ADDRESS}, {}, command_complete(HCI_OP_RESET, 0),
                    hci_command_in_flight(HCI_OP_RESET), HCI_OWED_RESET_OWN, HCI_OP_RESET, false, false, true, 0},
        taking_case{"the_reset_in_flight_leaves_older_resets_owed", {HCI_OP_RESET, HCI_OP_RESET}, {},
                    command_complete(HCI_OP_RESET, 0), hci_command_in_flight(HCI_OP_RESET), HCI_OWED_RESET_OWN,
                    HCI_OP_RESET, false, false, false, 2},
        taking_case{"nothing_owed", {}, {}, command_complete(HCI_OP_RESET, 0), HCI_NO_COMMAND, HCI_OWED_NOT_OWED, 0,
                    false, false, false, 0}),
    [](const testing::TestParamInfo<taking_case> &row) { return std::string(row.param.name); });

// A late acceptance hands back the form, so that what it asks is followed.
TEST(OwedAnswers, APaidRowHandsBackItsForm)
{
    hci_owed_table owed{};
    // Owing the baud-rate command with SPEED, so that a late acceptance must return that form.
    hci_owed_owe(owed, BCM_OP_UPDATE_UART_BAUD_RATE, SPEED, at(100));
    const hci_owed_taking t = hci_owed_take(owed, event_from(command_complete(BCM_OP_UPDATE_UART_BAUD_RATE, 0)),
                                            HCI_NO_COMMAND);
    EXPECT_TRUE(t.accepted);
    EXPECT_EQ(t.form.late_accepted, &followed);
    EXPECT_EQ(t.form.value, 3000000u);
}

// Until when the next command waits: the latest awaited time still ahead,
// asked as often as one likes; none once given up, until the chip answers.
TEST(OwedAnswers, TheWaitIsAQueryAndGivingUpEndsIt)
{
    hci_owed_table owed{};
    hci_owed_owe(owed, ADDRESS, {}, at(100));
    hci_owed_owe(owed, SLEEP, {}, at(300));
    // 100 and 300 are awaited, and from moment 50 the latest still ahead is 300. Asking twice
    // gives 300 both times, so the query takes nothing away.
    EXPECT_EQ(hci_owed_awaited_until(owed, at(50)).at_ns, 300u);
    EXPECT_EQ(hci_owed_awaited_until(owed, at(50)).at_ns, 300u);
    // At 300 no awaited moment lies ahead, so 0 means there is nothing to wait for. A moment equal
    // to now counts as passed.
    EXPECT_EQ(hci_owed_awaited_until(owed, at(300)).at_ns, 0u);

    // Given up as of 200: only what was awaited after then is named.
    const hci_owed_given_up given = hci_owed_give_up(owed, at(200));
    ASSERT_EQ(given.count, 1u);
    EXPECT_EQ(given.opcodes[0], SLEEP);
    EXPECT_EQ(hci_owed_total(owed), 2u); // still dropped when they come
    // While given up, even a new row awaited until 500 gives no wait from 400. Once
    // hci_owed_chip_answered is called, the same query gives 500.
    hci_owed_owe(owed, ADDRESS, {}, at(500));
    EXPECT_EQ(hci_owed_awaited_until(owed, at(400)).at_ns, 0u);
    hci_owed_chip_answered(owed);
    EXPECT_EQ(hci_owed_awaited_until(owed, at(400)).at_ns, 500u);

    // Returns true when it ended rows. A second call on the emptied table returns false.
    EXPECT_TRUE(hci_owed_end_all(owed));
    EXPECT_FALSE(hci_owed_end_all(owed));
    EXPECT_EQ(hci_owed_total(owed), 0u);
}

// No answer is forgotten for want of room: with every row but the last owed,
// only an owed opcode or an HCI Reset may go.
TEST(OwedAnswers, TheLastRowIsAResets)
{
    hci_owed_table owed{};
    // Fills all rows but one with distinct opcodes 0xFD00, 0xFD01 and so on.
    for (uint16_t opcode = 0xFD00; opcode < 0xFD00 + HCI_OWED_ROWS - 1; ++opcode)
        hci_owed_owe(owed, opcode, {}, at(100));
    // With one row left, a new opcode is refused, while an opcode already owed or HCI_OP_RESET may
    // still take it.
    EXPECT_FALSE(hci_owed_room_for(owed, 0xFE00));
    EXPECT_TRUE(hci_owed_room_for(owed, 0xFD00));
    EXPECT_TRUE(hci_owed_room_for(owed, HCI_OP_RESET));
    // Owing 0xFD00 a second time takes the last row as its own, so the total reaches
    // HCI_OWED_ROWS.
    hci_owed_owe(owed, 0xFD00, {}, at(100));
    EXPECT_EQ(hci_owed_total(owed), HCI_OWED_ROWS);
}

} // namespace
