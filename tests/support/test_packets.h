#pragma once
// HCI packets as the tests write them, built here byte by byte and never
// with the tool's own framing, so that they stay an independent witness: H4
// commands, events and the answers a chip gives.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using octets = std::vector<uint8_t>;

// Octets from numbers written as ints (a computed byte among literals); a
// text's bytes are bytes_of (test_files.h).
octets octets_from_ints(std::initializer_list<int> values);
// The parts one after the other.
octets join(std::initializer_list<octets> parts);

// A command in H4 form: 01, opcode, parameter length, parameters.
octets h4(uint16_t opcode, const octets &params);

// An event: code, parameter length, parameters.
octets event_of(uint8_t code, const octets &parameters);
// The same in H4 form, the indicator 04 first.
octets h4_event(uint8_t code, const octets &parameters);

// Command Complete of one command packet: opcode, status, return parameters.
octets command_complete(uint16_t opcode, uint8_t status, std::initializer_list<uint8_t> returned = {});
octets command_complete(uint16_t opcode, uint8_t status, const octets &returned);
// Command Status: status, one command packet, opcode.
octets command_status(uint16_t opcode, uint8_t status);
// Number Of Completed Packets for one handle: the event a chip sends unasked.
octets completed_packets();

// The version answer: HCI version, revision, LMP version, manufacturer, subversion.
octets version_complete(uint8_t hci_version, uint16_t revision, uint8_t lmp_version, uint16_t manufacturer,
                        uint16_t subversion);
// The local name answer, the name padded with NULs to the field's size.
octets name_complete(const std::string &name, size_t field = 248);

// "03 0C 00" style text of octets.
std::string hex(const octets &data);
