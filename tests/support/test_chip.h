#pragma once
// The one in-process chip of the unit tests, behind current_device: a table
// of hci_transport_ops that keeps every packet the tool hands it and answers
// each command as its family's rows say (as the simulator's command tables
// do), through the faults a test puts on an opcode, named as the simulator's
// --fault forms name them (sim/fault.h). The tool's own exchange reads every
// answer. read_event fails when nothing is queued, so no test can hang.
#include "test_chip_bcm.h"
#include "test_chip_csr.h"
#include "test_chip_zax.h"
#include "test_packets.h"

#include "os/little_endian.h"
#include "transport/hci_device.h"
#include "transport/hci_opcodes.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <ostream>
#include <string>
#include <vector>

// How a packet reached the chip.
enum test_chip_via {
    VIA_DIRECT,       // written straight to a UART's line
    VIA_WRITE_PACKET, // write_packet: a whole H4 packet
    VIA_SEND_COMMAND, // send_command
    VIA_SEND_BYTES,   // send_bytes, raw; a host speed change is kept here too, as BA and the speed
};

struct test_chip_packet {
    test_chip_via via;
    octets bytes; // a command in H4 form (01, opcode, length, parameters); raw bytes as sent

    bool is_command() const { return via != VIA_SEND_BYTES && bytes.size() >= 4 && bytes[0] == 0x01; }
    uint16_t opcode() const { return le_get16(bytes, 1); }
    octets params() const { return {bytes.begin() + 4, bytes.end()}; }
    // The command as send_command takes it: opcode, length, parameters.
    octets unframed() const { return {bytes.begin() + 1, bytes.end()}; }
};

inline bool operator==(const test_chip_packet &a, const test_chip_packet &b)
{
    return a.via == b.via && a.bytes == b.bytes;
}
std::ostream &operator<<(std::ostream &os, const test_chip_packet &p);

// The simulator's command faults (cmd:OPCODE=...).
enum test_fault_kind {
    FAULT_STATUS,      // status:CODE   a Command Complete of status CODE, its return parameters kept
    FAULT_SHORT,       // short         a Command Complete cut after the opcode
    FAULT_SILENT,      // silent        no answer
    FAULT_REASON,      // reason:CODE   CODE before the return parameters
    FAULT_ANSWER_AS,   // answer-as:OP  the Command Complete names opcode OP
    FAULT_EVENT_FIRST, // event-first   another event before the answer
};

// Every fault that matches a command spoils its answer.
struct test_fault {
    test_fault_kind kind;
    std::optional<uint16_t> opcode; // none: every command
    uint32_t value = 0;             // the status, reason or opcode; event-first: how many events (one at least)
    uint32_t pass = 0;              // matches answered as usual before it begins (the simulator's @K is pass + 1)
    int remaining = -1;             // matches it spoils before it is spent (the simulator's *N); -1: every one
    octets event;                   // event-first's event; empty: Number Of Completed Packets
};

// How read_event reports the length of the event it gives.
enum test_reported_length {
    REPORTS_PARAMETERS,  // the parameter length, as the UART does
    REPORTS_WHOLE_EVENT, // code, length and parameters (at most the buffer), as the kernel HCI transport does
    REPORTS_COPIED,      // the bytes copied, as PCIe does
};

struct test_chip_version {
    uint8_t hci_version;
    uint16_t revision;
    uint8_t lmp_version;
    uint16_t manufacturer;
    uint16_t subversion;
};

struct test_chip {
    // What the transport was handed, every packet in order, and what the
    // chip has to say (code, length, parameters), read in turn. An event
    // shorter than its length byte says is read as a record cut short (the
    // read fails and reports it cut); an empty one as a read without a packet.
    std::vector<test_chip_packet> received;
    std::deque<octets> events;
    size_t dropped_held = 0; // events that the host dropped unread (drop_held)

    std::vector<test_fault> faults;

