#pragma once
// Files the tests write and read back: scripts, images, transcripts, logs,
// summaries, catalogue images.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The whole file, or empty when it cannot be read.
std::string read_file(const std::filesystem::path &path);
// Writes the whole file (its folders made when missing).
void write_file(const std::filesystem::path &path, const std::string &content);

// Writes the bytes over the file at `offset`, in place, the rest kept: once
// the clock has passed the file's last change, so that its change times show
// the rewrite.
void rewrite_in_place(const std::filesystem::path &path, uint64_t offset, const std::vector<uint8_t> &bytes);

// Appends the bytes to the file, as a writer that grows it would.
void append_to_file(const std::filesystem::path &path, const std::vector<uint8_t> &bytes);

// The zlib CRC-32 of the bytes (of the whole file), as eight lower-case hex
// digits: how the simulated chip names the patch it holds.
std::string crc32_hex(const std::string &bytes);
std::string file_crc32_hex(const std::filesystem::path &path);

// Bytes for a device-tree value or a file: the text's own, or a 32-bit
// little-endian number's. Numbers written as ints are octets_from_ints
// (test_packets.h).
std::vector<uint8_t> bytes_of(std::string_view text);
std::vector<uint8_t> le32(uint32_t value);
