#pragma once
// An in-process chip of the maker's own family behind current_device. It
// takes raw H4 packets (write_packet) and commands (send_command), keeps what
// it was given, and answers each command with the event a real chip sends,
// from a table of command rows. Faults are chosen per opcode.
#include "test_packets.h"

#include "os/little_endian.h"
#include "transport/hci_device.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

enum fake_zax_via { FAKE_ZAX_WRITE_PACKET, FAKE_ZAX_SEND_COMMAND };

struct fake_zax_packet {
    fake_zax_via via;
    std::vector<uint8_t> bytes; // always in H4 form: 01, opcode, length, parameters

    uint16_t opcode() const { return le_get16(bytes, 1); }
    std::vector<uint8_t> params() const { return {bytes.begin() + 4, bytes.end()}; }
};

// The ZAX_OP_SYSTEM_STATUS status block. `fields[k]` is the byte at F + k (F = 9 when the
// software version carries a patch byte, else 8); fields 0 and 1 are the
// revision and the mode.
struct fake_zax_status {
    uint8_t major = 1;
    uint8_t minor = 11;
    uint8_t patch = 4;
    std::array<uint8_t, 35> fields{0x20, 0x01}; // a BGA chip in mode 1
    uint8_t parameter_length = 60; // of the answer; the long form needs more

    uint8_t &revision() { return fields[0]; }
    void set_u32(size_t field, uint32_t value);
    bool has_patch() const;
};

struct fake_zax_chip {
    // What it reports.
    fake_zax_status status;
    std::array<uint16_t, 4> mac_version{1, 2, 3, 4};
    std::array<uint16_t, 4> phy_version{5, 6, 7, 8};
    std::array<uint8_t, 6> stored_address{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}; // as Read BD_ADDR answers it
    uint16_t manufacturer = 76;
    uint16_t lmp_subversion = 0x2201;
    bool reports_whole_event = false; // read_event length: false parameter length (UART), true 2 + it

    // What it holds after the exchange.
    std::vector<fake_zax_packet> received;
    uint32_t speed = 0;       // the chip's UART speed
    uint32_t host_speed = 0;  // what set_speed last gave the host side
    std::array<uint8_t, 6> address{};
    std::string name;

    // Faults.
    std::map<uint16_t, uint8_t> status_of;     // a non-zero status for the opcode
    std::map<uint16_t, uint16_t> answer_as;    // answer the opcode with another opcode
    std::map<uint16_t, uint8_t> reason_of;     // first return parameter of the answer
    std::set<uint16_t> silent;                 // opcodes left unanswered
    int unrelated_events_first = 0;            // other events before every answer
    int reads_before_failure = -1;             // read_event fails once this many reads were made
    int32_t write_result = 0;                  // what write_packet returns
    std::deque<std::vector<uint8_t>> events;   // queued events: code, length, parameters
    int reads = 0;

    std::vector<uint16_t> opcodes() const;
    std::vector<fake_zax_packet> of(uint16_t opcode) const;
};

// Puts the chip behind current_device as an open transport with the given
// name; the handle is the descriptor (a UART) or 0.
void fake_zax_install(fake_zax_chip &chip, hci_binding binding = HCI_BINDING_UART, uint64_t handle = 0);
// Back to the closed device.
void fake_zax_remove();
