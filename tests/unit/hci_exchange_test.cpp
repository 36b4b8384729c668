// The send-and-wait routine and the two identity queries, against a chip
// played in-process.
#include "temp_device_root.h"
#include "test_chip.h"
#include "transport/hci_device.h"
#include "transport/hci_exchange.h"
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
        late_case{"dropped_when_it_comes_after_the_command_went",
                  {},
                  HCI_OP_READ_BD_ADDR,
                  command_complete(BCM_OP_WRITE_BD_ADDR, 0),
                  -1,
                  "",
                  {"HCI command 0xFC01: its late answer came and was dropped"},
                  0},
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
        late_case{"the_same_opcode_goes_out_once_the_old_answer_did_not_come",
                  {},
                  BCM_OP_WRITE_BD_ADDR,
                  command_complete(BCM_OP_WRITE_BD_ADDR, 0),
                  0,
                  "01 01 FC 00",
                  {"HCI command 0xFC01: its late answer did not come; the next one goes out"},
                  0},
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
    ASSERT_EQ(hci_exchange_send(x, BCM_OP_WRITE_BD_ADDR, {}), 0);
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

} // namespace
