#pragma once
// H4 framing: reassembles packets from a byte stream and builds events.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

class sim_h4_reader {
public:
    using packet_handler = std::function<void(std::span<const uint8_t> packet)>;
    using noise_handler = std::function<void(uint8_t byte)>;
    // The raw byte sequence (outside H4) that a chip takes whole and that
    // begins with this byte, or an empty span.
    using raw_unit_finder = std::function<std::span<const uint8_t>(uint8_t first)>;

    // Feeds bytes; every complete packet (indicator included), and every raw
    // unit of the chip, goes to on_packet, every byte outside a packet that is
    // no indicator to on_noise.
    void feed(std::span<const uint8_t> bytes, const packet_handler &on_packet, const noise_handler &on_noise);
    void reset()
    {
        packet_.clear();
        raw_unit_ = {};
    }
    bool idle() const { return packet_.empty(); }
    void set_raw_units(raw_unit_finder finder) { raw_units_ = std::move(finder); }

private:
    void feed_byte(uint8_t byte, const packet_handler &on_packet, const noise_handler &on_noise);

    std::vector<uint8_t> packet_;
    raw_unit_finder raw_units_;
    std::span<const uint8_t> raw_unit_; // the raw unit being gathered, if any
};

// Header length after the indicator, 0 for an unknown indicator.
size_t sim_h4_header_length(uint8_t indicator);
// Body length from a complete header (indicator first).
size_t sim_h4_body_length(std::span<const uint8_t> header);

std::vector<uint8_t> sim_h4_event(uint8_t code, std::span<const uint8_t> params);
std::vector<uint8_t> sim_h4_command(uint16_t opcode, std::span<const uint8_t> params);
