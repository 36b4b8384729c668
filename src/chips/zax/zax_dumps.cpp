// Debug dumps of raw ACL and SCO traffic, read straight from the UART
// descriptor into the two fixed files below the device root.
#include "chips/zax/zax.h"
#include "chips/zax/zax_link.h"
#include "chips/zax/zax_services.h"
#include "os/device_root.h"
#include "os/fd_io.h"
#include "os/fd_wait.h"
#include "os/log.h"
#include "os/unique_fd.h"
#include "transport/hci_deadline.h"
#include "transport/hci_device.h"
#include "transport/uart_transport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The folders of the dump files, made when missing (the last one private).
constexpr const char *DUMP_FOLDERS[] = {"/var", "/var/log", "/var/log/strelkit"};
constexpr const char *ACL_DUMP = "/var/log/strelkit/acl_data.txt";
constexpr const char *SCO_DUMP = "/var/log/strelkit/sco_data.txt";
constexpr size_t DUMP_BUFFER = 256;
// A part of an SCO or event packet may take this many read calls, no more.
constexpr int PART_CALL_LIMIT = 29999;

enum read_outcome { READ_GOT, READ_AGAIN, READ_FAILED, READ_CUT };

// The reads of one packet once its first byte has come: they all keep one
// deadline, HCI_ANSWER_TIMEOUT_MS from that byte, so a chip that stops in the
// middle of a packet holds the dump no longer than a silent one. A line that
// blocks is waited for before each read; one that does not is read at once
// and tried again after a pause.
struct packet_line {
    int fd;
    bool blocks;
    hci_deadline deadline;
};

packet_line packet_begun(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return {fd, flags < 0 || (flags & O_NONBLOCK) == 0, hci_deadline_from_now()};
}

// One read call of at most `length` bytes; EAGAIN asks for another.
read_outcome read_once(const packet_line &line, uint8_t *into, size_t length, size_t &got)
{
    if (line.blocks && !os_wait_ready(line.fd, POLLIN, line.deadline))
        return READ_CUT;
    const ssize_t n = os_read_some(line.fd, into, length);
    if (n > 0) {
        got = static_cast<size_t>(n);
        return READ_GOT;
    }
    if (n < 0 && errno == EAGAIN)
        return READ_AGAIN;
    return READ_FAILED;
}

// The pause after a read that found nothing: false once the deadline has passed.
bool pause_within(const packet_line &line)
{
    platform_svc.pause_ms(1);
    return !os_deadline_passed(line.deadline);
}

// How the wait for a packet's first byte ended.
enum first_byte { FIRST_BYTE_GOT, FIRST_BYTE_NONE_IN_TIME, FIRST_BYTE_LINE_ENDED, FIRST_BYTE_READ_FAILED };

// Waits for one byte, pausing 1 ms between attempts; a chip that sends
// nothing ends the wait at the deadline of the chip's answers.
first_byte read_first_byte(int fd, uint8_t &byte)
{
    const hci_deadline deadline = hci_deadline_from_now();
    for (;;) {
        if (!os_wait_ready(fd, POLLIN, deadline))
            return FIRST_BYTE_NONE_IN_TIME;
        const ssize_t n = os_read_some(fd, &byte, 1);
        if (n == 1)
            return FIRST_BYTE_GOT;
        if (n == 0)
            return FIRST_BYTE_LINE_ENDED;
        if (errno != EAGAIN)
            return FIRST_BYTE_READ_FAILED;
        platform_svc.pause_ms(1);
    }
}

// The dumps' faults go to standard error as their other texts, and to the
// log as error records.
void say(const char *text)
{
    std::fprintf(stderr, "%s\n", text);
    os_log(strelkit_log, OS_LOG_ERROR, "%s", text);
}

// Says why no byte came; no byte value is shown, since none arrived.
void say_no_byte(const char *what, first_byte outcome)
{
    const char *reason = std::strerror(errno);
    char text[160];
    if (outcome == FIRST_BYTE_NONE_IN_TIME)
        std::snprintf(text, sizeof text, "%s: nothing came within %u ms", what, HCI_ANSWER_TIMEOUT_MS);
    else if (outcome == FIRST_BYTE_LINE_ENDED)
        std::snprintf(text, sizeof text, "%s: the line ended before any byte", what);
    else
        std::snprintf(text, sizeof text, "%s: reading the line failed: %s", what, reason);
    say(text);
}

// Says how much of a part had come when the packet's deadline passed.
void say_cut(const char *what, const char *part, size_t came, size_t length)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s: the packet was cut at the deadline: %zu of %zu %s bytes came within %u ms",
                  what, came, length, part, HCI_ANSWER_TIMEOUT_MS);
    say(text);
}

// How a part of a packet is read: the SCO and event parts one byte per call
// within the call limit, the ACL header as it comes.
enum part_pace { PART_BY_BYTE, PART_AS_IT_COMES };

// Reads exactly `length` bytes of a packet: true when all came; what came
// is added to `seen`. A part cut at the deadline is said; a line that ended
// or failed is not.
bool read_part(const packet_line &line, const char *what, const char *part, uint8_t *into, size_t length,
               part_pace pace, hci_cut_packet &seen)
{
    size_t done = 0;
    for (int calls = 0; done < length; ++calls) {
        if (pace == PART_BY_BYTE && calls == PART_CALL_LIMIT)
            return false;
        size_t got = 0;
        switch (read_once(line, into + done, pace == PART_BY_BYTE ? 1 : length - done, got)) {
        case READ_GOT:
            hci_cut_packet_grow(seen, into + done, got);
            done += got;
            break;
        case READ_FAILED: return false;
        case READ_AGAIN:
            if (pause_within(line))
                break;
            [[fallthrough]];
        case READ_CUT: say_cut(what, part, done, length); return false;
        }
    }
    return true;
}

