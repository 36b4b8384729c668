// The send-and-wait routine and the two identity queries, against a chip
// played in-process.
#include "temp_device_root.h"
#include "test_chip.h"
#include "os/sleep.h"
#include "transport/hci_device.h"
#include "transport/hci_exchange.h"
#include "transport/hci_identity.h"
#include "transport/hci_opcodes.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

class HciExchange : public testing::Test {
protected:
    void SetUp() override { test_chip_install(chip, test_standard_family); }
    void TearDown() override { test_chip_remove(); }
    test_chip chip;
};

TEST_F(HciExchange, SendsTheFramedCommandAndCopiesItsOwnCommandComplete)
{
    chip.events = {event_of(0x13, {1, 2, 3}), command_status(HCI_OP_SET_EVENT_FILTER, 0),
                   command_complete(HCI_OP_WRITE_SCAN_ENABLE, 0x12, {7}),
                   command_complete(HCI_OP_SET_EVENT_FILTER, 0x12, {8})};
    const uint8_t params[] = {0xAA, 0xBB};
    uint8_t reply[255] = {};
    size_t length = 99;
    EXPECT_EQ(hci_send_command_wait(HCI_OP_SET_EVENT_FILTER, params, sizeof params, reply, &length, 0x0E), 0);
    ASSERT_EQ(chip.commands().size(), 1u);
    EXPECT_EQ(hex(chip.commands()[0].unframed()), "05 0C 02 AA BB");
    // Another command's Command Complete is no answer to this one; its own,
    // refused or not, is.
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(hex(octets(reply, reply + length)), "01 05 0C 12 08");
    EXPECT_TRUE(chip.events.empty());
}

struct unanswered_case {
    const char *name;
    int32_t send_result;  // of the binding's send_command
    octets event;         // the one event the chip has, if any
    uint8_t wait_event;
    int reads;            // how many reads the wait made
};

void PrintTo(const unanswered_case &c, std::ostream *os) { *os << c.name; }

class UnansweredCommand : public HciExchange, public testing::WithParamInterface<unanswered_case> {};

