// Reading the current entry's firmware: the embedded image piece by piece, or
// the whole firmware file once its SHA-256 digest matches the row.
#include "firmware/catalogue.h"

#include "os/device_root.h"
#include "os/fd_io.h"
#include "os/log.h"
#include "os/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Appended to os_root_path's result before the row's file name.
constexpr const char FIRMWARE_FOLDER[] = "/usr/share/firmware/bluetooth/";
// No firmware image comes near this; it bounds what a file can make us hold.
constexpr size_t FIRMWARE_FILE_LIMIT = 64u << 20;

// Keeps the path of the last file read, cut to 1023 characters by snprintf.
constinit char fw_file_path[1024] = "";

// For example, with size 1000, cursor 900 and length 256, it copies 100 bytes and the cursor
// becomes 1000. The next call returns 0 and resets the cursor, so a further call starts from the
// top again.
int32_t read_embedded(firmware_entry &row, uint32_t length, uint8_t *destination)
{
    const auto size = static_cast<uint32_t>(row.size);
    if (length == 0)
        return 0;
    if (row.cursor >= size) {
        row.cursor = 0; // end of the image; the next read starts again
        return 0;
    }
    const uint32_t left = size - row.cursor;
    const uint32_t count = length >= left ? left : length;
    std::memcpy(destination, row.image + row.cursor, count);
    row.cursor += count;
    return static_cast<int32_t>(count);
}

void checksum_failed(const char *reason)
{
    os_log(strelkit_log, OS_LOG_ERROR, "%s", reason);
    os_log(strelkit_log, OS_LOG_ERROR, "firmware file checksum mismatch");
}

// Writes 64 lowercase hex digits plus a terminator. The strcmp below therefore needs the row's
// digest in lowercase.
bool sha256_text(const std::vector<uint8_t> &data, char (&text)[65])
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &digest_length, EVP_sha256(), nullptr) != 1 ||
        digest_length != 32)
        return false;
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < 32; ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 0x0f];
    }
    text[64] = '\0';
    return true;
}

// The file is read once; the same bytes are digested, size-checked and delivered.
int32_t read_file(const firmware_entry &row, uint32_t length, uint8_t *destination)
{
    // A null file name leaves just the folder. That opens as a directory and is refused below as
    // not a regular file.
    const std::string path = os_root_path(std::string(FIRMWARE_FOLDER) + (row.file != nullptr ? row.file : ""));
    std::snprintf(fw_file_path, sizeof fw_file_path, "%s", path.c_str());
    os_log(strelkit_log, OS_LOG_INFO, "Expecting firmware file: %s", fw_file_path);
    os_log(strelkit_log, OS_LOG_INFO, "Opening firmware file: %s", fw_file_path);

    // With no expected digest, the file is never opened.
    if (row.sha256 == nullptr || row.sha256[0] == '\0') {
        checksum_failed("Unable to determine firmware file hash");
        return -1;
    }
    // snprintf has already cut the copy, so opening it could reach a different file.
    if (path.size() >= sizeof fw_file_path) { // a cut path would name another file
        checksum_failed("firemware file missing");
        return -1;
    }
    // O_NONBLOCK keeps the open of a FIFO from blocking. Anything that is not a regular file is
    // then refused by the S_ISREG check.
    os_unique_fd file(open(fw_file_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        if (errno == ENOENT || errno == ENOTDIR) {
            checksum_failed("firemware file missing");
        } else {
            checksum_failed("Unable to open firmware file"); // no digest can be had either
        }
        return -1;
    }
    struct stat status {};
    if (fstat(file.get(), &status) != 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "Unable to get firmware file stats");
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        checksum_failed("firemware file missing");
        return -1;
    }
    // Refused by its size before any of it is read: the bound below holds
    // for a file that grows while it is read.
    if (static_cast<unsigned long long>(status.st_size) > FIRMWARE_FILE_LIMIT) {
        os_log(strelkit_log, OS_LOG_ERROR, "Firmware file %s is %lld bytes, more than the %zu bytes of an image: not read",
               fw_file_path, static_cast<long long>(status.st_size), FIRMWARE_FILE_LIMIT);
        return -1;
    }

    std::vector<uint8_t> contents;
    for (;;) {
        uint8_t piece[65536];
        const ssize_t got = os_read_some(file.get(), piece, sizeof piece);
        // The running total is checked at every piece, so a file that grows while it is read still
        // stops at FIRMWARE_FILE_LIMIT.
        if (got < 0 || contents.size() + static_cast<size_t>(got) > FIRMWARE_FILE_LIMIT) {
            os_log(strelkit_log, OS_LOG_ERROR, "Firmware read size error: expected: %d, returned: %d",
                   static_cast<int>(length), static_cast<int>(contents.size()));
            return -1;
        }
        if (got == 0)
            break;
        contents.insert(contents.end(), piece, piece + got);
    }

    char digest[65];
    if (!sha256_text(contents, digest)) {
        checksum_failed("EVP_Digest of the firmware file failed");
        return -1;
    }
    // The digest covers exactly the bytes that are delivered below, not a second read of the file.
    if (std::strcmp(digest, row.sha256) != 0) {
        checksum_failed("SHA comparison failed");
        return -1;
    }
    os_log(strelkit_log, OS_LOG_INFO, "firmeare file SHA check passed");
    os_log(strelkit_log, OS_LOG_INFO, "Firmware file %s successfully opened", fw_file_path);
    // The file must be exactly `length` bytes. For example, a 4999-byte file read with length 5000
    // fails, and nothing is copied.
    if (static_cast<uint32_t>(contents.size()) != length || contents.size() > UINT32_MAX) {
        os_log(strelkit_log, OS_LOG_ERROR, "Firmware file size not valid");
        return -1;
    }
    // The destination must hold `length` bytes, because the whole file is delivered in a single
    // call.
    std::memcpy(destination, contents.data(), length);
    os_log_hex(strelkit_log, OS_LOG_INFO, "Raw firmware data loaded", {destination, length});
    return static_cast<int32_t>(length);
}

} // namespace

// A row with an embedded image is read piece by piece through its cursor. Without one, the whole
// file is read and checked on every call.
int32_t fw_catalogue_read(uint32_t length, uint8_t *destination)
{
    const int32_t index = fw_catalogue_current_index();
    if (index < 0)
        return -1;
    firmware_entry &row = fw_catalogue_state.entries[index];
    if (row.image != nullptr)
        return read_embedded(row, length, destination);
    return read_file(row, length, destination);
}
