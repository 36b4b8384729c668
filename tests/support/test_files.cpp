/*
 * Reads, writes, rewrites and appends test files, and builds checksum text and byte strings for
 * them; the in-place rewrite waits for the clock to pass the file's last change before writing.
 */
#include "test_files.h"

#include "os/little_endian.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sstream>
#include <zlib.h>

// A missing file leaves the stream empty, so the result is an empty string.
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

void rewrite_in_place(const std::filesystem::path &path, uint64_t offset, const std::vector<uint8_t> &bytes)
{
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0) << path;
    // A change within the clock tick of the last one could keep its times.
    timespec now{};
    // Spins on the coarse real-time clock until it is past the file's change time, so the write
    // that follows gets a later timestamp.
    do {
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    } while (now.tv_sec < before.st_ctim.tv_sec ||
             (now.tv_sec == before.st_ctim.tv_sec && now.tv_nsec <= before.st_ctim.tv_nsec));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    // pwrite at the offset neither truncates nor moves a file pointer; bytes past the end grow the
    // file.
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    ::close(fd);
    ASSERT_EQ(written, static_cast<ssize_t>(bytes.size())) << path;
}

void append_to_file(const std::filesystem::path &path, const std::vector<uint8_t> &bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    ASSERT_EQ(written, static_cast<ssize_t>(bytes.size())) << path;
}

std::string crc32_hex(const std::string &bytes)
{
    char text[16];
    // The zlib CRC starts from 0 and is printed zero-padded to eight digits.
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
