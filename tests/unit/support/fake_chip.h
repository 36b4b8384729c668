#pragma once
// An in-process controller behind current_device: a table of
// hci_transport_ops that records what the tool sends and answers from a
// queue of events and from a responder that plays the chip.
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

using octets = std::vector<uint8_t>;

struct fake_chip {
    std::vector<octets> commands;    // what send_command got
    octets raw;                      // what send_bytes got
    std::deque<octets> events;       // code, length, parameters
    // Called for every command; may queue events in answer.
    std::function<void(fake_chip &, const octets &)> respond;
    // Called for every raw byte (autobaud's pattern).
    std::function<void(fake_chip &, uint8_t)> on_byte;
    int reads = 0;
    int32_t send_result = 0; // what send_command answers (a refused write: -1, or 1)
    bool failed_write_reached = false; // a failed send notes that the chip may still have it
};

// Makes chip the open device of current_device; uninstall() closes it.
void fake_chip_install(fake_chip &chip);
void fake_chip_uninstall();

// Event builders.
octets command_complete(uint16_t opcode, uint8_t status, std::initializer_list<uint8_t> returned = {});
octets command_complete(uint16_t opcode, uint8_t status, const octets &returned);
octets command_status(uint16_t opcode, uint8_t status);
octets event_of(uint8_t code, const octets &parameters);

// The version answer: HCI version, revision, LMP version, manufacturer, subversion.
octets version_complete(uint8_t hci_version, uint16_t revision, uint8_t lmp_version, uint16_t manufacturer,
                       uint16_t subversion);
octets name_complete(const std::string &name, size_t field = 248);

// "03 0C 00" style text of octets.
std::string hex(const octets &data);
