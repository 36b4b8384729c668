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

    // Feeds bytes; every complete packet (indicator included) goes to
    // on_packet, every byte outside a packet that is no indicator to on_noise.
    void feed(std::span<const uint8_t> bytes, const packet_handler &on_packet, const noise_handler &on_noise);
    void reset() { packet_.clear(); }
    bool idle() const { return packet_.empty(); }

private:
    std::vector<uint8_t> packet_;
};

// Header length after the indicator, 0 for an unknown indicator.
size_t sim_h4_header_length(uint8_t indicator);
// Body length from a complete header (indicator first).
size_t sim_h4_body_length(std::span<const uint8_t> header);

std::vector<uint8_t> sim_h4_event(uint8_t code, std::span<const uint8_t> params);
std::vector<uint8_t> sim_h4_command(uint16_t opcode, std::span<const uint8_t> params);
