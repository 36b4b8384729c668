/*
 * Implements the helpers behind the chip's Broadcom state. Patch RAM merges writes into disjoint
 * segments, and zlib CRC-32 digests cover blobs and download records. Further helpers give the
 * revision and name a launched patch reports, check an extended calibration set, and build the
 * summary text from a sim_bcm_state. The functions share no state; the command handlers call them
 * on the chip's sim_bcm_state.
 */
#include "bcm_state.h"

#include "os/little_endian.h"

#include <algorithm>
#include <cstdio>
#include <zlib.h>

void sim_patch_ram::write(uint32_t address, std::span<const uint8_t> bytes)
{
    if (bytes.empty())
        return;
    // Bounds are 64-bit so that a write ending at 2^32 does not wrap.
    uint64_t start = address;
    uint64_t end = start + bytes.size();
    // Every segment that overlaps or touches the new bytes joins them.
    auto first = segments_.upper_bound(start);
    if (first != segments_.begin()) {
        auto before = std::prev(first);
        if (before->first + before->second.size() >= start)
            first = before;
    }
    auto last = first;
    while (last != segments_.end() && last->first <= end)
        ++last;
    // Segments stay disjoint and never adjacent, so any fully written range lies inside one
    // segment.
    if (first != last) {
        start = std::min(start, first->first);
        const auto &tail = *std::prev(last);
        end = std::max(end, tail.first + tail.second.size());
    }
    std::vector<uint8_t> merged(end - start, 0);
    for (auto it = first; it != last; ++it)
        std::copy(it->second.begin(), it->second.end(), merged.begin() + static_cast<ptrdiff_t>(it->first - start));
    // New bytes are copied last so they overwrite older data where the two overlap.
    std::copy(bytes.begin(), bytes.end(), merged.begin() + static_cast<ptrdiff_t>(address - start));
    segments_.erase(first, last);
    segments_.emplace(start, std::move(merged));
}

std::optional<std::vector<uint8_t>> sim_patch_ram::read(uint32_t address, size_t length) const
{
    // Only the last segment starting at or below address can hold the range. A range running past
    // that segment's end is unwritten, since touching segments would have merged.
    auto it = segments_.upper_bound(address);
    if (it == segments_.begin())
        return std::nullopt;
    --it;
    const uint64_t offset = address - it->first;
    if (offset + length > it->second.size())
        return std::nullopt;
    const auto from = it->second.begin() + static_cast<ptrdiff_t>(offset);
    return std::vector<uint8_t>(from, from + static_cast<ptrdiff_t>(length));
}

size_t sim_patch_ram::bytes() const
{
    size_t total = 0;
    for (const auto &[start, segment] : segments_)
        total += segment.size();
    return total;
}

uint32_t sim_bcm_crc(std::span<const uint8_t> bytes)
{
    // crc32 with a null buffer returns the initial value.
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes 32-bit lengths; feed in pieces.
    while (!bytes.empty()) {
        // Pieces of at most 2^30 bytes fit zlib's 32-bit length.
        const size_t n = std::min<size_t>(bytes.size(), 1u << 30);
        crc = crc32(crc, bytes.data(), static_cast<uInt>(n));
        bytes = bytes.subspan(n);
    }
    return static_cast<uint32_t>(crc);
}

uint32_t sim_bcm_records_crc(std::span<const sim_bcm_record> records)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    for (const auto &record : records) {
        // Chaining crc32 gives the CRC of the headers and parameters laid end to end. The length
        // byte holds the low 8 bits of the parameter count.
        const uint8_t header[3] = {static_cast<uint8_t>(record.opcode), static_cast<uint8_t>(record.opcode >> 8),
                                   static_cast<uint8_t>(record.params.size())};
        crc = crc32(crc, header, sizeof header);
        crc = crc32(crc, record.params.data(), static_cast<uInt>(record.params.size()));
    }
    return static_cast<uint32_t>(crc);
}

// Folds the high half into the low half and keeps 12 bits under bit 12. Example: crc 0x12345678
// gives 0x5678 ^ 0x1234 = 0x444C, which becomes 0x144C.
uint16_t sim_bcm_patched_revision(uint32_t patch_crc)
{
    // The chip's ROM revisions stay below 0x1000; a patch's build number does not.
    return static_cast<uint16_t>(0x1000 | ((patch_crc ^ (patch_crc >> 16)) & 0x0FFF));
}

