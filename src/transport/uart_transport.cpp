#include "transport/uart_transport.h"

#include "os/clock.h"
#include "os/device_root.h"
#include "os/fd_io.h"
#include "os/fd_wait.h"
#include "os/log.h"
#include "os/sleep.h"
#include "transport/h4.h"
#include "transport/hci_deadline.h"
#include "transport/hci_device.h"
#include "transport/hci_exchange.h"

#include <algorithm>
#include <asm/termbits.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The descriptor that uart_open handed out and uart_close has not closed,
// its speed, and whether a packet was left part-read (a deadline cut it, or
// a dump read only part of it): its rest is still on its way, and would be
// read as the next answers.
struct uart_binding_state {
    int open_fd;
    uint32_t baud;
    bool out_of_step;
    hci_cut_packet cut; // what came of that packet, so that its rest is known
    const char *cut_by; // how it was left: " cut at the deadline", " that a dump read in part"
};
constinit uart_binding_state uart_state = {-1, 115200, false, {}, ""};

void mark_out_of_step(const hci_cut_packet &packet, const char *by)
{
    uart_state.out_of_step = true;
    uart_state.cut = packet;
    uart_state.cut_by = by;
}

// After a cut, the line counts as quiet once this many byte times (10 bits
// each) have passed without a byte, and never sooner than QUIET_MIN_MS.
constexpr uint32_t QUIET_BYTES = 16;
constexpr uint32_t QUIET_MIN_MS = 50;

constexpr uint8_t UART_SPAM_BYTE = 0xAA;

// The descriptor behind handle, or -1 (errno EBADF) when it is not the open
// UART: a closed descriptor's number may already belong to another file.
int open_descriptor(uint64_t handle)
{
    if (uart_state.open_fd < 0 || handle != static_cast<uint64_t>(uart_state.open_fd)) {
        errno = EBADF;
        return -1;
    }
    return uart_state.open_fd;
}

const char *packet_kind(uint8_t indicator)
{
    return indicator == H4_ACL ? "ACL packet" : indicator == H4_SCO ? "SCO packet" : "event";
}

// The bytes of the cut packet still to come before its length is known (the
// rest of its header), or after (the rest of its body).
size_t still_to_come(const hci_cut_packet &p)
{
    if (p.whole != 0)
        return p.whole > p.came ? p.whole - p.came : 0;
    const size_t header = h4_header_size(p.indicator);
    const size_t came = p.came > 0 ? p.came - 1u : 0;
    return came < header ? header - came : 0;
}

// A packet being read: what came of it so far, for the report when the
// deadline cuts it.
struct packet_in_progress {
    hci_cut_packet cut;

    explicit packet_in_progress(uint8_t indicator) : cut{indicator, {}, 1, 0} {}
    void came(const uint8_t *data, size_t length) { hci_cut_packet_grow(cut, data, length); }
};

// Reads exactly length bytes of a packet that has begun; false at the end
// (EIO) or on an error. The read in progress keeps to its deadline: when it
// passes here, the packet is cut, reported as far as it came, and the stream
// is out of step until uart_bring_in_step has drained the rest.
bool read_exact(int fd, packet_in_progress &packet, uint8_t *data, size_t length)
{
    size_t got = 0;
    const ssize_t n = os_read_all(fd, data, length, hci_transfer_deadline(), &got);
    packet.came(data, got);
    if (n == static_cast<ssize_t>(length))
        return true;
    if (n < 0 && errno == ETIMEDOUT) {
        mark_out_of_step(packet.cut, " cut at the deadline");
        hci_transfer_report report;
        report.cut = true;
        report.packet = packet.cut;
        hci_transfer_report_add(report);
        errno = ETIMEDOUT;
    } else if (n >= 0) {
        errno = EIO;
    }
    return false;
}

// A read error is shown; a packet cut at the deadline is the exchange's to report.
void report_read_error(const char *text)
{
    if (errno != ETIMEDOUT)
        std::fprintf(stderr, "%s: %s\n", text, std::strerror(errno));
}

// Waits until what was written has left: the kernel's queue by the deadline
// of the transfer (a line whose flow the chip holds off would keep it for
// ever), then the UART's own FIFO, which the kernel bounds.
bool drain(int fd)
{
    const hci_deadline deadline = hci_transfer_deadline();
    for (;;) {
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0)
            break;
        if (os_deadline_passed(deadline)) {
            errno = ETIMEDOUT;
            return false;
        }
        os_sleep_microseconds(1000);
    }
    while (ioctl(fd, TCSBRK, 1) != 0 && errno == EINTR) {
    }
    return true;
}

