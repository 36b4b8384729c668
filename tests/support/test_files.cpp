#include "test_files.h"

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

std::string file_crc32_hex(const std::filesystem::path &path)
{
    const std::string bytes = read_file(path);
    char text[16];
    std::snprintf(text, sizeof text, "%08lx",
                  crc32(0L, reinterpret_cast<const Bytef *>(bytes.data()), static_cast<uInt>(bytes.size())));
    return text;
}