std::string sim_bcm_patched_name(std::string_view rom_name, uint32_t patch_crc)
{
    char build[24];
    // Example: revision 0x144C gives the suffix " build 144C".
    snprintf(build, sizeof build, " build %04X", sim_bcm_patched_revision(patch_crc));
    return std::string(rom_name) + build;
}

bool sim_bcm_quinta_check(std::span<const uint8_t> set)
{
    if (set.size() < 38)
        return false;
    const uint64_t start = le_get32(set, 24);
    const uint64_t length = le_get32(set, 28);
    // A 64-bit start and length keep start + length from wrapping. A segment under 4 bytes has no
    // room for its own check value.
    if (length < 4 || start + length > set.size())
        return false;
    const auto segment = set.subspan(start, length);
    // The segment's last 4 bytes hold a little-endian CRC of the bytes before them. The header
    // value at offset 32 covers the whole segment, including those 4 bytes.
    return le_get32(segment, length - 4) == sim_bcm_crc(segment.first(length - 4)) &&
           le_get32(set, 32) == sim_bcm_crc(segment);
}

std::string sim_bcm_hex(std::span<const uint8_t> bytes)
{
    std::string text;
    char item[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // No space precedes the first byte, and empty input gives an empty string.
        snprintf(item, sizeof item, i == 0 ? "%02x" : " %02x", bytes[i]);
        text += item;
    }
    return text;
}

namespace {

std::string blob_line(const char *what, const std::vector<uint8_t> &bytes)
{
    char line[96];
    // An empty blob reads "none", so an upload never sent shows apart from one with content.
    if (bytes.empty())
        snprintf(line, sizeof line, "%s: none\n", what);
    else
        snprintf(line, sizeof line, "%s: %zu bytes, crc32 %08x\n", what, bytes.size(), sim_bcm_crc(bytes));
    return line;
}

} // namespace

std::string sim_bcm_describe(const sim_bcm_state &s, bool wake_asserted)
{
    std::string text;
    char line[160];
    // Records exist from the first Write RAM of a download; they are reported as loading until
    // Launch RAM sets patched.
    if (s.records.empty()) {
        text += "bcm firmware: rom\n";
    } else {
        // The digest is recomputed from the records, so during a download it covers the records
        // received so far.
        snprintf(line, sizeof line, "bcm firmware: %s, %zu records, %zu bytes, crc32 %08x", s.patched ? "patch" : "loading",
                 s.records.size(), s.record_bytes, sim_bcm_records_crc(s.records));
        text += line;
        if (s.patched) {
            snprintf(line, sizeof line, ", launched at %08x, revision 0x%04x", s.launch_address,
                     sim_bcm_patched_revision(s.patch_crc));
            text += line;
        }
        text += "\n";
    }
    snprintf(line, sizeof line, "bcm ram: %zu bytes in %zu segments\n", s.ram.bytes(), s.ram.segments());
    text += line;
    text += s.speed == 0 ? std::string("bcm speed: not set\n") : "bcm speed: " + std::to_string(s.speed) + "\n";
    if (s.sleep_mode) {
        // The chip counts as asleep when sleep byte 0 is nonzero and the wake line is not
        // asserted.
        const bool asleep = (*s.sleep_mode)[0] != 0 && !wake_asserted;
        text += "bcm sleep mode: " + sim_bcm_hex(*s.sleep_mode) + (asleep ? " (asleep)" : " (awake)") + "\n";
    } else {
        text += "bcm sleep mode: not set\n";
    }
    if (s.sco_pcm)
        text += "bcm sco routing: " + sim_bcm_hex(*s.sco_pcm) + "\n";
    if (s.pcm_format)
        text += "bcm pcm format: " + sim_bcm_hex(*s.pcm_format) + "\n";
    for (const auto &[pin, setting] : s.gpio) {
        snprintf(line, sizeof line, "bcm gpio %u: %02x %02x\n", pin, setting[0], setting[1]);
        text += line;
    }
    if (s.audio_pins_inactive)
        text += "bcm audio pins: inactive\n";
    text += blob_line("bcm regulatory", s.regulatory);
    text += blob_line("bcm tx calibration", s.tx_calibration);
    text += blob_line("bcm rx calibration", s.rx_calibration);
    text += blob_line("bcm quinta calibration", s.quinta);
    return text;
}