// Discards length bytes of an ACL or SCO payload in small pieces.
bool discard(int fd, packet_in_progress &packet, size_t length)
{
    uint8_t scratch[256];
    while (length > 0) {
        const size_t piece = length < sizeof scratch ? length : sizeof scratch;
        if (!read_exact(fd, packet, scratch, piece))
            return false;
        length -= piece;
    }
    return true;
}

// Raw mode as the standard raw settings give it: no processing, no echo,
// no signals, 8-bit characters, reads return at the first byte.
void make_raw(termios2 &tio)
{
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    tio.c_cflag |= CS8;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
}

} // namespace

bool uart_control_name_valid(std::string_view name)
{
    return !name.empty() && name.size() <= 95 && name.find('/') == std::string_view::npos && name != "." &&
           name != "..";
}

int32_t uart_set_speed(uint64_t handle, uint32_t baud)
{
    const int fd = open_descriptor(handle);
    if (fd < 0)
        return 0;
    termios2 tio{};
    (void)ioctl(fd, TCGETS2, &tio);
    make_raw(tio);
    tio.c_iflag |= IGNPAR;
    // 8 data bits, receiver on, modem lines ignored, RTS/CTS flow control;
    // the speed is given exactly, in both directions.
    tio.c_cflag = CS8 | CREAD | CLOCAL | CRTSCTS | BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
    (void)ioctl(fd, TCSETS2, &tio);
    if (baud != 0)
        uart_state.baud = baud;
    return 0;
}

int uart_open(const char *control_name, uint32_t baud)
{
    const std::string_view name = control_name != nullptr ? control_name : "";
    if (!uart_control_name_valid(name)) {
        os_log(strelkit_log, OS_LOG_ERROR, "control info request for %.*s failed (error = %s)",
               static_cast<int>(name.size() > 96 ? 96 : name.size()), name.data(), std::strerror(EINVAL));
        return -1;
    }
    const std::string path = os_root_path("/run/strelkit/kctl/" + std::string(name));
    // Opened without waiting for a carrier; reads block once it is open.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "connect(%s) failed (error = %s)", control_name, std::strerror(errno));
        return -1;
    }
    if (!isatty(fd) || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int saved = (errno != 0) ? errno : ENOTTY;
        ::close(fd);
        os_log(strelkit_log, OS_LOG_ERROR, "connect(%s) failed (error = %s)", control_name, std::strerror(saved));
        return -1;
    }

    const int previous = uart_state.open_fd;
    uart_state.open_fd = fd;
    uart_state.out_of_step = false;
    uart_state.cut = {};
    uart_set_speed(static_cast<uint64_t>(fd), baud);

    std::snprintf(current_device.name, sizeof current_device.name, "UART - %s", control_name);
    current_device.ops = hci_transport_ops{
        uart_send_bytes, uart_write_packet, uart_poll,  uart_send_hci_command, uart_get_hci_event,
        uart_set_speed,  uart_close,        uart_flush, uart_spam,
    };
    current_device.reserved = 0;
    current_device.handle = static_cast<uint64_t>(fd);
    current_device.binding = HCI_BINDING_UART;
    current_device.bring_in_step = uart_bring_in_step;
    current_device.drop_held = uart_drop_held;
    current_device.write_direct = uart_write_direct;
    current_device.is_open = 1;
    // A UART left open by an earlier binding switch is not leaked.
    if (previous >= 0 && previous != fd)
        ::close(previous);
    return 0;
}

// Writes by the deadline of the transfer in progress: a line whose flow the
// chip holds off ends the write there (ETIMEDOUT). Bytes that went before it
// may still make a command the chip answers.
int32_t uart_write_chunked(uint64_t handle, const uint8_t *data, size_t length, size_t chunk)
{
    const int fd = open_descriptor(handle);
    if (fd < 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "Error writing %zu bytes %lu / %zu to device: %s",
               length < chunk ? length : chunk, 0ul, length, std::strerror(errno));
        return -1;
    }
    if (chunk == 0)
        chunk = length;
    const hci_deadline deadline = hci_transfer_deadline();
    size_t done = 0;
    while (done < length) {
        const size_t attempt = (length - done < chunk) ? length - done : chunk;
        const ssize_t put = (deadline.at_ns == 0 || os_wait_ready(fd, POLLOUT, deadline))
                                ? os_write_some(fd, data + done, attempt)
                                : -1;
        if (put <= 0) {
            const int error = put == 0 ? EIO : errno;
            os_log(strelkit_log, OS_LOG_ERROR, "Error writing %zu bytes %lu / %zu to device: %s", attempt,
                   static_cast<unsigned long>(done), length, std::strerror(error));
            if (error == ETIMEDOUT && done > 0)
                hci_transfer_report_add({.may_have_reached = true});
            return -1;
        }
        done += static_cast<size_t>(put);
    }
    if (!drain(fd)) {
        os_log(strelkit_log, OS_LOG_ERROR, "Error writing %zu bytes: they did not leave by the deadline", length);
        hci_transfer_report_add({.may_have_reached = true});
        return -1;
    }
    return 0;
}