    // Identity, for the standard rows: each is answered only when given.
    std::optional<test_chip_version> version;
    std::optional<std::string> local_name;         // Write Local Name leaves it too
    std::optional<std::array<uint8_t, 6>> bd_addr; // in text order
    // Answers a test gives an opcode in place of its row's: the return
    // parameters of its Command Complete, or a vendor event's parameters.
    std::map<uint16_t, octets> returns;
    std::map<uint16_t, octets> vendor_answers;
    // A test's own chip: called after every command taken, and for every raw byte.
    std::function<void(test_chip &, const test_chip_packet &)> respond;
    std::function<void(test_chip &, uint8_t)> on_byte;

    // The families' own state.
    test_bcm_state bcm;
    test_zax_state zax;
    test_csr_state csr;

    // The transport. A refused send or write is kept in `received` but the
    // chip takes nothing of it.
    int32_t send_result = 0;           // what send_command returns (a refused write: -1; or 1)
    int32_t write_result = 0;          // what write_packet returns
    bool failed_write_reached = false; // a refused one notes that it may still have reached the chip
    int reads_before_failure = -1;     // read_event fails after this many reads
    bool silence_lasts_to_the_deadline = false; // with nothing queued, read_event fails only once the transfer's deadline passed
    int reads = 0;
    std::optional<test_reported_length> reported_length; // none: as the binding reports
    uint32_t host_speed = 0;                             // what set_speed last gave the host side

    std::vector<test_chip_packet> commands() const; // the received packets that are commands
    std::vector<uint16_t> opcodes() const;
    std::vector<test_chip_packet> of(uint16_t opcode) const;
    octets raw() const; // what send_bytes got, one after the other
};

// What a family's row answers one command with.
struct test_answer {
    uint8_t event = HCI_EVENT_COMMAND_COMPLETE; // or HCI_EVENT_VENDOR; 0: no answer
    uint8_t status = 0;   // of a Command Complete
    octets returned;      // after the status; a vendor event's parameters
};

// One row of a family: the opcode it answers, and how. The answer tells
// whether the row took the command; false leaves it to the rows after.
struct test_chip_row {
    uint16_t opcode;
    bool (*answer)(test_chip &chip, const test_chip_packet &command, test_answer &answer);
};
// Answers the command by the row of its opcode: true when one took it.
bool test_chip_answer_by(std::span<const test_chip_row> rows, test_chip &chip, const test_chip_packet &command,
                         test_answer &answer);

// A chip family: answers each command from its rows. The answer starts as
// a Command Complete of status 0 without return parameters.
using test_chip_family = void (*)(test_chip &chip, const test_chip_packet &command, test_answer &answer);

// The standard rows: the identity a test gave, Write Local Name. True when
// a row took the command.
bool test_standard_rows(test_chip &chip, const test_chip_packet &command, test_answer &answer);
// A chip of the standard rows only, which answers nothing else: the test's
// own events and respond say the rest.
void test_standard_family(test_chip &chip, const test_chip_packet &command, test_answer &answer);
void test_bcm_family(test_chip &chip, const test_chip_packet &command, test_answer &answer);
void test_zax_family(test_chip &chip, const test_chip_packet &command, test_answer &answer);
void test_csr_family(test_chip &chip, const test_chip_packet &command, test_answer &answer);

// Makes the chip current_device's open transport of the binding (named as
// that binding names it); a chip of its own owes no answer. A UART's handle
// is its line: a socket pair of the chip's own, by which the tool's direct
// writes reach it, unless the test gives a descriptor of its own.
void test_chip_install(test_chip &chip, test_chip_family family, hci_binding binding = HCI_BINDING_NONE,
                       int line = -1);
// Back to the closed device.
void test_chip_remove();

// For the rows: the installed binding, and the chip's side of its own line:
// bytes it writes outside any packet, and the end of what it writes.
hci_binding test_chip_binding();
void test_chip_line_write(const octets &bytes);
void test_chip_line_end();
