/*
 * Tests the csr command handler, run straight through run_handler against a simulated BlueCore
 * that CsrChip installs as the open transport's chip. Each test passes argument words and checks
 * the returned result, the standard error and output text, and what the chip recorded: its BCCMD
 * requests (type, varid, payload, sequence, length), its PSKEY store and its halt and sleep state.
 * Failure paths are driven by the chip's `faults` on whole HCI answers and `reply_faults` on the
 * BCCMD message inside them, consumed one per reply. The global `bccmd_sequence`, the BT_BAUDRATE
 * variable and the fixture's device root are shared state that tests seed and the fixtures reset.
 * Pure value helpers (address words, UART speed, host transport) and the command table's lack of a
 * csr row are checked without a chip.
 */
#include "chips/csr/bccmd.h"
#include "chips/csr/csr_command.h"
#include "command_run.h"
#include "interpreter/command_table.h"
#include "platform/device_tree.h"
#include "platform/product_identity.h"
#include "temp_device_root.h"
#include "test_chip.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

// Every chip option prints this and stops the call with 3 when no transport is open; in a mixed
// call it comes after any earlier option errors.
const std::string not_open = "Device not open yet, use 'device' to open it.\n";

// The handler is called directly with "csr" as its program name because no command-table row leads
// to it (see NoRowReachesTheHandler).
command_outcome run_csr(std::vector<std::string> words)
{
    // The handler's name appears in parser messages such as "csr: invalid option -- 'x'", so this
    // string is part of the expected error text.
    return run_handler(strelkit_command_csr, "csr", std::move(words));
}

// The facts the platform gives: a device root of the test's own, no BT_BAUDRATE.
class CsrEnvironment : public testing::Test {
protected:
    // Cleared before the test so an inherited value cannot change the default UART speed that the
    // -B cases expect.
    void SetUp() override { unsetenv("BT_BAUDRATE"); }
    // Cleared again afterwards because the speed test sets it, and it would otherwise leak into
    // later tests.
    void TearDown() override { unsetenv("BT_BAUDRATE"); }
    // Private device root; tests add device-tree properties to it, such as the address and
    // transport speed that -i and -B read.
    temp_device_root root_;
};

// A BlueCore on an open transport.
class CsrChip : public CsrEnvironment {
protected:
    void SetUp() override
    {
        // The base setup runs first so chip tests also start with BT_BAUDRATE cleared.
        CsrEnvironment::SetUp();
        // HCI 4.0, revision 0x0C5C, LMP 4.0, manufacturer 10, subversion 0x0C5C.
        chip_.version = test_chip_version{0x06, 0x0C5C, 0x06, 10, 0x0C5C};
        // TearDown reverses this order: the chip is removed before the environment is cleared.
        test_chip_install(chip_, test_csr_family);
    }
    void TearDown() override
    {
        test_chip_remove();
        CsrEnvironment::TearDown();
    }
    // Collects the varid of each recorded request in arrival order, so one comparison checks both
    // which requests were sent and their sequence.
    std::vector<uint16_t> varids() const
    {
        std::vector<uint16_t> v;
        for (const bccmd_seen &r : chip_.csr.requests)
            v.push_back(r.varid);
        return v;
    }
    // Simulated chip; its csr part records requests and holds the PSKEY store, read-only keys,
    // build value, reply faults and halt, sleep and reset state.
    test_chip chip_;
};

// ---- Options that need no chip ----

using CsrWithoutTransport = CsrEnvironment;

