#pragma once
// Files the tests read back: transcripts, logs, summaries, catalogue images.
#include <filesystem>
#include <string>

// The whole file, or empty when it cannot be read.
std::string read_file(const std::filesystem::path &path);

// The zlib CRC-32 of the whole file, as eight lower-case hex digits: how the
// simulated chip names the patch it holds.
std::string file_crc32_hex(const std::filesystem::path &path);
