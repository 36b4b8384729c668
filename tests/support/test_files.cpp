#include "test_files.h"

#include "os/little_endian.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <zlib.h>

std::string read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path &path, const std::string &content)
{
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string crc32_hex(const std::string &bytes)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08lx",
                  crc32(0L, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size())));
    return text;
}

std::string file_crc32_hex(const std::filesystem::path &path) { return crc32_hex(read_file(path)); }

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> le32(uint32_t value)
{
    std::vector<uint8_t> bytes;
    le_append32(bytes, value);
    return bytes;
}
