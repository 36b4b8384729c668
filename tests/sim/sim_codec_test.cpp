// H4 framing and fault specifications.
#include "fault.h"
#include "h4_codec.h"
#include "sim_command.h"
#include "sim_profile.h"
#include "transport/hci_opcodes.h"

#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>

namespace {

using bytes = std::vector<uint8_t>;

struct fed {
    // Whole packets in the order they were completed.
    std::vector<bytes> packets;
    // Bytes the reader discarded because they started no known packet.
    size_t noise = 0;
};

// Feeds the stream in slices of piece bytes, the last one possibly shorter. The reader must carry
// partial packets across calls. For example, 10 bytes with a piece of 3 go in as 3, 3, 3 and 1.
fed feed_in_pieces(sim_h4_reader &reader, const bytes &stream, size_t piece)
{
    fed out;
    for (size_t i = 0; i < stream.size(); i += piece) {
        const size_t n = std::min(piece, stream.size() - i);
        reader.feed(
            std::span<const uint8_t>(stream.data() + i, n), [&](std::span<const uint8_t> p) { out.packets.emplace_back(p.begin(), p.end()); },
            [&](uint8_t) { ++out.noise; });
    }
    return out;
}

TEST(H4Codec, ReassemblesEveryPacketKindWhateverTheReadSizes)
{
    bytes acl{0x02, 0x01, 0x20, 0x2C, 0x01}; // 300 bytes of data, 16-bit length
    // 5 header bytes, then 300 data bytes.
    acl.resize(5 + 300, 0x04);
    bytes stream{0x00, 0xFF};                 // noise
    stream.insert(stream.end(), {0x01, 0x03, 0x0C, 0x00});
    stream.insert(stream.end(), acl.begin(), acl.end());
    // A 0x03 packet with an 8-bit length of 2.
    stream.insert(stream.end(), {0x03, 0x05, 0x00, 0x02, 0xAA, 0xBB});
    stream.insert(stream.end(), {0x04, 0x0E, 0x01, 0x01});
    // Piece sizes run from one byte up to more than the whole 321-byte stream, which 1000 delivers
    // in a single call.
    for (size_t piece : {1u, 3u, 7u, 1000u}) {
        sim_h4_reader reader;
        const fed out = feed_in_pieces(reader, stream, piece);
        ASSERT_EQ(out.packets.size(), 4u) << piece;
        EXPECT_EQ(out.packets[0], (bytes{0x01, 0x03, 0x0C, 0x00}));
        EXPECT_EQ(out.packets[1], acl);
        EXPECT_EQ(out.packets[2], (bytes{0x03, 0x05, 0x00, 0x02, 0xAA, 0xBB}));
        EXPECT_EQ(out.packets[3], (bytes{0x04, 0x0E, 0x01, 0x01}));
        EXPECT_EQ(out.noise, 2u);
        // idle: no partial packet is left after the last byte.
        EXPECT_TRUE(reader.idle());
    }
}

TEST(H4Codec, BuildsEventsAndCommands)
{
    const uint8_t params[] = {0x01, 0x03, 0x0C, 0x00};
    // sim_h4_event prepends indicator 0x04, the event code and the parameter count.
    EXPECT_EQ(sim_h4_event(0x0E, params), (bytes{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
    const uint8_t one[] = {0x07};
    // The command form is indicator 0x01, the opcode low byte first, then the parameter count.
    EXPECT_EQ(sim_h4_command(HCI_OP_FACTORY_CALIBRATION_READ, one), (bytes{0x01, 0x1B, 0xFD, 0x01, 0x07}));
}

struct spec_case {
    // The form exactly as given on the command line.
    const char *form;
    bool valid;
    sim_fault_kind kind;
    uint32_t value;
    // Only checked for valid forms; it is set by method stall:MS values.
    bool stall = false;
};

TEST(FaultSpec, ParsesEveryFormAndRejectsTheRest)
{
    // The limits are probed from both sides. Milliseconds are allowed up to 600000, counts from 1,
    // status bytes up to 0xFF, and opcodes only in hex with 0x. cmd:3075 is refused even though
    // 3075 is 0x0C03.
    const spec_case cases[] = {
        {"cmd:0x0c03=status:0x0c", true, SIM_FAULT_STATUS, 0x0C},
        {"cmd:0x1001=garbage", true, SIM_FAULT_GARBAGE, 0},
        {"cmd:0x0c14=short", true, SIM_FAULT_SHORT, 0},
        {"cmd:0x0c03=silent*2", true, SIM_FAULT_SILENT, 0},
        {"cmd:0x0c03=delay:250", true, SIM_FAULT_DELAY, 250},
        {"cmd:3075=delay:250", false, SIM_FAULT_STATUS, 0},
        {"cmd:0x1001=hold:250*1", true, SIM_FAULT_HOLD, 250},
        {"cmd:0x1001=hold", false, SIM_FAULT_STATUS, 0},
        {"cmd:0x1001=hold:600001", false, SIM_FAULT_STATUS, 0},
        {"cmd:0xfc01=inject:9950:0201204000AABBCCDDEEFF00112233", true, SIM_FAULT_INJECT, 9950},
        {"cmd:0xfc01=inject:10:02@3*1", true, SIM_FAULT_INJECT, 10},
        {"cmd:0xfc01=inject:10:020", false, SIM_FAULT_STATUS, 0},
        {"cmd:0xfc01=inject:10:0g", false, SIM_FAULT_STATUS, 0},
        {"cmd:0xfc01=inject:10:", false, SIM_FAULT_STATUS, 0},
        {"cmd:0xfc01=inject:10", false, SIM_FAULT_STATUS, 0},
        {"cmd:0xfc01=inject:600001:02", false, SIM_FAULT_STATUS, 0},
        {"cmd:0x1001=drop", true, SIM_FAULT_DROP, 0},
        {"cmd:0xfd19=reason:5", true, SIM_FAULT_REASON, 5},
        {"cmd:0xfe1f=answer-as:0xfff8", true, SIM_FAULT_ANSWER_AS, ZAX_OP_FIRMWARE_VERSIONS},
        {"cmd:0xfe44=event-first*1", true, SIM_FAULT_EVENT_FIRST, 0},
        {"cmd:0xfd19=reason:0x100", false, SIM_FAULT_STATUS, 0},
        {"cmd:0xfe1f=answer-as:0x10000", false, SIM_FAULT_STATUS, 0},
        {"cmd:0xfe44=event-first:1", false, SIM_FAULT_STATUS, 0},
        {"method:OrvexBTMgmt:6=0xE00002C7", true, SIM_FAULT_METHOD, 0xE00002C7},
        {"late:OrvexBTMgmt=300", true, SIM_FAULT_LATE, 300},
        {"method:OrvexBTHci:2=stall:10500*1", true, SIM_FAULT_METHOD, 10500, true},
        {"pcie:stall=250", true, SIM_FAULT_TRANSPORT, 250},
        {"uart:stall=600000*1", true, SIM_FAULT_TRANSPORT, 600000},
        {"method:OrvexBTHci:2=stall:", false, SIM_FAULT_STATUS, 0},
        {"method:OrvexBTHci:2=stall:600001", false, SIM_FAULT_STATUS, 0},
        {"uart:stall=600001", false, SIM_FAULT_STATUS, 0},
        {"pipe:empty=1*1", true, SIM_FAULT_TRANSPORT, 1},
        {"pipe:read=0xE00002E9*1", true, SIM_FAULT_TRANSPORT, 0xE00002E9},
        {"pipe:cut=2*1", true, SIM_FAULT_TRANSPORT, 2},
        {"pipe:cut=0", true, SIM_FAULT_TRANSPORT, 0},
        {"pipe:read=", false, SIM_FAULT_STATUS, 0},
        {"pipe:cut=two", false, SIM_FAULT_STATUS, 0},
        {"connect:OrvexBTHci=0xE00002E2*1", true, SIM_FAULT_CONNECT, 0xE00002E2},
        {"connect:OrvexBTHci=0", false, SIM_FAULT_STATUS, 0},
        {"connect:=0xE00002E2", false, SIM_FAULT_STATUS, 0},
        {"connect:OrvexBTHci=0xE00002E2@2", false, SIM_FAULT_STATUS, 0},
        {"pcie:short=2", true, SIM_FAULT_TRANSPORT, 2},
        {"pcie:running=2", false, SIM_FAULT_STATUS, 0},
        {"pcie:lost=1*1", true, SIM_FAULT_TRANSPORT, 1},
        {"pcie:late=200", true, SIM_FAULT_TRANSPORT, 200},
        {"pcie:freeze=600000*1", true, SIM_FAULT_TRANSPORT, 600000},
        {"pcie:reject=2*1", true, SIM_FAULT_TRANSPORT, 2},
        {"pcie:oversize=300*1", true, SIM_FAULT_TRANSPORT, 300},
        {"pcie:oversize=4096", true, SIM_FAULT_TRANSPORT, 4096},
        {"pcie:oversize=4097", false, SIM_FAULT_STATUS, 0},
        {"pcie:reject=", false, SIM_FAULT_STATUS, 0},
        {"pcie:lost=2", false, SIM_FAULT_STATUS, 0},
        {"pcie:late=600001", false, SIM_FAULT_STATUS, 0},
        {"pcie:stall=", false, SIM_FAULT_STATUS, 0},
        {"pcie:=1", false, SIM_FAULT_STATUS, 0},
        {"usb:stall=5", false, SIM_FAULT_STATUS, 0},
        {"cmd:0x10000=silent", false, SIM_FAULT_STATUS, 0},
        {"cmd:0x0c03=status:0x100", false, SIM_FAULT_STATUS, 0},
        {"cmd:0x0c03=status", false, SIM_FAULT_STATUS, 0},
        {"cmd:0x0c03=silent:4", false, SIM_FAULT_STATUS, 0},
        {"cmd:0x0c03=sideways", false, SIM_FAULT_STATUS, 0},
        {"cmd:0x0c03=silent*0", false, SIM_FAULT_STATUS, 0},
        {"method:OrvexBTMgmt:6=0", false, SIM_FAULT_STATUS, 0},
        {"method:6=1", false, SIM_FAULT_STATUS, 0},
        {"late:=5", false, SIM_FAULT_STATUS, 0},
        {"late:OrvexBTMgmt=5*1", false, SIM_FAULT_STATUS, 0},
        {"cmd:0x0c03=silent@0", false, SIM_FAULT_STATUS, 0},
        {"method:OrvexBTMgmt:6=1@2", false, SIM_FAULT_STATUS, 0},
        {"nothing", false, SIM_FAULT_STATUS, 0},
    };
    for (const auto &c : cases) {
        // A fresh fault and error each round, so values left by an earlier case cannot pass a
        // check.
        sim_fault f;
        std::string error;
        EXPECT_EQ(sim_fault_parse(c.form, f, error), c.valid) << c.form;
        if (c.valid) {
            EXPECT_EQ(f.kind, c.kind) << c.form;
            EXPECT_EQ(f.value, c.value) << c.form;
            EXPECT_EQ(f.stall, c.stall) << c.form;
        } else {
            // A refusal must quote the form it refused.
            EXPECT_NE(error.find(c.form), std::string::npos);
        }
    }
}

// A misspelt action would otherwise run the case clean: it is refused, and
// the reason names the form and what that transport knows.
TEST(FaultForm, AnUnknownTransportActionIsRefusedWithTheKnownOnes)
{
    const struct {
        const char *form;
        const char *reason;
    } cases[] = {
        {"pcie:shrot=1",
         "pcie has no action \"shrot\" (known: running, bti, hci, image, write, short, read, stall, lost, late, freeze, "
         "reject, oversize)"},
        {"pipe:drain=1", "pipe has no action \"drain\" (known: write, empty, gap, oversize, read, cut)"},
        {"uart:stal=5*1", "uart has no action \"stal\" (known: stall)"},
        {"pcie:running=0", "pcie:running takes 1"},
        {"uart:stall=600001", "uart:stall takes milliseconds up to 600000"},
        {"pcie:oversize=4097", "pcie:oversize takes a length up to 4096"},
    };
    for (const auto &c : cases) {
        sim_fault f;
        std::string error;
        EXPECT_FALSE(sim_fault_parse(c.form, f, error)) << c.form;
        // The message begins "invalid --fault ", then the form and ": ". Here the start and the
        // reason are each looked for as substrings.
        EXPECT_NE(error.find(std::string("invalid --fault ") + c.form + ": "), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// Every refusal names the form and says why, whichever part is wrong.
TEST(FaultForm, EveryRefusalSaysWhy)
{
    const struct {
        const char *form;
        const char *reason;
    } cases[] = {
        {"cmd:1001=silent", "cmd takes an opcode in hex with \"0x\", 0x0000 to 0xFFFF (not \"1001\")"},
        {"cmd:0x10000=silent", "cmd takes an opcode in hex with \"0x\", 0x0000 to 0xFFFF (not \"0x10000\")"},
        {"cmd:0xfe1f=answer-as:65528", "answer-as takes an opcode in hex with \"0x\", 0x0000 to 0xFFFF"},
        {"cmd:0x0c03=sideways", "cmd has no action \"sideways\" (known: status, garbage, short, silent, delay, hold, "
                                "drop, reason, answer-as, event-first, inject)"},
        {"cmd:0x0c03=", "cmd names no action (known: status, garbage, short, silent, delay, hold, drop, reason, "
                        "answer-as, event-first, inject)"},
        {"cmd:0x0c03=silent:4", "silent takes no value"},
        {"cmd:0x0c03=status", "status takes a number up to 0xFF"},
        {"cmd:0x0c03=status:0x100", "status takes a number up to 0xFF"},
        {"cmd:0x1001=hold:600001", "hold takes milliseconds up to 600000"},
        {"cmd:0xfc01=inject:10:020", "inject takes MS:HEX, an even count of hex digits (up to 4096 bytes)"},
        {"cmd:0x0c03=silent*0", "*N takes a count from 1 to 1000000"},
        {"method:OrvexBTHci:3=0xE00002EB*", "*N takes a count from 1 to 1000000"},
        {"cmd:0x0c03=silent@0", "@K takes a match from 1 to 1000000"},
        {"method:OrvexBTMgmt:6=1@2", "method takes no @K: only a command fault starts at a later match"},
        {"connect:OrvexBTHci=0xE00002E2@1", "connect takes no @K: only a command fault starts at a later match"},
        {"late:OrvexBTMgmt=5*1", "late takes no count (*N)"},
        {"method:6=1", "method takes SERVICE:SELECTOR, a service and a method's number"},
        {"method:OrvexBTMgmt:six=1", "method takes SERVICE:SELECTOR, a service and a method's number"},
        {"method:OrvexBTMgmt:6=0", "method takes a status other than 0, or stall:MS"},
        {"method:OrvexBTHci:2=stal:5", "method takes a status other than 0, or stall:MS"},
        {"method:OrvexBTHci:2=stall:", "stall takes milliseconds up to 600000"},
        {"late:=5", "late takes a service before \"=\""},
        {"connect:OrvexBTHci=0", "connect takes a status other than 0"},
        {"pipe:cut=two", "pipe:cut takes a number"},
        {"pcie:lost=2", "pcie:lost takes 1"},
        {"pcie:=1", "pcie names no action (known: running, bti, hci, image, write, short, read, stall, lost, late, "
                    "freeze, reject, oversize)"},
        {"usb:stall=5", "no form begins \"usb:\" (known: cmd, method, late, connect, pipe, pcie, uart)"},
        {"nothing", "a form is PREFIX:...=VALUE (known: cmd, method, late, connect, pipe, pcie, uart)"},
        {"cmd:0x0c03", "a form is PREFIX:...=VALUE (known: cmd, method, late, connect, pipe, pcie, uart)"},
    };
    for (const auto &c : cases) {
        sim_fault f;
        std::string error;
        EXPECT_FALSE(sim_fault_parse(c.form, f, error)) << c.form;
        // Here the whole message must equal the prefix plus the reason, so nothing may follow the
        // reason.
        EXPECT_EQ(error, std::string("invalid --fault ") + c.form + ": " + c.reason);
    }
}

// A form that the chosen profile cannot inject is refused before anything
// runs: a test with a misspelt service would otherwise pass without its fault.
TEST(FaultForm, TheProfileRefusesWhatItCannotInject)
{
    const struct {
        const char *profile;
        const char *form;
        const char *reason; // empty: taken
    } cases[] = {
        {"orvexbt-zax", "late:OrvexBTHcii=3000",
         "profile orvexbt-zax has no service \"OrvexBTHcii\" (known: OrvexBCMWLANCore, OrvexBTMgmt, OrvexBTHci)"},
        {"orvexbt-zax", "late:OrvexBTHci=3000", ""},
        {"pcie-bcm", "late:OrvexBCMWLANCore=3000", ""},
        {"uart-bcm", "method:OrvexBTHci:3=0xE00002EB",
         "profile uart-bcm has no service \"OrvexBTHci\" (known: OrvexBCMWLANCore)"},
        {"uart-csr", "connect:OrvexBTHci=0xE00002E2*1", "profile uart-csr has no service \"OrvexBTHci\" (known: none)"},
        {"orvexbt-zax", "connect:OrvexBTHci=0xE00002E2*1", ""},
        {"orvexbt-zax", "method:OrvexBTMgmt:10=0xE00002BC",
         "service \"OrvexBTMgmt\" has no method 10 (known: 0, 1, 2, 3, 4, 5, 6, 7, 8, 9)"},
        {"orvexbt-zax", "method:OrvexBTHci:5=stall:10", "service \"OrvexBTHci\" has no method 5 (known: 0, 1, 2, 3, 4)"},
        {"orvexbt-zax", "method:OrvexBTMgmt:9=0xE00002BC", ""},
        {"pcie-bcm", "method:OrvexBCMWLANCore:0=0xE00002BC", "service \"OrvexBCMWLANCore\" has no methods"},
        {"pcie-bcm", "method:OrvexBluetoothModule:4=0xE00002BC",
         "service \"OrvexBluetoothModule\" has no method 4 (known: 3, 5)"},
        {"pcie-bcm", "method:OrvexBluetoothModule:5=0xE00002BC*1", ""},
        {"uart-bcm", "pcie:stall=5", "profile uart-bcm is on the UART, not on PCIe"},
        {"orvexbt-zax", "pcie:running=1", "profile orvexbt-zax is on the kernel HCI pipes, not on PCIe"},
        {"pcie-bcm", "pcie:stall=5*1", ""},
        {"uart-bcm", "pipe:empty=1", "profile uart-bcm is on the UART, not on the kernel HCI pipes"},
        {"pcie-bcm", "pipe:write=1", "profile pcie-bcm is on PCIe, not on the kernel HCI pipes"},
        {"orvexbt-zax", "pipe:empty=1*1", ""},
        {"pcie-bcm", "uart:stall=5", "profile pcie-bcm is on PCIe, not on the UART"},
        {"orvexbt-zax", "uart:stall=5", "profile orvexbt-zax is on the kernel HCI pipes, not on the UART"},
        {"uart-zax", "uart:stall=5*1", ""},
        {"uart-csr", "cmd:0xfc00=silent", ""},
    };
    for (const auto &c : cases) {
        // A missing profile stops this test, since the call below dereferences it.
        const sim_profile *profile = sim_profile_find(c.profile);
        ASSERT_NE(profile, nullptr) << c.profile;
        std::vector<sim_fault> faults;
        std::string error;
        const std::string form = c.form;
        // One form goes in, so success must append exactly one fault. An empty reason string marks
        // a form that should be taken.
        EXPECT_EQ(sim_fault_parse_for(*profile, std::span(&form, 1), faults, error), *c.reason == '\0')
            << c.profile << " " << c.form << ": " << error;
        if (*c.reason != '\0')
            EXPECT_EQ(error, std::string("invalid --fault ") + c.form + ": " + c.reason);
        else
            EXPECT_EQ(faults.size(), 1u) << c.form;
    }
}

// A form is one row: the parser takes a form made from each row (with "*N"
// and "@K" as the row says), and the usage lists each row in its prefix's
// group, and nothing else.
TEST(FaultForm, EveryRowIsTakenAndTheUsageListsIt)
{
    // An example value for each argument kind, chosen so that it parses. Any other kind gets 5.
    const auto example_arg = [](sim_fault_arg arg) -> std::string {
        switch (arg) {
        case SIM_ARG_NONE: return "";
        case SIM_ARG_FLAG: return "1";
        case SIM_ARG_STATUS: return "0xE00002BC";
        case SIM_ARG_BYTE: return "0x0c";
        case SIM_ARG_OPCODE: return "0x1001";
        case SIM_ARG_LENGTH: return "300";
        case SIM_ARG_MS_HEX: return "5:0201";
        default: return "5";
        }
    };
    // The usage wraps its groups over indented lines. Dropping each newline with the spaces after
    // it puts a group on one line.
    const std::string usage = std::regex_replace(sim_command_usage(), std::regex("\n +"), "");
    std::map<std::string, std::set<std::string>> rows_shown;
    for (const sim_fault_form &row : sim_fault_forms()) {
        const std::string prefix(row.prefix->name), word(row.word), arg = example_arg(row.arg);
        std::string form, shown;
        // Transport rows are written PREFIX:WORD=ARG. Other rows put a fixed opcode, method or
        // service before "=", then WORD, ARG or WORD:ARG. For example, a row with word w and a
        // byte argument gives cmd:0x0c03=w:0x0c.
        if (row.prefix->target == SIM_TARGET_TRANSPORT) {
            form = prefix + ":" + word + "=" + arg;
            shown = word + "=" + std::string(row.arg_name);
        } else {
            const std::string target = row.prefix->target == SIM_TARGET_OPCODE   ? "cmd:0x0c03"
                                       : row.prefix->target == SIM_TARGET_METHOD ? "method:OrvexBTMgmt:1"
                                                                                 : prefix + ":OrvexBTMgmt";
            const std::string value = word.empty() ? arg : arg.empty() ? word : word + ":" + arg;
            form = target + "=" + value;
            // shown is the row as the usage should write it: the argument's name, not the example
            // value.
            shown = word.empty() ? std::string(row.arg_name)
                                 : word + (row.arg_name.empty() ? "" : ":" + std::string(row.arg_name));
        }
        rows_shown[std::string(row.prefix->shown)].insert(shown);
        sim_fault f;
        std::string error;
        ASSERT_TRUE(sim_fault_parse(form, f, error)) << error;
        // The parsed fault must point back to this exact row, so no other row may claim the same
        // form.
        EXPECT_EQ(f.row, &row) << form;
        EXPECT_EQ(f.kind, row.kind) << form;
        // The *2 and @2 suffixes are accepted exactly when the row allows counts and later
        // matches.
        EXPECT_EQ(sim_fault_parse(form + "*2", f, error), row.counted) << form << "*2";
        EXPECT_EQ(sim_fault_parse(form + "@2", f, error), row.from_match) << form << "@2";
    }
    for (const auto &[head, shown] : rows_shown) {
        const size_t at = usage.find(head);
        ASSERT_NE(at, std::string::npos) << head << " in\n" << usage;
        // A group ends at its "," or ";".
        const size_t from = at + head.size();
        // If no "," or ";" follows, end is npos, and substr then takes the rest of the usage.
        const size_t end = usage.find_first_of(",;", from);
        std::set<std::string> listed;
        const std::string group = usage.substr(from, end - from);
        // Splits on '|'. The index steps past the last item to size + 1, and an empty group gives
        // one empty entry.
        for (size_t i = 0; i <= group.size();) {
            const size_t bar = std::min(group.find('|', i), group.size());
            listed.insert(group.substr(i, bar - i));
            i = bar + 1;
        }
        // Compared as sets: order in the usage is free, but each row must appear and nothing else
        // may.
        EXPECT_EQ(listed, shown) << head;
    }
}

// The usage names every action that each transport's faults know, and no
// other: the parser's own list (its refusal of an unknown action) is the witness.
TEST(FaultForm, TheUsageNamesEveryTransportAction)
{
    // The usage's groups run over lines: joined, a group ends at its "," or ";".
    const std::string usage = std::regex_replace(sim_command_usage(), std::regex("\n +"), "");
    for (const char *transport : {"pipe", "pcie", "uart"}) {
        sim_fault f;
        std::string error;
        // No transport has the action "nosuch", so the refusal lists the actions each one knows.
        ASSERT_FALSE(sim_fault_parse(std::string(transport) + ":nosuch=1", f, error));
        const size_t known_at = error.find("(known: ");
        ASSERT_NE(known_at, std::string::npos) << error;
        std::set<std::string> known;
        // 8 is the length of "(known: "; the list runs up to the closing parenthesis.
        std::string list = error.substr(known_at + 8, error.find(')', known_at) - known_at - 8);
        for (size_t at = 0; at <= list.size();) {
            const size_t end = std::min(list.find(", ", at), list.size());
            known.insert(list.substr(at, end - at));
            // Items are separated by ", ", so the index steps 2 past each separator.
            at = end + 2;
        }
        const size_t group_at = usage.find(std::string(transport) + ":");
        ASSERT_NE(group_at, std::string::npos) << transport << " in\n" << usage;
        const size_t from = group_at + std::string(transport).size() + 1;
        const std::string group = usage.substr(from, usage.find_first_of(",;", from) - from);
        std::set<std::string> shown;
        for (size_t at = 0; at < group.size();) {
            const size_t end = std::min(group.find('|', at), group.size());
            const std::string form = group.substr(at, end - at);
            // Only the part before "=" is the action; usage items carry an argument name after it.
            shown.insert(form.substr(0, form.find('=')));
            at = end + 1;
        }
        EXPECT_EQ(shown, known) << transport << ": " << group;
    }
}

// Without a count a transport fault hits every match; "*N" only the first N.
TEST(FaultForm, ATransportFaultCountsItsMatches)
{
    sim_faults faults;
    std::string error;
    for (const char *form : {"pcie:stall=5*2", "pipe:empty=1"}) {
        sim_fault f;
        ASSERT_TRUE(sim_fault_parse(form, f, error)) << error;
        faults.add(f);
    }
    EXPECT_NE(faults.take_transport("pcie", "stall"), nullptr);
    // A take for another action on the same transport neither matches nor uses up the stall
    // fault's *2.
    EXPECT_EQ(faults.take_transport("pcie", "write"), nullptr);
    EXPECT_NE(faults.take_transport("pcie", "stall"), nullptr);
    EXPECT_EQ(faults.take_transport("pcie", "stall"), nullptr);
    // pipe:empty has no count, so all five takes match.
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(faults.take_transport("pipe", "empty"), nullptr) << i;
}

// An inject fault is beside the answer: it uses up no answer fault of its
// command, and counts its own matches.
TEST(FaultForm, ASideFaultLeavesTheAnswerFaultToItsCommand)
{
    sim_faults faults;
    std::string error;
    for (const char *form : {"cmd:0xfc01=inject:5:0201*2", "cmd:0xfc01=delay:12000*1"}) {
        sim_fault f;
        ASSERT_TRUE(sim_fault_parse(form, f, error)) << error;
        faults.add(f);
    }
    // The same command meets its side fault and its answer fault separately.
    const auto side = faults.take_side(BCM_OP_WRITE_BD_ADDR);
    ASSERT_EQ(side.size(), 1u);
    EXPECT_EQ(side[0]->bytes, (bytes{0x02, 0x01}));
    const sim_fault *answer = faults.take_command(BCM_OP_WRITE_BD_ADDR);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->kind, SIM_FAULT_DELAY);
    // The inject fault's *2 leaves one more use, while the delay fault's *1 is spent.
    EXPECT_EQ(faults.take_side(BCM_OP_WRITE_BD_ADDR).size(), 1u);
    EXPECT_EQ(faults.take_command(BCM_OP_WRITE_BD_ADDR), nullptr);
    // The third match finds the inject fault spent as well.
    EXPECT_TRUE(faults.take_side(BCM_OP_WRITE_BD_ADDR).empty());
}

TEST(FaultSpec, ACountedFaultIsUsedUp)
{
    sim_faults faults;
    sim_fault f;
    std::string error;
    ASSERT_TRUE(sim_fault_parse("cmd:0x0c03=silent*2", f, error));
    faults.add(f);
    EXPECT_NE(faults.take_command(HCI_OP_RESET), nullptr);
    // Another opcode neither matches nor spends a use of the Reset fault.
    EXPECT_EQ(faults.take_command(HCI_OP_READ_LOCAL_VERSION), nullptr);
    EXPECT_NE(faults.take_command(HCI_OP_RESET), nullptr);
    EXPECT_EQ(faults.take_command(HCI_OP_RESET), nullptr);
}

// "@K" passes over the first K - 1 matches; "*N" then counts from the K-th.
TEST(FaultSpec, AFaultCanStartAtALaterMatch)
{
    sim_faults faults;
    sim_fault f;
    std::string error;
    // @2*1: pass over the first matching take, fire on the second, then be spent.
    ASSERT_TRUE(sim_fault_parse("cmd:0xfc18=status:0x01@2*1", f, error));
    faults.add(f);
    EXPECT_EQ(faults.take_command(BCM_OP_UPDATE_UART_BAUD_RATE), nullptr);
    // Reset does not match the opcode, so it does not advance the match count.
    EXPECT_EQ(faults.take_command(HCI_OP_RESET), nullptr);
    const sim_fault *second = faults.take_command(BCM_OP_UPDATE_UART_BAUD_RATE);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->kind, SIM_FAULT_STATUS);
    EXPECT_EQ(second->value, 1u);
    EXPECT_EQ(faults.take_command(BCM_OP_UPDATE_UART_BAUD_RATE), nullptr);
}

} // namespace
