/*
 * Records the simulator's traffic and notes as timestamped lines kept in memory, optionally
 * mirrored to a text file, with packets also written as btsnoop records. open must run first for
 * either file; before it, or with an empty path, lines are only kept in memory. packet and note
 * both count what they see (per opcode, event code or category) and end in add_line, which stamps
 * the time since construction. summary turns those counts into a short report.
 */
#include "transcript.h"

#include "os/little_endian.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// Lower-case hex, one space between bytes: {0x01, 0x03, 0x0c} gives "01 03 0c"; an empty span
// gives an empty string.
std::string hex_bytes(std::span<const uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0)
            text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

// Big-endian, the order btsnoop uses for every field: 1002 becomes 00 00 03 ea.
void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

} // namespace

sim_transcript::sim_transcript() : start_(sim_clock::now()) {}

sim_transcript::~sim_transcript()
{
    if (text_ != nullptr)
        fclose(text_);
    if (btsnoop_ != nullptr)
        fclose(btsnoop_);
}

bool sim_transcript::open(const std::string &text_path, const std::string &btsnoop_path, std::string &error)
{
    if (!text_path.empty()) {
        // The "e" flag opens with close-on-exec, so processes the simulator starts do not inherit
        // the file.
        text_ = fopen(text_path.c_str(), "we");
        if (text_ == nullptr) {
            error = "cannot create transcript " + text_path + ": " + strerror(errno);
            return false;
        }
    }
    // If this fails after the text file was opened, the text file stays open; the destructor
    // closes it.
    if (!btsnoop_path.empty()) {
        btsnoop_ = fopen(btsnoop_path.c_str(), "wbe");
        if (btsnoop_ == nullptr) {
            error = "cannot create btsnoop file " + btsnoop_path + ": " + strerror(errno);
            return false;
        }
        // The 16-byte file header: the eight-byte identification, version 1, then the datalink
        // type.
        uint8_t header[16] = {'b', 't', 's', 'n', 'o', 'o', 'p', 0};
        put_be32(header + 8, 1);
        put_be32(header + 12, SIM_BTSNOOP_DATALINK_H4);
        fwrite(header, 1, sizeof header, btsnoop_);
        fflush(btsnoop_);
    }
    return true;
}

void sim_transcript::add_line(std::string text)
{
    // Seconds since construction with microsecond digits, width 10: 1.5 s after start gives "
    // 1.500000 ".
    const double seconds = std::chrono::duration<double>(sim_clock::now() - start_).count();
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%10.6f ", seconds);
    std::string line = stamp + text;
    if (text_ != nullptr) {
        fprintf(text_, "%s\n", line.c_str());
        // Flushed per line so the file holds everything recorded so far even if the process stops
        // abruptly.
        fflush(text_);
    }
    lines_.push_back(std::move(line));
}

void sim_transcript::packet(sim_direction direction, std::span<const uint8_t> h4_packet)
{
    // An empty packet is neither counted nor recorded.
    if (h4_packet.empty())
        return;
    // H4 indicator 0x01 is a command, counted by its 16-bit opcode read little-endian from bytes 1
    // and 2; 0x04 is an event, counted by its code; anything else, including commands and events
    // too short to hold those fields, counts as data.
    if (h4_packet[0] == 0x01 && h4_packet.size() >= 3)
        ++commands_[le_get16(h4_packet, 1)];
    else if (h4_packet[0] == 0x04 && h4_packet.size() >= 2)
        ++events_[h4_packet[1]];
    else
        ++acl_sco_;
    add_line(std::string(direction == SIM_HOST_TO_CHIP ? "H>C " : "C>H ") + hex_bytes(h4_packet));
    btsnoop_record(direction, h4_packet);
}

void sim_transcript::note(std::string_view category, std::string_view text)
{
    auto it = notes_.find(category);
    if (it == notes_.end())
        notes_.emplace(std::string(category), 1);
    else
        ++it->second;
    add_line(std::string(category) + " " + std::string(text));
}

void sim_transcript::btsnoop_record(sim_direction direction, std::span<const uint8_t> h4_packet)
{
    if (btsnoop_ == nullptr)
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // btsnoop stamps are microseconds since its own epoch: wall-clock microseconds since the Unix
    // epoch plus the fixed offset.
    const uint64_t stamp = static_cast<uint64_t>(now.tv_sec) * 1000000ULL + static_cast<uint64_t>(now.tv_nsec / 1000) +
                           SIM_BTSNOOP_EPOCH_OFFSET_US;
    const bool command_or_event = h4_packet[0] == 0x01 || h4_packet[0] == 0x04;
    // Bit 0 marks chip-to-host, bit 1 marks command or event: a host-to-chip command gets 2, a
    // chip-to-host event 3, a host-to-chip data packet 0.
    const uint32_t flags = (direction == SIM_CHIP_TO_HOST ? 1u : 0u) | (command_or_event ? 2u : 0u);
    uint8_t header[24];
    // Original and included lengths are equal because every packet is written whole; the drops
    // field is 0.
    put_be32(header, static_cast<uint32_t>(h4_packet.size()));
    put_be32(header + 4, static_cast<uint32_t>(h4_packet.size()));
    put_be32(header + 8, flags);
    put_be32(header + 12, 0);
    put_be32(header + 16, static_cast<uint32_t>(stamp >> 32));
    put_be32(header + 20, static_cast<uint32_t>(stamp));
    fwrite(header, 1, sizeof header, btsnoop_);
    fwrite(h4_packet.data(), 1, h4_packet.size(), btsnoop_);
    fflush(btsnoop_);
}

std::string sim_transcript::summary(std::string_view profile) const
{
    std::string text = "strelkit-sim: profile " + std::string(profile) + "\n";
    unsigned total = 0;
    std::string list;
    char item[40];
    for (const auto &[opcode, count] : commands_) {
        total += count;
        snprintf(item, sizeof item, " 0x%04x x%u", opcode, count);
        list += item;
    }
    // substr(1) drops the space before the first item: two opcodes give "(0x0c03 x1 0x1001 x2)",
    // in ascending opcode order since the map is sorted.
    text += "commands received: " + std::to_string(total) + (list.empty() ? "" : " (" + list.substr(1) + ")") + "\n";
    total = 0;
    list.clear();
    for (const auto &[code, count] : events_) {
        total += count;
        snprintf(item, sizeof item, " 0x%02x x%u", code, count);
        list += item;
    }
    text += "events sent: " + std::to_string(total) + (list.empty() ? "" : " (" + list.substr(1) + ")") + "\n";
    if (acl_sco_ != 0)
        text += "data packets: " + std::to_string(acl_sco_) + "\n";
    // Categories come out in alphabetical order, as the map keeps them sorted.
    for (const auto &[category, count] : notes_)
        text += category + " records: " + std::to_string(count) + "\n";
    return text;
}