int32_t uart_write_direct(uint64_t handle, const uint8_t *data, uint64_t length)
{
    const int fd = open_descriptor(handle);
    size_t written = 0;
    if (fd >= 0 && os_write_all(fd, data, static_cast<size_t>(length), hci_transfer_deadline(), &written))
        return 0;
    // Part of the command went before the deadline: the chip may still make it whole.
    if (fd >= 0 && errno == ETIMEDOUT && written > 0) {
        const int saved = errno;
        hci_transfer_report_add({.may_have_reached = true});
        errno = saved;
    }
    return -1;
}

int32_t uart_send_bytes(uint64_t handle, const uint8_t *data, uint64_t length)
{
    return uart_write_chunked(handle, data, static_cast<size_t>(length), 1);
}

int32_t uart_write_packet(uint64_t handle, const uint8_t *packet, uint64_t length)
{
    return uart_write_chunked(handle, packet, static_cast<size_t>(length), static_cast<size_t>(length));
}

int32_t uart_poll(uint64_t handle)
{
    const int fd = open_descriptor(handle);
    if (fd < 0)
        return 0;
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return (ready > 0 && (p.revents & POLLIN) != 0) ? 1 : 0;
}

int32_t uart_send_hci_command(uint64_t handle, const uint8_t *command, uint64_t length)
{
    const int fd = open_descriptor(handle);
    const uint8_t indicator = H4_COMMAND;
    const hci_deadline deadline = hci_transfer_deadline();
    const ssize_t put = (fd < 0 || (deadline.at_ns != 0 && !os_wait_ready(fd, POLLOUT, deadline)))
                            ? -1
                            : os_write_some(fd, &indicator, 1);
    if (put != 1) {
        os_log(strelkit_log, OS_LOG_ERROR, "Error writing bytes : (%zd/%d), errno is %d", put,
               static_cast<int>(length), errno);
        errno = 0;
        // A body without its indicator would be read as noise or worse.
        return -1;
    }
    return uart_write_chunked(handle, command, static_cast<size_t>(length), 1);
}

int32_t uart_get_hci_event(uint64_t handle, uint8_t *buffer, uint64_t capacity, uint64_t *length_out)
{
    const int fd = open_descriptor(handle);
    if (fd < 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "read() returned %d", errno);
        return -1;
    }
    for (;;) {
        uint8_t indicator = 0;
        for (;;) {
            const ssize_t got = os_read_all(fd, &indicator, 1, hci_transfer_deadline());
            if (got < 0 && errno == ETIMEDOUT)
                return -1; // the chip said nothing in time; the wait reports it
            if (got <= 0) {
                os_log(strelkit_log, OS_LOG_ERROR, "read() returned %d", got == 0 ? 0 : errno);
                return -1;
            }
            if (indicator == H4_ACL || indicator == H4_SCO || indicator == H4_EVENT)
                break;
        }
        if (indicator == H4_EVENT)
            break;

        std::fputs("ACL/SCO DATA?!?!? What do you think I am? A Bluetooth stack?\n", stderr);
        packet_in_progress data(indicator);
        uint8_t header[4] = {};
        if (!read_exact(fd, data, header, h4_header_size(indicator))) {
            report_read_error("read() H4_HCI_DATA header");
            return -1;
        }
        const size_t payload = data.cut.whole - data.cut.came; // the header tells it
        if (!discard(fd, data, payload)) {
            report_read_error("read() H4_HCI_DATA body");
            return -1;
        }
    }

    packet_in_progress event(H4_EVENT);
    uint8_t head[2];
    if (!read_exact(fd, event, head, 2)) {
        report_read_error("read() H4_HCI_EVENT header");
        return -1;
    }
    const size_t needed = static_cast<size_t>(head[1]) + 2;
    if (buffer == nullptr || needed > capacity) {
        std::fprintf(stderr, "buffer passed into %s is too small to hold %d bytes\n", "uart_get_hci_event",
                     static_cast<int>(needed));
        return -1;
    }
    buffer[0] = head[0];
    buffer[1] = head[1];
    if (!read_exact(fd, event, buffer + 2, head[1])) {
        report_read_error("read() H4_HCI_EVENT body");
        return -1;
    }
    if (length_out != nullptr)
        *length_out = head[1];
    return 0;
}

