/*
 * Reads HCD firmware records one at a time, in either header form, through a byte source with one
 * byte of look-ahead, and rewrites each record into H4 form. It also guards a firmware file
 * against being changed while it is downloaded. The file's identity is captured when it is opened.
 * Reads are clamped to the size it had then. The identity is compared again before a Launch RAM
 * record and at the end of the file.
 */
#include "firmware/hcd_record_stream.h"

#include "os/fd_io.h"
#include "os/little_endian.h"
#include "os/log.h"
#include "transport/h4.h"
#include "transport/hci_opcodes.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The held byte first, then the source's; a read that fails is the source's
// failure (its result and errno), whatever was held.
long read_with_lookahead(hcd_record_stream &stream, uint8_t *destination, uint32_t length)
{
    // Consumes no held byte when nothing is asked for.
    if (length == 0)
        return 0;
    if (!stream.held)
        return stream.source(destination, length);
    destination[0] = stream.byte;
    stream.held = false;
    const long rest = stream.source(destination + 1, length - 1);
    // Counts the held byte as delivered. For example, asking for 4 with a byte held takes 3 from
    // the source and reports 4.
    return rest < 0 ? rest : rest + 1;
}

// A cut record is a bad message, unless a read failed and errno tells why.
void set_ebadmsg_unless_failed(long count)
{
    if (count >= 0)
        errno = EBADMSG;
}

} // namespace

// Each call must get the same stream, so that a byte held back by one header read reaches the next
// record.
int hcd_read_record(hcd_record_stream &stream, const hcd_record_rules &rules, uint8_t *record)
{
    const long got = read_with_lookahead(stream, record, 4);
    if (got == 0)
        return 0;
    // A parameterless 3-byte-header record may end the stream.
    const bool last_bare_record = got == 3 && record[0] != H4_COMMAND && record[2] == 0;
    // Any other short header is an error, including one of H4 form.
    if (got != 4 && !last_bare_record) {
        set_ebadmsg_unless_failed(got);
        rules.header_cut(got);
        return -1;
    }
    uint32_t present = 4;
    // A 3-byte header (opcode, n, first parameter) is shifted right by one and given the indicator
    // byte. It then holds 5 bytes of the record.
    if (record[0] != H4_COMMAND) {
        std::memmove(record + 1, record, 4);
        record[0] = H4_COMMAND;
        present = 5;
    }
    if (rules.header_accepted != nullptr && !rules.header_accepted(record))
        return -1;
    // The record's length is indicator + opcode + length byte + n. For example, n = 10 gives 14.
    const uint32_t total = record[3] + 4u;
    if (last_bare_record) {
        // Clears the byte that the shift moved out of the unread buffer.
        record[4] = 0;
        return static_cast<int>(total);
    }
    // This happens only for a 3-byte header with n = 0. Then total is 4, but 5 bytes are present.
    if (present > total) {
        // No parameters: the fifth byte starts the next record.
        stream.held = true;
        stream.byte = record[4];
        record[4] = 0;
        return static_cast<int>(total);
    }
    // For n = 10, H4 form reads 10 more bytes, and the 3-byte form reads 9 more because it already
    // has one parameter.
    const uint32_t rest = total - present;
    const long more = read_with_lookahead(stream, record + present, rest);
    if (more != static_cast<long>(rest)) {
        set_ebadmsg_unless_failed(more);
        os_log(strelkit_log, OS_LOG_ERROR, "Packet read FAILED");
        return -1;
    }
    return static_cast<int>(total);
}

hcd_file_identity hcd_file_identity_now(int fd)
{
    struct stat st {};
    // A failed fstat or a non-regular file leaves known false, which turns off every later check.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    return {true, st.st_dev, st.st_ino, static_cast<long long>(st.st_size), st.st_mtim, st.st_ctim};
}

long hcd_file_read(int fd, const hcd_file_identity &opened, uint8_t *destination, size_t length)
{
    if (opened.known) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at >= 0) {
            // For example, with 1000 bytes when opened, at 900 and asked for 256, only 100 bytes
            // are read. Where lseek fails, the length is not clamped.
            const long long left = at < opened.bytes ? opened.bytes - at : 0;
            if (static_cast<unsigned long long>(left) < length)
                length = static_cast<size_t>(left);
        }
    }
    return os_read_all(fd, destination, length);
}

namespace {

bool same_time(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

const char *shown_path(const char *path) { return path != nullptr && path[0] != '\0' ? path : "(unnamed)"; }

// Always returns false with errno EBADMSG. It picks the message by comparing the size now with the
// size when opened.
bool changed_while_read(const char *path, long long ended_after, long long bytes)
{
    if (ended_after < bytes)
        os_log(strelkit_log, OS_LOG_ERROR,
               "Firmware file %s ended after %lld of its %lld bytes: it changed while it was read", shown_path(path),
               ended_after, bytes);
    else if (ended_after > bytes)
        os_log(strelkit_log, OS_LOG_ERROR, "Firmware file %s went on past its %lld bytes: it changed while it was read",
               shown_path(path), bytes);
    else
        os_log(strelkit_log, OS_LOG_ERROR,
               "Firmware file %s kept its %lld bytes but not its change times: it changed while it was read",
               shown_path(path), bytes);
    errno = EBADMSG;
    return false;
}

} // namespace

bool hcd_file_unchanged(int fd, const hcd_file_identity &opened, const char *path)
{
    if (!opened.known)
        return true;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return true; // nothing to compare
    const long long now = static_cast<long long>(st.st_size);
    // The device, inode, size and both change times must all be as they were. Any difference
    // counts as a change.
    if (now == opened.bytes && st.st_dev == opened.device && st.st_ino == opened.inode &&
        same_time(st.st_mtim, opened.modified) && same_time(st.st_ctim, opened.changed))
        return true;
    return changed_while_read(path, now, opened.bytes);
}

bool hcd_file_record_may_go(int fd, const hcd_file_identity &opened, const char *path, const uint8_t *record)
{
    // Opcode bytes 1-2 are read little-endian from the H4 form. Only a Launch RAM record needs the
    // file to be checked first.
    return le_get16(record + 1) != BCM_OP_LAUNCH_RAM || hcd_file_unchanged(fd, opened, path);
}

bool hcd_file_read_as_opened(int fd, const hcd_file_identity &opened, const char *path)
{
    if (!opened.known)
        return true;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    // A position short of the opened size means the reader met its end early, so the file shrank.
    if (at >= 0 && at < opened.bytes)
        return changed_while_read(path, static_cast<long long>(at), opened.bytes);
    return hcd_file_unchanged(fd, opened, path);
}