// -h prints the usage to standard error and ends the call with 0, so the -V after it never runs
// and prints no not-open message.
TEST_F(CsrWithoutTransport, UsageListsTheOptionsOnStandardError)
{
    const command_outcome o = run_csr({"-h", "-V"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out, "");
    // The usage text is matched byte for byte, including its tab and spelling, so any edit to the
    // handler's usage string must be copied here.
    EXPECT_EQ(o.err, "csr - CSR Specific Commnads\n"
                     "-V        - Get BlueCore specific version/revision information.\n"
                     "-r        - Warm Reset.\n"
                     "-R        - Cold Reset.\n"
                     "-w        - Warm Halt.\n"
                     "-s        - Deep Sleep\n"
                     "-p <key>  - Read a given PSKEY\n"
                     "-l <mode> - Put device into PCM loopback\n"
                     "-i\t       - Write device name and address\n"
                     "-c        - Check for wifi presence.\n"
                     "-B        - Set the baud rate using a predefined value\n"
                     "-T        - Set the transport using a predefined value\n"
                     "\n");
}

// Argument words, the expected result and the exact expected standard error for one run without a
// transport.
struct closed_case {
    std::vector<std::string> words;
    int result;
    std::string err;
};

// Lets gtest show the argument words when a parameter fails.
std::ostream &operator<<(std::ostream &os, const closed_case &c) { return os << testing::PrintToString(c.words); }

class CsrClosedTransport : public CsrEnvironment, public testing::WithParamInterface<closed_case> {};

// The fixture installs no chip, so every option that needs one meets a closed transport; standard
// output stays empty in every case.
TEST_P(CsrClosedTransport, ChipOptionsStopWithThree)
{
    const closed_case &c = GetParam();
    const command_outcome o = run_csr(c.words);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
}

// In the mixed case -V is the first chip option, so the trailing -c after it prints nothing; -c
// alone only reports itself and leaves the result 0.
INSTANTIATE_TEST_SUITE_P(
    Options, CsrClosedTransport,
    testing::Values(closed_case{{"-V"}, 3, not_open}, closed_case{{"-r"}, 3, not_open},
                    closed_case{{"-R"}, 3, not_open}, closed_case{{"-w"}, 3, not_open},
                    closed_case{{"-s"}, 3, not_open}, closed_case{{"-l", "1"}, 3, not_open},
                    closed_case{{"-p", "0x1BE"}, 3, not_open}, closed_case{{"-p", "1=2"}, 3, not_open},
                    closed_case{{"-i"}, 3, not_open}, closed_case{{"-B"}, 3, not_open},
                    closed_case{{"-T"}, 3, not_open},
                    // -c and rejected letters touch no chip; the first chip option ends the call.
                    closed_case{{"-c", "-x", "-V", "-c"}, 3,
                                "Invalid option 'c'\ncsr: invalid option -- 'x'\nInvalid option '?'\n" + not_open},
                    closed_case{{"-c"}, 0, "Invalid option 'c'\n"}));

// ---- Options against the chip ----

TEST_F(CsrChip, UnknownLettersAndMissingArgumentsAreReportedAndSkipped)
{
    // With a chip present, each unknown letter and the -p missing its key produce two lines, the
    // parser's and "Invalid option '?'"; nothing is sent to the chip and the result stays 0.
    const command_outcome o = run_csr({"-c", "-z", "-p"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "Invalid option 'c'\n"
                     "csr: invalid option -- 'z'\nInvalid option '?'\n"
                     "csr: option requires an argument -- 'p'\nInvalid option '?'\n");
    EXPECT_TRUE(chip_.commands().empty());
}

TEST_F(CsrChip, RequestsTravelAsVendorCommandsOnTheBccmdChannel)
{
    // Seeds the global sequence counter that each BCCMD message takes its number from; one message
    // moves it from 7 to 8.
    bccmd_sequence = 7;
    ASSERT_EQ(run_csr({"-s"}).result, 0);
    ASSERT_EQ(chip_.commands().size(), 1u);
    // opcode 0xFC00, 19 parameters: channel, set request of 9 words, sequence 7,
    // varid 0x5004, status 0, radio test 10 and six zero bytes.
    const std::vector<uint8_t> expected{0x00, 0xFC, 19,   0xC2, 0x02, 0x00, 0x09, 0x00, 0x07, 0x00, 0x04,
                                        0x50, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(chip_.commands()[0].unframed(), expected);
    EXPECT_EQ(bccmd_sequence, 8);
}

TEST_F(CsrChip, VersionReadsThreeValuesAndNamesTheBuild)
{
    struct build_case {
        uint16_t build;
        std::string out;
    };
    // Known builds are named on standard output; any other is printed as "Unknown:" with four hex
    // digits, such as 0x1234.
    for (const build_case &c : {build_case{0x0C5C, "A06\n"}, build_case{0x0460, "A05\n"},
                                build_case{0x1234, "Unknown: 0x1234\n"}}) {
        chip_.csr.build = c.build;
        // Cleared on each pass so varids() sees only this run's three requests.
        chip_.csr.requests.clear();
        const command_outcome o = run_csr({"-V"});
        EXPECT_EQ(o.result, 0);
        // The fixed text up to "Build: " goes to standard error while the build name goes to
        // standard output, so the two are checked separately.
        EXPECT_EQ(o.err, "CSR BlueCore Version 0x0031, Revision 0x0022, Build: ");
        EXPECT_EQ(o.out, c.out);
        // Three get requests in this order, each carrying four 0xFFFF words.
        EXPECT_EQ(varids(), (std::vector<uint16_t>{0x281A, 0x281B, 0x2819}));
        for (const bccmd_seen &r : chip_.csr.requests) {
            EXPECT_EQ(r.type, BCCMD_GET_REQUEST);
            EXPECT_EQ(r.payload, (std::vector<uint16_t>{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}));
        }
    }
}

TEST_F(CsrChip, VersionFailsOnAFailedStepOrAnUnsetValue)
{
    // A build of 0xFFFF counts as unset: the read fails with -1 and no build name is printed.
    chip_.csr.build = 0xFFFF;
    command_outcome o = run_csr({"-V"});
    EXPECT_EQ(o.err, "Unable to get CSR specific revision information: -1\n");
    EXPECT_EQ(o.out, "");

    // The first failing step ends the read.
    chip_.csr.requests.clear();
    // A bad status on the first reply stops the read, so only the first of the three varids is
    // sent.
    chip_.csr.reply_faults = {csr_reply_fault::status};
    o = run_csr({"-V"});
    EXPECT_EQ(o.err, "Unable to get CSR specific revision information: -1\n");
    EXPECT_EQ(varids(), std::vector<uint16_t>{0x281A});
}

TEST_F(CsrChip, OptionsRunInOrderAndTheCallSucceedsWhateverTheyReport)
{
    // The reset passes; the version's first request gets no answer.
    chip_.faults = {{.kind = FAULT_SILENT, .opcode = CSR_OP_BCCMD, .pass = 1, .remaining = 1}};
    // The reset fails nothing yet the version read fails; the result stays 0 because an option's
    // failure is reported, not returned.
    const command_outcome o = run_csr({"-r", "-V"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "Warm reset complete!\nUnable to get CSR specific revision information: -1\n");
    EXPECT_EQ(varids(), (std::vector<uint16_t>{0x4002, 0x281A}));
    EXPECT_EQ(chip_.csr.warm_resets, 1);
}

// One set-only option: its words, the varid and payload expected in its single request, and its
// message.
struct unanswered_case {
    std::vector<std::string> words;
    uint16_t varid;
    std::vector<uint16_t> payload;
    std::string err;
};

std::ostream &operator<<(std::ostream &os, const unanswered_case &c) { return os << testing::PrintToString(c.words); }

class CsrUnanswered : public CsrChip, public testing::WithParamInterface<unanswered_case> {};

// Reset, halt and loopback send their set request and return without reading a reply.
TEST_P(CsrUnanswered, SucceedsOnceSentWithoutReadingTheAnswer)
{
    const unanswered_case &c = GetParam();
    // An answer already waiting stays unread.
    chip_.events.push_back({0xFF, 0});
    const command_outcome o = run_csr(c.words);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, c.err);
    ASSERT_EQ(chip_.csr.requests.size(), 1u);
    EXPECT_EQ(chip_.csr.requests[0].type, BCCMD_SET_REQUEST);
    EXPECT_EQ(chip_.csr.requests[0].varid, c.varid);
    EXPECT_EQ(chip_.csr.requests[0].payload, c.payload);
    EXPECT_FALSE(chip_.events.empty());
    EXPECT_EQ(chip_.events.front(), (std::vector<uint8_t>{0xFF, 0}));
}

// Loopback takes a hex mode ("0x3" sends 3) and prints the mode as given, but sends 65537 as 1
// because the payload word holds it modulo 65536; the first payload word is 11 in both cases.
INSTANTIATE_TEST_SUITE_P(
    Options, CsrUnanswered,
    testing::Values(unanswered_case{{"-r"}, 0x4002, {0, 0, 0, 0}, "Warm reset complete!\n"},
                    unanswered_case{{"-R"}, 0x4001, {0, 0, 0, 0}, "Cold reset complete!\n"},
                    unanswered_case{{"-w"}, 0x4004, {0, 0, 0, 0}, "Warm Halt Entered!\n"},
                    unanswered_case{{"-l", "0x3"}, 0x5004, {11, 3, 0, 0}, "Chip now in PCM Loopback Mode 3\n"},
                    unanswered_case{{"-l", "65537"}, 0x5004, {11, 1, 0, 0}, "Chip now in PCM Loopback Mode 65537\n"}));

// After a warm halt the simulated chip answers nothing, so the following deep-sleep request fails
// with -1 and deep_sleep stays false.
TEST_F(CsrChip, HaltedChipAnswersNothing)
{
    const command_outcome o = run_csr({"-w", "-s"});
    EXPECT_EQ(o.err, "Warm Halt Entered!\nUnable to deep sleep chip: -1\n");
    EXPECT_TRUE(chip_.csr.halted);
    EXPECT_FALSE(chip_.csr.deep_sleep);
}

// A named case: faults on the HCI answer, a fault on the BCCMD reply inside it, and whether deep
// sleep is still reported entered.
struct fault_case {
    const char *name;
    std::vector<test_fault> faults; // of the chip's answer
    csr_reply_fault reply_fault;    // of the BCCMD message in it
    bool succeeds;
};

std::ostream &operator<<(std::ostream &os, const fault_case &c) { return os << c.name; }

class CsrReplyFault : public CsrChip, public testing::WithParamInterface<fault_case> {};

// Only the message changes with the reply; the result stays 0 whether the awaited request succeeds
// or fails.
TEST_P(CsrReplyFault, DecidesTheAwaitedRequest)
{
    const fault_case &c = GetParam();
    chip_.faults = c.faults;
    chip_.csr.reply_faults = {c.reply_fault};
    const command_outcome o = run_csr({"-s"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, c.succeeds ? "Deep Sleep Entered!\n" : "Unable to deep sleep chip: -1\n");
}

// A wrong sequence, a bad status, a short or empty reply or silence fail the request; a Command
// Complete for another opcode first is skipped, and a reply longer than the request is accepted.
INSTANTIATE_TEST_SUITE_P(
    Faults, CsrReplyFault,
    testing::Values(fault_case{"next_sequence", {}, csr_reply_fault::next_sequence, false},
                    fault_case{"status", {}, csr_reply_fault::status, false},
                    fault_case{"short_reply", {}, csr_reply_fault::short_reply, false},
                    fault_case{"empty_reply", {}, csr_reply_fault::empty_reply, false},
                    fault_case{"silent", {{.kind = FAULT_SILENT, .opcode = CSR_OP_BCCMD, .remaining = 1}},
                               csr_reply_fault::none, false},
                    // A Command Complete of another command comes first.
                    fault_case{"other_event_first",
                               {{.kind = FAULT_EVENT_FIRST,
                                 .opcode = CSR_OP_BCCMD,
                                 .remaining = 1,
                                 .event = command_complete(HCI_OP_READ_LOCAL_VERSION, 0x00)}},
                               csr_reply_fault::none, true},
                    fault_case{"oversized_reply", {}, csr_reply_fault::oversized_reply, true}),
    [](const testing::TestParamInfo<fault_case> &p) { return std::string(p.param.name); });

// Three messages starting at 65534 take 65534, 65535 and then 0, leaving the counter at 1: the
// sequence wraps at 16 bits.
TEST_F(CsrChip, SequenceNumbersCountEveryMessageAndWrap)
{
    bccmd_sequence = 65534;
    const command_outcome o = run_csr({"-r", "-s", "-s"});
    EXPECT_EQ(o.err, "Warm reset complete!\nDeep Sleep Entered!\nDeep Sleep Entered!\n");
    ASSERT_EQ(chip_.csr.requests.size(), 3u);
    EXPECT_EQ(chip_.csr.requests[0].sequence, 65534);
    EXPECT_EQ(chip_.csr.requests[1].sequence, 65535);
    EXPECT_EQ(chip_.csr.requests[2].sequence, 0);
    EXPECT_EQ(bccmd_sequence, 1);
}

// ---- PSKEYs ----

TEST_F(CsrChip, PskeyReadAsksTheSizeThenTheValues)
{
    // Key 0x1BE holds one word and key 264 (0x0108) two; each read first asks the size (0x3006),
    // then requests that many words (0x7003) with a payload of key, length, 0 and room for the
    // values.
    chip_.csr.pskeys[0x1BE] = {0x01D8};
    chip_.csr.pskeys[0x0108] = {0x6261, 0x0063};
    command_outcome o = run_csr({"-p", "0x1BE", "-p", "264"});
    EXPECT_EQ(o.result, 0);
    // Each value is printed as lower-case 0x%04x followed by a space, and the key is shown in four
    // hex digits.
    EXPECT_EQ(o.err, "PSKEY 0x01be = 0x01d8 \nPSKEY 0x0108 = 0x6261 0x0063 \n");
    EXPECT_EQ(varids(), (std::vector<uint16_t>{0x3006, 0x7003, 0x3006, 0x7003}));
    EXPECT_EQ(chip_.csr.requests[1].payload, (std::vector<uint16_t>{0x1BE, 1, 0, 0}));
    EXPECT_EQ(chip_.csr.requests[3].payload, (std::vector<uint16_t>{0x108, 2, 0, 0, 0}));

    // The key is taken modulo 65536.
    o = run_csr({"-p", "0x101BE"});
    EXPECT_EQ(o.err, "PSKEY 0x01be = 0x01d8 \n");
}

TEST_F(CsrChip, PskeyReadOfAnAbsentKeyTriesOneWord)
{
    // With the size unknown the read still asks for one word (payload 5, 1, 0, 0) and reports that
    // request's failure as -1.
    const command_outcome o = run_csr({"-p", "5"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "Unable to read PSKEY 0x0005: -1\n");
    ASSERT_EQ(chip_.csr.requests.size(), 2u);
    EXPECT_EQ(chip_.csr.requests[1].payload, (std::vector<uint16_t>{5, 1, 0, 0}));
}

TEST_F(CsrChip, PskeyReadHoldsAtMostOneMessage)
{
    // Key 9 holds exactly 100 words and key 10 holds 101, one more than a message can carry.
    std::vector<uint16_t> hundred;
    for (uint16_t i = 0; i < 100; ++i)
        hundred.push_back(static_cast<uint16_t>(0x1000 + i));
    chip_.csr.pskeys[9] = hundred;
    chip_.csr.pskeys[10] = std::vector<uint16_t>(101, 7);

    // The largest read, its answer padded to 255 bytes: 216 of them are taken.
    chip_.csr.reply_faults = {csr_reply_fault::none, csr_reply_fault::oversized_reply};
    command_outcome o = run_csr({"-p", "9"});
    std::string expected = "PSKEY 0x0009 = ";
    for (uint16_t word : hundred) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%04x ", word);
        expected += text;
    }
    EXPECT_EQ(o.err, expected + "\n");
    // 108 is 8 + 100 words, the same length rule the write test checks.
    EXPECT_EQ(chip_.csr.requests.back().length, 108);

    // More than a message holds is refused with 1 and never asked for.
    chip_.csr.requests.clear();
    // Refused after the size query with 1, so only the 0x3006 request is sent.
    o = run_csr({"-p", "10"});
    EXPECT_EQ(o.err, "Unable to read PSKEY 0x000a: 1\n");
    EXPECT_EQ(varids(), std::vector<uint16_t>{0x3006});
}

TEST_F(CsrChip, PskeyWriteStoresTheListedValues)
{
    struct write_case {
        std::string argument;
        uint16_t key;
        std::vector<uint16_t> values;
    };
    // Values are split on "," or ":", empty entries and a trailing separator are skipped, key and
    // values are kept modulo 65536 (0x10006 becomes 6, 0x12345 becomes 0x2345), -1 becomes 0xFFFF,
    // and "7=" writes no values.
    for (const write_case &c : {write_case{"0x1BE=0x1d8", 0x1BE, {0x1D8}},
                                write_case{"5=1,,2:3,", 5, {1, 2, 3}},
                                write_case{"0x10006=0x12345:-1", 6, {0x2345, 0xFFFF}},
                                write_case{"7=", 7, {}}}) {
        chip_.csr.requests.clear();
        const command_outcome o = run_csr({"-p", c.argument});
        EXPECT_EQ(o.result, 0) << c.argument;
        EXPECT_EQ(o.err, "") << c.argument;
        EXPECT_EQ(chip_.csr.pskeys[c.key], c.values) << c.argument;
        ASSERT_EQ(chip_.csr.requests.size(), 1u);
        const bccmd_seen &r = chip_.csr.requests[0];
        EXPECT_EQ(r.type, BCCMD_SET_REQUEST);
        EXPECT_EQ(r.varid, 0x7003);
        // Length is 8 plus one per value: one value gives 9, none gives 8.
        EXPECT_EQ(r.length, 8 + c.values.size());
        // The write payload is key, value count, 0, then the values.
        std::vector<uint16_t> payload{c.key, static_cast<uint16_t>(c.values.size()), 0};
        payload.insert(payload.end(), c.values.begin(), c.values.end());
        EXPECT_EQ(r.payload, payload) << c.argument;
    }
}

TEST_F(CsrChip, PskeyWriteTakesAtMostOneHundredValues)
{
    // 103 values are listed; the warning names 0x0064, the 100th, as the last one kept.
    std::string list = "0x20=";
    for (int i = 1; i <= 103; ++i)
        list += std::to_string(i) + ",";
    const command_outcome o = run_csr({"-p", list});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "Too many values given, skipping all past 0x0064\n");
    ASSERT_EQ(chip_.csr.pskeys[0x20].size(), 100u);
    EXPECT_EQ(chip_.csr.pskeys[0x20].back(), 100);

    // The write itself refuses a 101st word without sending.
    chip_.received.clear();
    const std::vector<uint16_t> words(101, 1);
    EXPECT_EQ(csr_pskey_write(0x20, words), 1);
    std::vector<uint16_t> room(101);
    EXPECT_EQ(csr_pskey_read(0x20, room), 1);
    EXPECT_TRUE(chip_.commands().empty());
}

TEST_F(CsrChip, PskeyWriteFailureNamesTheKey)
{
    // A read-only key makes the set fail; the message names the key and the call still returns 0.
    chip_.csr.read_only_keys.insert(1);
    const command_outcome o = run_csr({"-p", "1=2"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "Unable to write PSKEY 0x0001 values: -1\n");
}

// ---- Name, address, speed, transport ----

std::vector<uint16_t> name_words(const std::string &name)
{
    std::vector<uint16_t> words;
    // Two characters go into each word, the first in the low byte: "abc" gives 0x6261, 0x0063, and
    // an odd last character gets a zero high byte.
    for (size_t i = 0; i < name.size(); i += 2) {
        const uint8_t high = i + 1 < name.size() ? static_cast<uint8_t>(name[i + 1]) : 0;
        words.push_back(static_cast<uint16_t>(static_cast<uint8_t>(name[i]) | high << 8));
    }
    return words;
}

// The host name as the platform gives it: PSKEY 264 words, or none when it gives none.
std::optional<std::vector<uint16_t>> expected_name_words()
{
    // One spare zeroed byte keeps a full 256-byte name terminated; a nonzero return means the
    // platform gives no name.
    char host[257] = {};
    if (get_device_name(host, 256) != 0)
        return std::nullopt;
    return name_words(host);
}

TEST_F(CsrChip, NameIsWrittenAndAMissingAddressIsSkippedQuietly)
{
    uint8_t address[6];
    // The test root holds no local address, so -i skips the address write with no message.
    ASSERT_NE(get_local_mac_address(address), 0) << "the test root holds no address";
    const auto name = expected_name_words();

    const command_outcome o = run_csr({"-i"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(chip_.csr.pskeys.count(CSR_PSKEY_BDADDR), 0u);
    // With neither name nor address, -i sends no request at all.
    if (!name) {
        EXPECT_TRUE(chip_.csr.requests.empty());
        return;
    }
    EXPECT_EQ(chip_.csr.pskeys[CSR_PSKEY_LOCAL_NAME], *name);
    // Making the name key read-only turns the same call into a failure with the error in
    // parentheses.
    chip_.csr.read_only_keys.insert(CSR_PSKEY_LOCAL_NAME);
    EXPECT_EQ(run_csr({"-i"}).err, "Unable to write Device Name (-1)\n");
}

TEST_F(CsrChip, AddressFromTheDeviceTreeFollowsTheName)
{
    // This address is stored as the words 0x0033, 0x4455, 0x0022, 0x0011, as
    // AddressWordsInTheChipsOrder checks on its own.
    root_.node_property("bluetooth", "local-mac-address", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
    const command_outcome o = run_csr({"-i"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "");
    // The name first, when the platform gives one, then the address.
    ASSERT_EQ(chip_.csr.requests.size(), expected_name_words() ? 2u : 1u);
    EXPECT_EQ(chip_.csr.requests.back().payload[0], CSR_PSKEY_BDADDR);
    EXPECT_EQ(chip_.csr.pskeys[CSR_PSKEY_BDADDR], (std::vector<uint16_t>{0x0033, 0x4455, 0x0022, 0x0011}));

    chip_.csr.read_only_keys.insert(CSR_PSKEY_BDADDR);
    EXPECT_EQ(run_csr({"-i"}).err, "Unable to write BDADDR (-1)\n");
}

// The programs hold the handler (nm checks it, programs.*.holds_the_csr_command_set),
// but no command word reaches it.
TEST(CsrCommandTable, NoRowReachesTheHandler)
{
    // The lookup by name finds nothing, and the loop checks every row, the end row included, for
    // the handler.
    EXPECT_EQ(command_table_find("csr"), nullptr);
    for (const command_entry &row : command_table)
        EXPECT_NE(row.handler, &strelkit_command_csr) << (row.name != nullptr ? row.name : "the end row");
}

TEST(CsrPskeyValues, AddressWordsInTheChipsOrder)
{
    const uint8_t address[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(csr_bdaddr_words(address), (std::array<uint16_t, 4>{0x0033, 0x4455, 0x0022, 0x0011}));
}

TEST(CsrPskeyValues, UartSpeedValues)
{
    struct speed_case {
        uint32_t speed;
        uint16_t value;
    };
    // 0 gives the same value as 2400000; 16000000 gives 0, 16000245 gives 1 and 0xFFFFFFFF gives
    // 0x6F7A, so every input yields a 16-bit value.
    for (const speed_case &c : {speed_case{0, 9830}, speed_case{2400000, 9830}, speed_case{115200, 472},
                                speed_case{3000000, 0x3000}, speed_case{1500000, 6144}, speed_case{9600, 39},
                                speed_case{921600, 3774}, speed_case{16000000, 0}, speed_case{16000245, 1},
                                speed_case{0xFFFFFFFF, 0x6F7A}})
        EXPECT_EQ(csr_uart_speed_value(c.speed), c.value) << c.speed;
}

TEST(CsrPskeyValues, HostTransportValues)
{
    // Kinds 0 to 8 map to these values; -1 and 0x10000, outside that range, give 0.
    const uint16_t expected[] = {2, 3, 7, 3, 6, 1, 0, 0, 0};
    for (int kind = 0; kind < 9; ++kind)
        EXPECT_EQ(csr_host_transport_value(kind), expected[kind]) << kind;
    EXPECT_EQ(csr_host_transport_value(-1), 0);
    EXPECT_EQ(csr_host_transport_value(0x10000), 0);
}

TEST_F(CsrChip, UartSpeedComesFromTheEnvironmentAndEndsTheCall)
{
    struct speed_case {
        const char *baudrate;
        uint16_t value;
    };
    // No BT_BAUDRATE gives 9830 as for speed 0; decimal and hex are both read, and 0x2DC6C0
    // (3000000) gives 0x3000.
    for (const speed_case &c : {speed_case{nullptr, 9830}, speed_case{"1500000", 6144},
                                speed_case{"115200", 472}, speed_case{"0x2DC6C0", 0x3000}}) {
        if (c.baudrate != nullptr)
            setenv("BT_BAUDRATE", c.baudrate, 1);
        else
            unsetenv("BT_BAUDRATE");
        chip_.csr.requests.clear();
        const command_outcome o = run_csr({"-B", "-r"});
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(chip_.csr.pskeys[CSR_PSKEY_UART_SPEED], std::vector<uint16_t>{c.value});
        // -B writes the speed key and ends the call, so the following -r sends nothing.
        EXPECT_EQ(varids(), std::vector<uint16_t>{0x7003}) << "-r never runs";
    }
    // Without BT_BAUDRATE the device tree's speed counts.
    unsetenv("BT_BAUDRATE");
    // Only with BT_BAUDRATE unset does the device tree's 32-bit speed count: 921600 gives 3774.
    root_.node_property("bluetooth", "transport-speed", le32(921600));
    ASSERT_EQ(run_csr({"-B"}).result, 0);
    EXPECT_EQ(chip_.csr.pskeys[CSR_PSKEY_UART_SPEED], std::vector<uint16_t>{3774});

    chip_.csr.reply_faults = {csr_reply_fault::status};
    // Unlike the other options, a failed -B becomes the call's result, -1.
    EXPECT_EQ(run_csr({"-B"}).result, -1);
}

TEST_F(CsrChip, HostTransportFollowsTheTransportKindAndEndsTheCall)
{
    // -T writes the host transport value for the current transport kind and, like -B, ends the
    // call before -r.
    const command_outcome o = run_csr({"-T", "-r"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(chip_.csr.pskeys[CSR_PSKEY_HOST_TRANSPORT],
              std::vector<uint16_t>{csr_host_transport_value(get_transport_kind())});
    EXPECT_EQ(varids(), std::vector<uint16_t>{0x7003});

    chip_.csr.read_only_keys.insert(CSR_PSKEY_HOST_TRANSPORT);
    // A failed write of the host transport key is returned as -1.
    EXPECT_EQ(run_csr({"-T"}).result, -1);
}

} // namespace