void uart_stream_cut(const hci_cut_packet &packet) { mark_out_of_step(packet, " that a dump read in part"); }

void uart_bring_in_step(uint64_t handle)
{
    const int fd = open_descriptor(handle);
    if (fd < 0 || !uart_state.out_of_step)
        return;
    // The rest of the packet is read by its own length, so that whatever the
    // chip sent after it (a late answer among it) is read as it came. A line
    // that goes quiet for a few byte times first has nothing more of it to
    // send; the drain itself lasts one deadline at most.
    const uint32_t baud = uart_state.baud != 0 ? uart_state.baud : 115200;
    const uint64_t quiet_ms = std::max<uint64_t>(QUIET_MIN_MS, (QUIET_BYTES * 10ull * 1000u + baud - 1) / baud);
    const os_deadline end = os_deadline_after_ms(HCI_ANSWER_TIMEOUT_MS);
    hci_cut_packet &cut = uart_state.cut;
    const char *kind = packet_kind(cut.indicator);
    size_t dropped = 0;
    bool quiet = false;
    size_t left;
    while ((left = still_to_come(cut)) > 0) {
        const os_deadline window = os_deadline_after_ms(quiet_ms);
        const bool window_first = window.at_ns <= end.at_ns;
        if (!os_wait_ready(fd, POLLIN, window_first ? window : end)) {
            quiet = window_first;
            break;
        }
        uint8_t scratch[256];
        const ssize_t got = os_read_some(fd, scratch, std::min(left, sizeof scratch));
        if (got <= 0) {
            quiet = true; // the line ended: nothing more of it can come
            break;
        }
        hci_cut_packet_grow(cut, scratch, static_cast<size_t>(got));
        dropped += static_cast<size_t>(got);
    }
    if (left > 0 && !quiet) {
        // Still marked: the next command reads on where this drain stopped.
        os_log(strelkit_log, OS_LOG_ERROR,
               "UART: %zu bytes of the %s%s dropped, and its rest did not come within %u ms; the stream is still out "
               "of step",
               dropped, kind, uart_state.cut_by, HCI_ANSWER_TIMEOUT_MS);
        return;
    }
    uart_state.out_of_step = false;
    if (left > 0)
        (void)ioctl(fd, TCFLSH, TCIFLUSH); // the line went quiet part-way: nothing of it is left
    if (dropped == 0)
        os_log(strelkit_log, OS_LOG_ERROR, "UART: nothing more of the %s%s came; the stream is in step again", kind,
               uart_state.cut_by);
    else
        os_log(strelkit_log, OS_LOG_ERROR, "UART: %zu bytes of the %s%s dropped; the stream is in step again", dropped,
               kind, uart_state.cut_by);
}

void uart_drop_held(uint64_t handle)
{
    const int fd = open_descriptor(handle);
    if (fd < 0)
        return;
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0)
        waiting = 0;
    (void)ioctl(fd, TCFLSH, TCIFLUSH);
    // Nothing of a packet cut before is still to come either.
    uart_state.out_of_step = false;
    if (waiting > 0)
        os_log(strelkit_log, OS_LOG_ERROR, "UART: %d bytes that the chip sent before it lost its state dropped", waiting);
}

int32_t uart_close(uint64_t handle)
{
    const int fd = open_descriptor(handle);
    if (fd >= 0) {
        uart_state.open_fd = -1;
        ::close(fd);
    }
    current_device.is_open = 0;
    return 0;
}

void uart_flush(uint64_t handle)
{
    const int fd = open_descriptor(handle);
    if (fd >= 0)
        (void)ioctl(fd, TCFLSH, TCIOFLUSH);
}

void uart_spam(uint64_t handle)
{
    uart_flush(handle);
    os_log(strelkit_log, OS_LOG_DEBUG, "Spaming %02X to UART", UART_SPAM_BYTE);
    const int fd = open_descriptor(handle);
    for (;;) {
        const ssize_t put = (fd < 0) ? 0 : os_write_some(fd, &UART_SPAM_BYTE, 1);
        if (put == 0)
            os_log(strelkit_log, OS_LOG_ERROR, "Error writing byte to device: %s", std::strerror(errno));
        else
            os_log(strelkit_log, OS_LOG_DEBUG, "W: 0x%02x", UART_SPAM_BYTE);
    }
}

int uart_get_cts(uint64_t handle)
{
    int status = 0;
    const int fd = open_descriptor(handle);
    if (fd >= 0 && ioctl(fd, TIOCMGET, &status) != 0)
        status = 0;
    os_log(strelkit_log, OS_LOG_INFO, "CTS is %s", (status & TIOCM_CTS) != 0 ? "ASSERTED" : "DEASSERTED");
    return status & TIOCM_CTS;
}
