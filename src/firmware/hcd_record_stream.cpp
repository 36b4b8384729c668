#include "firmware/hcd_record_stream.h"

#include "os/fd_io.h"
#include "os/log.h"
#include "transport/h4.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The held byte first, then the source's; a read that fails is the source's
// failure (its result and errno), whatever was held.
long read_with_lookahead(hcd_record_stream &stream, uint8_t *destination, uint32_t length)
{
    if (length == 0)
        return 0;
    if (!stream.held)
        return stream.source(destination, length);
    destination[0] = stream.byte;
    stream.held = false;
    const long rest = stream.source(destination + 1, length - 1);
    return rest < 0 ? rest : rest + 1;
}

// A cut record is a bad message, unless a read failed and errno tells why.
void set_ebadmsg_unless_failed(long count)
{
    if (count >= 0)
        errno = EBADMSG;
}

} // namespace

int hcd_read_record(hcd_record_stream &stream, const hcd_record_rules &rules, uint8_t *record)
{
    const long got = read_with_lookahead(stream, record, 4);
    if (got == 0)
        return 0;
    // A parameterless 3-byte-header record may end the stream.
    const bool last_bare_record = got == 3 && record[0] != H4_COMMAND && record[2] == 0;
    if (got != 4 && !last_bare_record) {
        set_ebadmsg_unless_failed(got);
        rules.header_cut(got);
        return -1;
    }
    uint32_t present = 4;
    if (record[0] != H4_COMMAND) {
        std::memmove(record + 1, record, 4);
        record[0] = H4_COMMAND;
        present = 5;
    }
    if (rules.header_accepted != nullptr && !rules.header_accepted(record))
        return -1;
    const uint32_t total = record[3] + 4u;
    if (last_bare_record) {
        record[4] = 0;
        return static_cast<int>(total);
    }
    if (present > total) {
        // No parameters: the fifth byte starts the next record.
        stream.held = true;
        stream.byte = record[4];
        record[4] = 0;
        return static_cast<int>(total);
    }
    const uint32_t rest = total - present;
    const long more = read_with_lookahead(stream, record + present, rest);
    if (more != static_cast<long>(rest)) {
        set_ebadmsg_unless_failed(more);
        os_log(strelkit_log, OS_LOG_ERROR, "Packet read FAILED");
        return -1;
    }
    return static_cast<int>(total);
}

hcd_file_size hcd_file_size_now(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return {false, 0};
    return {true, static_cast<long long>(st.st_size)};
}

bool hcd_file_kept_its_size(int fd, const hcd_file_size &size, const char *path)
{
    if (!size.known)
        return true;
    const char *shown = path != nullptr && path[0] != '\0' ? path : "(unnamed)";
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0)
        return true; // no position to compare
    uint8_t more = 0;
    if (at == size.bytes && os_read_some(fd, &more, 1) < 1)
        return true;
    if (at < size.bytes)
        os_log(strelkit_log, OS_LOG_ERROR,
               "Firmware file %s ended after %lld of its %lld bytes: it changed while it was read", shown,
               static_cast<long long>(at), size.bytes);
    else
        os_log(strelkit_log, OS_LOG_ERROR, "Firmware file %s went on past its %lld bytes: it changed while it was read",
               shown, size.bytes);
    errno = EBADMSG;
    return false;
}
