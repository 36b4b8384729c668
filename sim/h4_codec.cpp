/*
 * Reassembles H4 packets from a byte stream and frames events and commands. The two length
 * functions give the header size after an indicator and the body size read from that header; the
 * reader gathers bytes until both are in. A byte that is no indicator may start a raw unit that
 * the finder names; otherwise it is noise.
 */
#include "h4_codec.h"

#include "os/little_endian.h"

size_t sim_h4_header_length(uint8_t indicator)
{
    switch (indicator) {
    case 0x01: return 3; // opcode, parameter length
    case 0x02: return 4; // handle and flags, 16-bit data length
    case 0x03: return 3; // handle and flags, 8-bit data length
    case 0x04: return 2; // event code, parameter length
    default: return 0;
    }
}

// Byte 0 is the indicator, so a command's length is header[3] after its two opcode bytes, and ACL
// data's is 16-bit little-endian at 3. The span must hold the whole header.
size_t sim_h4_body_length(std::span<const uint8_t> header)
{
    switch (header[0]) {
    case 0x01: return header[3];
    case 0x02: return le_get16(header, 3);
    case 0x03: return header[3];
    case 0x04: return header[2];
    default: return 0;
    }
}

void sim_h4_reader::feed(std::span<const uint8_t> bytes, const packet_handler &on_packet, const noise_handler &on_noise)
{
    for (const uint8_t byte : bytes)
        feed_byte(byte, on_packet, on_noise);
}

void sim_h4_reader::feed_byte(uint8_t byte, const packet_handler &on_packet, const noise_handler &on_noise)
{
    // While a raw unit is gathered, packet_.size() indexes the unit byte the next input must
    // equal.
    if (!raw_unit_.empty()) {
        if (byte == raw_unit_[packet_.size()]) {
            packet_.push_back(byte);
            if (packet_.size() == raw_unit_.size()) {
                on_packet(packet_);
                reset();
            }
            return;
        }
        // Not the unit after all: what was gathered was noise, and this byte
        // starts afresh.
        if (on_noise)
            for (size_t i = 0; i < packet_.size(); ++i)
                on_noise(packet_[i]);
        reset();
    }
    // An unknown indicator starts a raw unit when the finder's unit is longer than one byte, is a
    // packet by itself at one byte, and is noise at zero.
    if (packet_.empty()) {
        if (sim_h4_header_length(byte) == 0) {
            const std::span<const uint8_t> unit = raw_units_ ? raw_units_(byte) : std::span<const uint8_t>{};
            if (unit.size() > 1) {
                raw_unit_ = unit;
                packet_.push_back(byte);
            } else if (unit.size() == 1) {
                const uint8_t one[] = {byte};
                on_packet(one);
            } else if (on_noise) {
                on_noise(byte);
            }
            return;
        }
        packet_.push_back(byte);
        return;
    }
    packet_.push_back(byte);
    // Example: 01 03 0C 00 has header 1 + 3 = 4 and body 0, so it goes out on its fourth byte.
    const size_t header = 1 + sim_h4_header_length(packet_[0]);
    if (packet_.size() < header)
        return;
    if (packet_.size() == header + sim_h4_body_length(packet_)) {
        on_packet(packet_);
        packet_.clear();
    }
}

std::vector<uint8_t> sim_h4_event(uint8_t code, std::span<const uint8_t> params)
{
    // The length byte is cast from params.size(), so params stay at most 255 bytes.
    std::vector<uint8_t> packet{0x04, code, static_cast<uint8_t>(params.size())};
    packet.insert(packet.end(), params.begin(), params.end());
    return packet;
}

std::vector<uint8_t> sim_h4_command(uint16_t opcode, std::span<const uint8_t> params)
{
    std::vector<uint8_t> packet{0x01, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8),
                                static_cast<uint8_t>(params.size())};
    packet.insert(packet.end(), params.begin(), params.end());
    return packet;
}