// A command that was not sent is never waited for (the kernel HCI binding's 1
// is a failed send too); a refusal ends a wait for another event at once.
TEST_P(UnansweredCommand, EndsTheExchangeAtOnceWithMinusOne)
{
    const unanswered_case &c = GetParam();
    chip.send_result = c.send_result;
    if (!c.event.empty())
        chip.events = {c.event, event_of(0xFF, {0x42})};
    uint8_t reply[255];
    size_t length = 7;
    EXPECT_EQ(hci_send_command_wait(HCI_OP_VENDOR, nullptr, 0, reply, &length, c.wait_event), -1);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(chip.reads, c.reads);
    EXPECT_EQ(hci_send_command_wait(HCI_OP_VENDOR, nullptr, 0, nullptr, nullptr, c.wait_event),
              c.send_result != 0 ? -1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnansweredCommand,
    testing::Values(unanswered_case{"write_refused", -1, {}, 0x0E, 0},
                    unanswered_case{"oversized_on_kernel_hci", 1, {}, 0x0E, 0},
                    unanswered_case{"vendor_refused_by_complete", 0, command_complete(HCI_OP_VENDOR, 0x01), 0xFF, 1},
                    unanswered_case{"vendor_refused_by_status", 0, command_status(HCI_OP_VENDOR, 0x0C), 0xFF, 1},
                    unanswered_case{"command_refused_by_status", 0, command_status(HCI_OP_VENDOR, 0x01), 0x0E, 1}),
    [](const auto &row) { return std::string(row.param.name); });

TEST_F(HciExchange, WithoutAReplyItReadsNothing)
{
    EXPECT_EQ(hci_send_command_wait(HCI_OP_RESET, nullptr, 0, nullptr, nullptr, 0x0E), 0);
    EXPECT_EQ(hex(chip.commands().at(0).unframed()), "03 0C 00");
    EXPECT_EQ(chip.reads, 0);
}

TEST_F(HciExchange, RefusesParameterBlocksOf256Bytes)
{
    const octets params(256, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(hci_send_command_wait(HCI_OP_RESET, params.data(), params.size(), nullptr, nullptr, 0x0E), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid packet size specified. Ignoring command.");
    EXPECT_TRUE(chip.commands().empty());
    const octets most(255, 2);
    chip.respond = [](test_chip &c, const test_chip_packet &) {
        c.events.push_back(command_complete(HCI_OP_VENDOR, 0));
    };
    uint8_t reply[255];
    size_t length = 0;
    EXPECT_EQ(hci_send_command_wait(HCI_OP_VENDOR, most.data(), most.size(), reply, &length, 0x0E), 0);
    EXPECT_EQ(chip.commands().at(0).unframed().size(), 258u);
}

TEST_F(HciExchange, AFailedReadEndsTheWaitWithNoReply)
{
    chip.events = {event_of(0x13, {1})};
    uint8_t reply[255];
    size_t length = 7;
    EXPECT_EQ(hci_send_command_wait(HCI_OP_READ_LOCAL_VERSION, nullptr, 0, reply, &length, 0x0E), -1);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(chip.reads, 2);
}

TEST_F(HciExchange, VendorCommandsWaitForTheVendorEvent)
{
    chip.events = {command_complete(HCI_OP_VENDOR, 0), event_of(0xFF, {0x42, 0x43})};
    const uint8_t params[] = {9};
    uint8_t reply[255];
    size_t length = 0;
    EXPECT_EQ(hci_send_vendor_command(params, 1, reply, &length), 0);
    EXPECT_EQ(hex(chip.commands().at(0).unframed()), "00 FC 01 09");
    EXPECT_EQ(hex(octets(reply, reply + length)), "42 43");
}

TEST_F(HciExchange, LocalNameSkipsOtherCompletesAndTakes248BytesWhole)
{
    const std::string full(248, 'n');
    chip.events = {command_complete(HCI_OP_READ_LOCAL_VERSION, 0, {1, 2}), name_complete(full)};
    char name[249] = {};
    uint8_t length = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(hci_read_local_name(name, &length, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Local Name: " + full + "\n");
    EXPECT_EQ(hex(chip.commands().at(0).unframed()), "14 0C 00");
    EXPECT_EQ(length, 248);
    EXPECT_EQ(std::string(name), full);
}

TEST_F(HciExchange, LocalNameEndsAtItsNulOrAtTheEventsOwnEnd)
{
    chip.events = {name_complete("BCM43430B1 x"), name_complete("shortname", 5)};
    char name[249] = {};
    uint8_t length = 0;
    EXPECT_EQ(hci_read_local_name(name, &length, 0), 0);
    EXPECT_EQ(length, 12);
    EXPECT_STREQ(name, "BCM43430B1 x");
    std::memset(name, 0, sizeof name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(hci_read_local_name(name, &length, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Local Name: short\n");
    EXPECT_EQ(length, 5);
    EXPECT_EQ(hci_read_local_name(name, &length, 0), -1);
}

// Only values of a whole, accepted answer are printed or stored.
TEST_F(HciExchange, ARefusedOrCutIdentityAnswerGivesNothing)
{
    octets cut = version_complete(8, 0x1234, 9, 15, 0x4109);
    cut.resize(cut.size() - 1);
    cut[1] = static_cast<uint8_t>(cut.size() - 2);
    chip.events = {command_complete(HCI_OP_READ_LOCAL_VERSION, 0x01, {8, 0x34, 0x12, 9, 15, 0, 9, 0x41}), cut,
                   command_complete(HCI_OP_READ_LOCAL_NAME, 0x0C)};
    uint16_t manufacturer = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(hci_read_local_version(&manufacturer, nullptr, nullptr, nullptr, nullptr, 1), -1);
    EXPECT_EQ(hci_read_local_version(&manufacturer, nullptr, nullptr, nullptr, nullptr, 1), -1);
    char name[249] = {};
    EXPECT_EQ(hci_read_local_name(name, nullptr, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(manufacturer, 7);
    EXPECT_STREQ(name, "");
}

TEST_F(HciExchange, VersionIsPrintedAndStored)
{
    chip.events = {command_complete(HCI_OP_READ_LOCAL_NAME, 0), version_complete(8, 0x1234, 9, 15, 0x4109)};
    uint16_t manufacturer = 0, revision = 0, subversion = 0;
    uint8_t version = 0, lmp = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(hci_read_local_version(&manufacturer, &version, &revision, &lmp, &subversion, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Radio Manufacturer:            Broadcom\n"
                                                      "Bluetooth HCI Specification:   4.2\n"
                                                      "Bluetooth HCI Revision:        0x1234\n"
                                                      "Bluetooth LMP Version:         0x09\n"
                                                      "Bluetooth LMP Subversion:      0x4109\n");
    EXPECT_EQ(hex(chip.commands().at(0).unframed()), "01 10 00");
    EXPECT_EQ(manufacturer, 15);
    EXPECT_EQ(version, 8);
    EXPECT_EQ(revision, 0x1234);
    EXPECT_EQ(lmp, 9);
    EXPECT_EQ(subversion, 0x4109);
}

struct name_case {
    uint8_t version;
    uint16_t manufacturer;
    const char *version_text;
    const char *manufacturer_text;
};

void PrintTo(const name_case &c, std::ostream *os)
{
    *os << "version " << int{c.version} << ", manufacturer " << c.manufacturer;
}

class VersionNames : public HciExchange, public testing::WithParamInterface<name_case> {};

TEST_P(VersionNames, NameTheVersionAndTheManufacturer)
{
    const name_case &c = GetParam();
    chip.events = {version_complete(c.version, 0, 0, c.manufacturer, 0)};
    testing::internal::CaptureStdout();
    ASSERT_EQ(hci_read_local_version(nullptr, nullptr, nullptr, nullptr, nullptr, 1), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(std::string("Radio Manufacturer:            ") + c.manufacturer_text + "\n"), std::string::npos);
    EXPECT_NE(out.find(std::string("Bluetooth HCI Specification:   ") + c.version_text + "\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, VersionNames,
                         testing::Values(name_case{0, 10, "1.0B", "CSR"}, name_case{1, 13, "1.1", "Texas Instruments"},
                                         name_case{2, 15, "1.2", "Broadcom"}, name_case{3, 76, "2.0", "Orvex"},
                                         name_case{4, 0, "2.1", "<Unknown>"}, name_case{5, 2, "3.0", "<Unknown>"},
                                         name_case{6, 1000, "4.0", "<Unknown>"}, name_case{7, 15, "4.1", "Broadcom"},
                                         name_case{9, 15, "NULL", "Broadcom"}, name_case{0xFF, 15, "NULL", "Broadcom"}));

TEST(HciExchangeClosed, IdentityQueriesNeedAnOpenDevice)
{
    hci_device_reset(current_device);
    testing::internal::CaptureStderr();
    EXPECT_EQ(hci_read_local_name(nullptr, nullptr, 1), 3);
    EXPECT_EQ(hci_read_local_version(nullptr, nullptr, nullptr, nullptr, nullptr, 1), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Device not open yet, use 'device' to open it.\n"
                                                      "Device not open yet, use 'device' to open it.\n");
}


// ---- Answers still owed ------------------------------------------------------

// A command whose write failed but may have reached the chip owes its answer;
// every exchange after it drops that answer wherever it comes.
struct late_case {
    const char *name;
    std::vector<octets> before;         // what the chip sends after the failed write
    uint16_t next;                      // the next command; the chip answers it with...
    octets answer;                      // ...this, once it has been sent
    int result;                         // of hci_send_command_wait for the next command
    std::string reply;                  // its reply
    std::vector<std::string> records;   // the error records, after the failed write's own
    size_t owed_after;
};

void PrintTo(const late_case &c, std::ostream *os) { *os << c.name; }

class LateAnswer : public HciExchange, public testing::WithParamInterface<late_case> {
protected:
    temp_device_root root;
};

TEST_P(LateAnswer, IsNeverTakenForAnotherCommands)
{
    const late_case &c = GetParam();
    chip.send_result = -1;
    chip.failed_write_reached = true;
    uint8_t reply[255];
    size_t length = 0;
    EXPECT_EQ(hci_send_command_wait(BCM_OP_WRITE_BD_ADDR, nullptr, 0, reply, &length, 0x0E), -1);
    EXPECT_EQ(hci_owed_answers(), 1u);

    chip.send_result = 0;
    chip.events.assign(c.before.begin(), c.before.end());
    const octets answer = c.answer;
    chip.respond = [answer](test_chip &f, const test_chip_packet &) { f.events.push_back(answer); };
    EXPECT_EQ(hci_send_command_wait(c.next, nullptr, 0, reply, &length, 0x0E), c.result);
    EXPECT_EQ(hex(octets(reply, reply + length)), c.reply);
    std::vector<std::string> records{"HCI command 0xFC01 may have reached the chip, though its write failed"};
    records.insert(records.end(), c.records.begin(), c.records.end());
    EXPECT_EQ(root.messages("error"), records);
    EXPECT_EQ(hci_owed_answers(), c.owed_after);
    EXPECT_TRUE(chip.events.empty());
}

constexpr char dropped[] = "HCI command 0xFC01: its late answer came and was dropped";

INSTANTIATE_TEST_SUITE_P(
    Cases, LateAnswer,
    testing::Values(
        late_case{"dropped_before_another_opcodes_answer",
                  {command_complete(BCM_OP_WRITE_BD_ADDR, 0)},
                  HCI_OP_READ_BD_ADDR,
                  command_complete(HCI_OP_READ_BD_ADDR, 0, {1, 2, 3, 4, 5, 6}),
                  0,
                  "01 09 10 00 01 02 03 04 05 06",
                  {dropped},
                  0},
        // Given up on, it is still dropped when it comes.
        late_case{"dropped_when_it_comes_after_the_command_went",
                  {},
                  HCI_OP_READ_BD_ADDR,
                  command_complete(BCM_OP_WRITE_BD_ADDR, 0),
                  -1,
                  "",
                  {"HCI command 0xFC01: its late answer did not come; the next one goes out",
                   "HCI command 0xFC01: its late answer came and was dropped",
                   "HCI command 0x1009: the read failed before its answer came; the answer is owed"},
                  1},
        late_case{"a_refusal_by_command_status_is_the_late_answer_too",
                  {command_status(BCM_OP_WRITE_BD_ADDR, 0x0C)},
                  HCI_OP_READ_BD_ADDR,
                  command_complete(HCI_OP_READ_BD_ADDR, 0x01),
                  0,
                  "01 09 10 01",
                  {dropped},
                  0},
        // The same opcode again: the old answer is waited for before the
        // command goes, so the chip's refusal of the new one is what it gets.
        late_case{"the_same_opcode_takes_the_first_answer_as_the_old_one",
                  {command_complete(BCM_OP_WRITE_BD_ADDR, 0)},
                  BCM_OP_WRITE_BD_ADDR,
                  command_complete(BCM_OP_WRITE_BD_ADDR, 0x12),
                  0,
                  "01 01 FC 12",
                  {dropped},
                  0},
        // Once the wait has given up, nothing tells the two answers apart:
        // the first is taken, and the other still owed.
        late_case{"the_same_opcode_goes_out_once_the_old_answer_did_not_come",
                  {},
                  BCM_OP_WRITE_BD_ADDR,
                  command_complete(BCM_OP_WRITE_BD_ADDR, 0),
                  0,
                  "01 01 FC 00",
                  {"HCI command 0xFC01: its late answer did not come; the next one goes out"},
                  1},
        // A reset ends every debt: the chip has dropped what it held.
        late_case{"a_reset_answer_ends_every_debt",
                  {},
                  HCI_OP_RESET,
                  command_complete(HCI_OP_RESET, 0),
                  0,
                  "01 03 0C 00",
                  {"HCI Reset answered: no late answer of another command is owed any more"},
                  0}),
    [](const testing::TestParamInfo<late_case> &row) { return std::string(row.param.name); });

// A Command Complete of another opcode ends a setter's wait as a bad answer;
// the setter's own answer is then still owed.
TEST_F(HciExchange, AnotherOpcodesAnswerLeavesTheSettersOwnOwed)
{
    temp_device_root root;
    chip.events = {command_complete(BCM_OP_SET_SLEEP_MODE, 0), command_complete(BCM_OP_WRITE_BD_ADDR, 0),
                   command_complete(HCI_OP_READ_LOCAL_NAME, 0, {'n', 0})};
    hci_exchange x;
    ASSERT_EQ(hci_exchange_send(x, {.opcode = BCM_OP_WRITE_BD_ADDR}), 0);
    EXPECT_EQ(hci_exchange_confirm(x), -1);
    EXPECT_EQ(hci_owed_answers(), 1u);
    char name[249] = {};
    EXPECT_EQ(hci_read_local_name(name, nullptr, 0), 0);
    EXPECT_STREQ(name, "n");
    EXPECT_EQ(hci_owed_answers(), 0u);
    EXPECT_EQ(root.log_count("HCI command 0xFC01: its late answer came and was dropped"), 1);
}

// A command sent on purpose without a wait owes nothing: the next command of
// that opcode does not wait for it.
TEST_F(HciExchange, ACommandSentWithoutAWaitOwesNothing)
{
    EXPECT_EQ(hci_send_command_wait(HCI_OP_VENDOR, nullptr, 0, nullptr, nullptr, 0xFF), 0);
    EXPECT_EQ(hci_owed_answers(), 0u);
}

// ---- One command in flight -------------------------------------------------

// A chip that keeps silent does so to each read's deadline; the commands of
// these cases wait 30 ms for their answers.
constexpr uint32_t SHORT_MS = 30;

class InFlight : public HciExchange {
protected:
    void SetUp() override
    {
        HciExchange::SetUp();
        chip.silence_lasts_to_the_deadline = true;
    }
    // Sends the command and takes its status, as the chip families do.
    int status_of(uint16_t opcode, const octets &params = {})
    {
        hci_event answer;
        return hci_command_status(opcode, params, answer, SHORT_MS);
    }
    // A command of the opcode that the chip never answers: its answer is owed.
    void owe(uint16_t opcode)
    {
        chip.faults.push_back({FAULT_SILENT, opcode, 0, 0, 1});
        ASSERT_EQ(status_of(opcode), HCI_NO_ANSWER);
    }
    // The chip answers every command it takes, in turn.
    void answer_every_command()
    {
        chip.respond = [](test_chip &c, const test_chip_packet &p) {
            if (p.opcode() != BCM_OP_WRITE_BD_ADDR || c.faults.empty())
                c.events.push_back(command_complete(p.opcode(), 0));
        };
    }
    temp_device_root root;
};

// Before a command of any opcode goes out, an owed answer is read: a chip
// that has not finished the old command never gets the next one.
TEST_F(InFlight, NothingGoesOutWhileAnAnswerIsOwed)
{
    owe(BCM_OP_WRITE_BD_ADDR);
    chip.events = {command_complete(BCM_OP_WRITE_BD_ADDR, 0)};
    size_t queued_at_send = 99;
    chip.respond = [&queued_at_send](test_chip &c, const test_chip_packet &p) {
        queued_at_send = c.events.size();
        c.events.push_back(command_complete(p.opcode(), 0));
    };
    EXPECT_EQ(status_of(BCM_OP_SET_SLEEP_MODE), 0);
    EXPECT_EQ(queued_at_send, 0u); // the late answer was read first
    EXPECT_EQ(root.messages("error"), (std::vector<std::string>{
                                          "HCI command 0xFC01: no answer within 30 ms",
                                          "HCI command 0xFC01: its late answer came and was dropped",
                                      }));
    EXPECT_EQ(hci_owed_answers(), 0u);
}

// An answer given up on is still dropped when it comes, however late, by the
// waits of other opcodes.
TEST_F(InFlight, AnAnswerGivenUpOnIsDroppedWhenItComesLater)
{
    owe(BCM_OP_WRITE_BD_ADDR);
    answer_every_command();
    EXPECT_EQ(status_of(HCI_OP_WRITE_LOCAL_NAME), 0); // goes once the wait gave up
    chip.events = {command_complete(BCM_OP_WRITE_BD_ADDR, 0)};
    EXPECT_EQ(status_of(BCM_OP_SET_SLEEP_MODE), 0);
    EXPECT_EQ(root.messages("error"), (std::vector<std::string>{
                                          "HCI command 0xFC01: no answer within 30 ms",
                                          "HCI command 0xFC01: its late answer did not come; the next one goes out",
                                          "HCI command 0xFC01: its late answer came and was dropped",
                                      }));
    EXPECT_EQ(hci_owed_answers(), 0u);
}

// A silent chip costs each command its own deadline, not two: once a wait
// for an owed answer has given up, the next commands go without waiting,
// until the chip answers something.
TEST_F(InFlight, ASilentChipCostsEachCommandOneDeadline)
{
    owe(HCI_OP_READ_LOCAL_NAME);
    chip.faults.push_back({FAULT_SILENT});
    for (const uint16_t opcode : {HCI_OP_READ_BD_ADDR, HCI_OP_READ_LOCAL_VERSION, HCI_OP_SET_EVENT_FILTER})
        EXPECT_EQ(status_of(opcode), HCI_NO_ANSWER);
    // The owed command's own read, the one wait for its answer, and one read
    // for each command after it.
    EXPECT_EQ(chip.reads, 5);
    EXPECT_EQ(root.log_count("its late answer did not come"), 1);
    EXPECT_EQ(hci_owed_answers(), 4u);

    // Once the chip answers something, a new debt is waited for again (the
    // old ones' time has gone by).
    os_sleep_microseconds(3 * SHORT_MS * 1000);
    chip.faults.clear();
    chip.events = {completed_packets()};
    answer_every_command();
    EXPECT_EQ(status_of(HCI_OP_WRITE_SCAN_ENABLE), 0);
    chip.send_result = -1;
    chip.failed_write_reached = true;
    hci_event answer;
    EXPECT_EQ(hci_command_status(BCM_OP_SET_SLEEP_MODE, {}, answer, 5000), HCI_NOT_SENT);
    chip.send_result = 0;
    chip.events = {command_complete(BCM_OP_SET_SLEEP_MODE, 0)};
    const int reads = chip.reads;
    EXPECT_EQ(status_of(HCI_OP_WRITE_LOCAL_NAME), 0);
    EXPECT_EQ(chip.reads, reads + 2); // the late answer before the command went, then its own
    EXPECT_EQ(root.log_count("HCI command 0xFC27: its late answer came and was dropped"), 1);
    EXPECT_EQ(root.log_count("its late answer did not come"), 1);
}

// Asks for the power report: 0 with its answer, HCI_NOT_SENT, or
// HCI_NO_ANSWER, as the chip families take it.
int report_of(hci_event &answer, const hci_answer_form &report)
{
    const hci_outcome outcome =
        hci_exchange_command({.opcode = BCM_OP_POWER_REPORT, .params = octets{0xF0, 0x03}, .form = report, .timeout_ms = 30});
    answer = outcome.event;
    if (outcome.how == HCI_ANSWER_NOT_SENT)
        return HCI_NOT_SENT;
    return hci_outcome_wanted(BCM_OP_POWER_REPORT, report, outcome) ? 0 : HCI_NO_ANSWER;
}

// The power report, as the bcm code tells it: F0 00 03 and 7 parameters here.
bool is_report(const hci_event &event, uint32_t)
{
    return event.has(5) && event.parameter_length() == 7 && event.bytes[2] == 0xF0 && event.bytes[3] == 0x00 &&
           event.bytes[4] == 0x03;
}

// An owed vendor answer is told by the caller's own check, as its own wait
// tells it: another vendor event is neither.
TEST_F(InFlight, AnOwedVendorAnswerIsToldByItsSubEvent)
{
    const hci_answer_form report{.further_event = HCI_EVENT_VENDOR, .is_answer = is_report};
    hci_event answer;
    chip.events = {command_status(BCM_OP_POWER_REPORT, 0)};
    chip.faults.push_back({FAULT_SILENT, BCM_OP_POWER_REPORT, 0, 0, 1});
    ASSERT_EQ(report_of(answer, report), HCI_NO_ANSWER);

    // Spontaneous vendor events (one led by F0, as the report is), then the
    // late report, before the next command.
    chip.events = {event_of(HCI_EVENT_VENDOR, {0xAA, 0xBB}), event_of(HCI_EVENT_VENDOR, {0xF0, 0x01, 0x02}),
                   event_of(HCI_EVENT_VENDOR, {0xF0, 0x00, 0x03, 0x6F, 0, 0, 0})};
    answer_every_command();
    EXPECT_EQ(status_of(HCI_OP_READ_BD_ADDR), 0);
    EXPECT_EQ(root.log_count("HCI command 0xFC00: its late answer came and was dropped"), 1);

    // The next report's own answer is its own.
    chip.respond = [](test_chip &c, const test_chip_packet &) {
        c.events.push_back(command_status(BCM_OP_POWER_REPORT, 0));
        c.events.push_back(event_of(HCI_EVENT_VENDOR, {0xAA, 0xCC}));
        c.events.push_back(event_of(HCI_EVENT_VENDOR, {0xF0, 0x00, 0x03, 0x16, 0, 0, 0}));
    };
    ASSERT_EQ(report_of(answer, report), 0);
    EXPECT_EQ(hex(octets(answer.parameters().begin(), answer.parameters().end())), "F0 00 03 16 00 00 00");
    EXPECT_TRUE(chip.events.empty());
}

// No answer is ever forgotten for want of room: with every row owed, a
// command of a new opcode is not sent; an HCI Reset still is, and its answer
// ends every debt.
TEST_F(InFlight, AFullTableOfOwedAnswersHoldsCommandsBackUntilAReset)
{
    chip.faults.push_back({FAULT_SILENT});
    for (uint16_t opcode = 0xFD00; opcode < 0xFD3F; ++opcode)
        ASSERT_EQ(status_of(opcode), HCI_NO_ANSWER) << std::hex << opcode;
    ASSERT_EQ(hci_owed_answers(), 63u);
    EXPECT_EQ(status_of(0xFD3F), HCI_NOT_SENT);
    const size_t sent = chip.commands().size();
    EXPECT_EQ(root.log_count("HCI command 0xFD3F was not sent: 63 commands still owe their answers; an HCI Reset or "
                             "a power cycle ends that"),
              1);
    EXPECT_EQ(chip.commands().size(), sent);
    EXPECT_EQ(status_of(0xFD00), HCI_NO_ANSWER); // an owed opcode still goes

    chip.faults.clear();
    answer_every_command();
    EXPECT_EQ(status_of(HCI_OP_RESET), 0);
    EXPECT_EQ(hci_owed_answers(), 0u);
    EXPECT_EQ(status_of(0xFE00), 0);
}

// What drops everything the chip held ends every debt: the answers cannot
// come any more, and the next command does not wait for them.
TEST_F(InFlight, APowerCycleEndsEveryDebt)
{
    owe(BCM_OP_WRITE_BD_ADDR);
    // The late answer came before the power went; the host has not read it.
    chip.events = {command_complete(BCM_OP_WRITE_BD_ADDR, 0)};
    hci_owed_answers_end("bluetooth power off");
    EXPECT_EQ(hci_owed_answers(), 0u);
    EXPECT_EQ(chip.dropped_held, 1u); // it went with the chip's state
    answer_every_command();
    const int reads = chip.reads;
    EXPECT_EQ(status_of(BCM_OP_SET_SLEEP_MODE), 0);
    EXPECT_EQ(chip.reads, reads + 1);
    EXPECT_EQ(root.log_count("bluetooth power off: no late answer is owed any more"), 1);
    EXPECT_EQ(root.log_count("did not come"), 0);
}

// With nothing owed, a power cycle leaves what the host holds alone: no
// answer of it can be taken for another's.
TEST_F(InFlight, APowerCycleWithNothingOwedDropsNothing)
{
    chip.events = {completed_packets()};
    hci_owed_answers_end("bluetooth power off");
    EXPECT_EQ(chip.dropped_held, 0u);
    EXPECT_EQ(root.log_count("no late answer is owed any more"), 0);
}

// ---- Every answer read as it came ---------------------------------------------

// A record shorter than its own length byte says is no answer: what came of
// it is read no further. Its own answer, cut, ends the wait (not owed: it
// came); another event, cut, is dropped and the wait reads on.
struct cut_case {
    const char *name;
    std::vector<octets> events; // what the chip has after the command went
    int status;                 // of hci_command_status
    std::vector<std::string> records;
    size_t owed_after;
};

void PrintTo(const cut_case &c, std::ostream *os) { *os << c.name; }

octets cut_to(octets event, size_t length)
{
    event.resize(length);
    return event;
}

class CutRecord : public InFlight, public testing::WithParamInterface<cut_case> {};

TEST_P(CutRecord, IsReadNoFurtherThanItCame)
{
    const cut_case &c = GetParam();
    chip.faults.push_back({FAULT_SILENT, BCM_OP_WRITE_BD_ADDR, 0, 0, 1});
    chip.events.assign(c.events.begin(), c.events.end());
    EXPECT_EQ(status_of(BCM_OP_WRITE_BD_ADDR), c.status);
    EXPECT_EQ(root.messages("error"), c.records);
    EXPECT_EQ(hci_owed_answers(), c.owed_after);
    EXPECT_TRUE(chip.events.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutRecord,
    testing::Values(
        cut_case{"its_answer_cut_before_the_status",
                 {cut_to(command_complete(BCM_OP_WRITE_BD_ADDR, 0x12), 5)},
                 HCI_NO_ANSWER,
                 {"HCI command 0xFC01: answer cut (6 of 7 bytes came)"},
                 0},
        cut_case{"its_answer_cut_after_the_status",
                 {cut_to(command_complete(BCM_OP_WRITE_BD_ADDR, 0, {1, 2, 3}), 7)},
                 HCI_NO_ANSWER,
                 {"HCI command 0xFC01: answer cut (8 of 10 bytes came)"},
                 0},
        cut_case{"another_event_cut_then_its_answer",
                 {cut_to(event_of(HCI_EVENT_VENDOR, {0xF0, 0x00, 0x03, 1, 2, 3, 4}), 5),
                  command_complete(BCM_OP_WRITE_BD_ADDR, 0)},
                 0,
                 {"HCI command 0xFC01: a vendor event cut (6 of 10 bytes) came and was dropped"},
                 0},
        cut_case{"a_record_of_the_code_alone_then_its_answer",
                 {octets{HCI_EVENT_COMMAND_COMPLETE}, command_complete(BCM_OP_WRITE_BD_ADDR, 0x12)},
                 0x12,
                 {"HCI command 0xFC01: a Command Complete cut (2 bytes of it came) came and was dropped"},
                 0}),
    [](const testing::TestParamInfo<cut_case> &row) { return std::string(row.param.name); });

// A query answered by a record cut after its status shows nothing of what
// did not come.
TEST_F(InFlight, AQueryCutShortShowsNoValue)
{
    chip.events = {cut_to(command_complete(HCI_OP_READ_LOCAL_VERSION, 0, {8, 0, 1, 8, 15, 0, 3, 0x61}), 9)};
    hci_local_version version{};
    EXPECT_FALSE(hci_query_local_version(version));
    EXPECT_EQ(version.manufacturer, 0);
    EXPECT_EQ(root.log_count("HCI command 0x1001: answer cut (10 of 15 bytes came)"), 1);
}

// A late answer that comes cut still pays its debt: it came.
TEST_F(InFlight, ALateAnswerThatComesCutPaysItsDebt)
{
    owe(BCM_OP_WRITE_BD_ADDR);
    chip.events = {cut_to(command_complete(BCM_OP_WRITE_BD_ADDR, 0), 5)};
    answer_every_command();
    EXPECT_EQ(status_of(BCM_OP_SET_SLEEP_MODE), 0);
    EXPECT_EQ(root.log_count("HCI command 0xFC01: its late answer came cut and was dropped"), 1);
    EXPECT_EQ(hci_owed_answers(), 0u);
}

// A read that fails after the command went out whole leaves its answer owed:
// the chip answers it all the same, and that answer is no later command's.
TEST_F(InFlight, AReadThatFailsLeavesTheAnswerOwed)
{
    chip.events = {octets{}}; // the read delivers no packet
    chip.faults.push_back({FAULT_SILENT, BCM_OP_WRITE_BD_ADDR, 0, 0, 1});
    EXPECT_EQ(status_of(BCM_OP_WRITE_BD_ADDR), HCI_NO_ANSWER);
    EXPECT_EQ(hci_owed_answers(), 1u);
    // The first command's acceptance comes late; the chip refuses the second.
    chip.events = {command_complete(BCM_OP_WRITE_BD_ADDR, 0)};
    chip.faults.push_back({FAULT_STATUS, BCM_OP_WRITE_BD_ADDR, 0x12, 0, 1});
    EXPECT_EQ(status_of(BCM_OP_WRITE_BD_ADDR), 0x12);
    EXPECT_EQ(root.messages("error"), (std::vector<std::string>{
                                          "HCI command 0xFC01: the read failed before its answer came; the answer is owed",
                                          "HCI command 0xFC01: its late answer came and was dropped",
                                      }));
    EXPECT_EQ(hci_owed_answers(), 0u);
}

// An HCI Reset's answer ends every debt only while a reset is in flight or
// owed; one that no reset asked for answers nothing and ends nothing.
struct reset_case {
    const char *name;
    std::vector<uint16_t> owed; // commands whose answers are owed, in turn
    std::vector<std::string> records;
};

void PrintTo(const reset_case &c, std::ostream *os) { *os << c.name; }

class ResetAnswer : public InFlight, public testing::WithParamInterface<reset_case> {};

TEST_P(ResetAnswer, EndsTheDebtsOnlyOfAResetSent)
{
    const reset_case &c = GetParam();
    for (const uint16_t opcode : c.owed)
        owe(opcode);
    // The reset's answer, then the late answer of the address.
    chip.events = {command_complete(HCI_OP_RESET, 0), command_complete(BCM_OP_WRITE_BD_ADDR, 0)};
    answer_every_command();
    EXPECT_EQ(status_of(BCM_OP_SET_SLEEP_MODE), 0);
    EXPECT_EQ(root.messages("error"), c.records);
    EXPECT_EQ(hci_owed_answers(), 0u);
    EXPECT_TRUE(chip.events.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResetAnswer,
    testing::Values(
        reset_case{"unasked",
                   {BCM_OP_WRITE_BD_ADDR},
                   {"HCI command 0xFC01: no answer within 30 ms",
                    "HCI Reset answered, though no HCI Reset was sent: the answer was dropped, the late answers are "
                    "still owed",
                    "HCI command 0xFC01: its late answer came and was dropped"}},
        // The address went once the wait for the reset's answer gave up.
        reset_case{"of_a_reset_owed",
                   {HCI_OP_RESET, BCM_OP_WRITE_BD_ADDR},
                   {"HCI command 0x0C03: no answer within 30 ms",
                    "HCI command 0x0C03: its late answer did not come; the next one goes out",
                    "HCI command 0xFC01: no answer within 30 ms",
                    "HCI Reset answered: no late answer of another command is owed any more",
                    "HCI command 0x0C03: its late answer came and was dropped"}}),
    [](const testing::TestParamInfo<reset_case> &row) { return std::string(row.param.name); });

// A late answer that shows the chip took a new speed is followed by the host,
// as one in time would have been; a refusal changes nothing. The command's
// result stays what it was.
struct speed_case {
    const char *name;
    uint8_t late_status;
    uint32_t host_speed_after;
    std::vector<std::string> records;
};

void PrintTo(const speed_case &c, std::ostream *os) { *os << c.name; }

class LateSpeed : public InFlight, public testing::WithParamInterface<speed_case> {};

TEST_P(LateSpeed, IsFollowedOnlyWhenTheChipTookIt)
{
    const speed_case &c = GetParam();
    chip.faults.push_back({FAULT_SILENT, BCM_OP_UPDATE_UART_BAUD_RATE, 0, 0, 1});
    hci_exchange x;
    const octets params{0, 0, 0xC0, 0xC6, 0x2D, 0};
    ASSERT_EQ(hci_exchange_send(x, {.opcode = BCM_OP_UPDATE_UART_BAUD_RATE,
                                    .params = params,
                                    .form = hci_speed_change_form(3000000),
                                    .timeout_ms = SHORT_MS}),
              0);
    EXPECT_EQ(hci_exchange_confirm(x), -1);
    chip.events = {command_complete(BCM_OP_UPDATE_UART_BAUD_RATE, c.late_status)};
    answer_every_command();
    EXPECT_EQ(status_of(HCI_OP_READ_BD_ADDR), 0);
    EXPECT_EQ(chip.host_speed, c.host_speed_after);
    std::vector<std::string> records{"HCI command 0xFC18: no answer within 30 ms", "EVNT: Empty",
                                     "HCI command 0xFC18: its late answer came and was dropped"};
    records.insert(records.end(), c.records.begin(), c.records.end());
    EXPECT_EQ(root.messages("error"), records);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateSpeed,
    testing::Values(speed_case{"accepted", 0, 3000000,
                               {"HCI command 0xFC18: the chip took the speed of 3000000 baud; the host follows"}},
                    speed_case{"refused", 0x12, 0, {}}),
    [](const testing::TestParamInfo<speed_case> &row) { return std::string(row.param.name); });

} // namespace
