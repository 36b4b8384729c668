#pragma once
// An in-process controller behind current_device: a table of
// hci_transport_ops that records what the tool sends and answers from a
// queue of events and from a responder that plays the chip.
#include "test_packets.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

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