// A dump that leaves a packet part-read leaves its rest on the line: the
// stream is out of step until the next command has dropped that rest.
int left_part_read(const hci_cut_packet &seen, int result)
{
    uart_stream_cut(seen);
    return result;
}

// Both dumps read the UART descriptor; no other binding has one.
bool uart_only()
{
    if (hci_open_binding() == HCI_BINDING_UART)
        return true;
    std::fputs("The debug dumps read the UART transport only\n", stderr);
    return false;
}

// Creates or truncates the dump file, never through a link, for its owner only.
os_unique_fd open_dump(const char *device_path)
{
    for (const char *folder : DUMP_FOLDERS)
        ::mkdir(os_root_path(folder).c_str(), folder == DUMP_FOLDERS[2] ? 0700 : 0755);
    const std::string path = os_root_path(device_path);
    os_unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        std::fprintf(stderr, "Unable to open %s: %s\n", path.c_str(), std::strerror(errno));
    return fd;
}

} // namespace

int zax_dump_acl()
{
    if (!uart_only())
        return 1;
    current_device.ops.flush(current_device.handle);
    os_unique_fd file = open_dump(ACL_DUMP);
    if (!file)
        return 1;
    const int line = static_cast<int>(current_device.handle);

    uint8_t indicator = 0;
    if (const first_byte first = read_first_byte(line, indicator); first != FIRST_BYTE_GOT) {
        say_no_byte("No ACL data", first);
        return 0;
    }
    if (indicator != H4_ACL) {
        std::fprintf(stderr, "No ACL data, first byte=%d\n", indicator);
        return 0;
    }
    const packet_line packet = packet_begun(line);
    hci_cut_packet seen{H4_ACL, {}, 1, 0};
    uint8_t header[4] = {};
    if (!read_part(packet, "ACL data", "header", header, sizeof header, PART_AS_IT_COMES, seen))
        return left_part_read(seen, 1);
    std::fprintf(stderr, "ACL data header 4 bytes=0x%x, 0x%x, 0x%x, 0x%x\n", header[0], header[1], header[2], header[3]);
    const size_t length = static_cast<size_t>(header[2] | header[3] << 8);
    std::fprintf(stderr, "ACL data length=%zu\n", length);
    if (length == 0)
        return 0;

    uint8_t data[DUMP_BUFFER] = {};
    size_t got = 0;
    read_outcome outcome;
    while ((outcome = read_once(packet, data, length < sizeof data ? length : sizeof data, got)) == READ_AGAIN)
        if (!pause_within(packet)) {
            outcome = READ_CUT;
            break;
        }
    if (outcome == READ_CUT)
        say_cut("ACL data", "data", 0, length);
    if (outcome != READ_GOT)
        return left_part_read(seen, 1);
    // One read, as the dump has always taken it: the rest of a longer packet
    // is dropped before the next command.
    hci_cut_packet_grow(seen, data, got);
    if (got < length)
        (void)left_part_read(seen, 0);
    for (size_t i = 0; i < got; ++i) {
        std::fprintf(stderr, "Data %zu = 0x%x\n", i, data[i]);
        char text[4];
        const int n = std::snprintf(text, sizeof text, "%d", data[i]);
        (void)os_write_all(file.get(), text, static_cast<size_t>(n));
    }
    return 0;
}

int zax_dump_sco()
{
    if (!uart_only())
        return 1;
    current_device.ops.flush(current_device.handle);
    os_unique_fd file = open_dump(SCO_DUMP);
    if (!file)
        return 1;
    const int line = static_cast<int>(current_device.handle);

    uint16_t count = 0;
    uint8_t indicator = 0;
    if (const first_byte first = read_first_byte(line, indicator); first != FIRST_BYTE_GOT) {
        say_no_byte("No SCO data", first);
        return 1;
    }
    for (;;) {
        std::fprintf(stderr, "header=0x%x\n", indicator);
        const packet_line packet = packet_begun(line);
        hci_cut_packet seen{indicator, {}, 1, 0};
        uint8_t data[DUMP_BUFFER] = {};
        if (indicator == H4_SCO) {
            uint8_t header[3] = {};
            if (!read_part(packet, "SCO data", "header", header, sizeof header, PART_BY_BYTE, seen))
                return left_part_read(seen, 1);
            const size_t length = header[2];
            if (length != 0 && !read_part(packet, "SCO data", "data", data, length, PART_BY_BYTE, seen))
                return left_part_read(seen, 1);
            ++count;
            std::fprintf(stderr, "count = %d, length=%zu\n", count, length);
            (void)os_write_all(file.get(), data, length);
        } else if (indicator == H4_EVENT) {
            uint8_t header[2] = {};
            if (!read_part(packet, "Event data", "header", header, sizeof header, PART_BY_BYTE, seen))
                return left_part_read(seen, 1);
            std::fprintf(stderr, "Event opcode=0x%x, length=%d\n", header[0], header[1]);
            if (header[1] != 0) {
                if (!read_part(packet, "Event data", "parameter", data, header[1], PART_BY_BYTE, seen))
                    return left_part_read(seen, 1);
                for (size_t i = 0; i < header[1]; ++i)
                    std::fprintf(stderr, "R: 0x%02x\n", data[i]);
            }
        } else {
            std::fprintf(stderr, "No H4 data, first byte=%d, finish reading\n", indicator);
            return 0;
        }
        if (const first_byte next = read_first_byte(line, indicator); next != FIRST_BYTE_GOT) {
            say_no_byte("No more SCO data", next);
            return 1;
        }
    }
}
