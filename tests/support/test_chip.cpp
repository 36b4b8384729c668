/*
 * Implements the fake chip as a table of transport callbacks over one file-scope installation
 * record, so only one chip is installed at a time. test_chip_install fills current_device with
 * these ops and, for a UART with no given descriptor, a socket pair whose tool end becomes the
 * handle. Each callback first drains bytes written straight to that line into commands. Each
 * command is recorded, answered by the family's rows, overridden by returns or vendor_answers,
 * then spoiled by matching faults, and the resulting events are queued for read_event in order.
 * test_chip_remove resets the device and closes the line.
 */
#include "test_chip.h"

#include "os/fd_io.h"
#include "os/sleep.h"
#include "transport/hci_deadline.h"
#include "transport/hci_exchange.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The chip that is installed, and its own UART line.
struct installation {
    test_chip *chip;
    test_chip_family family;
    hci_binding binding;
    int line[2]; // [0] the tool's end, the handle; [1] the chip's; -1 when it has none
    uint8_t pending[4096]; // what the tool wrote on the line, not yet a whole packet
    // Counts bytes kept in pending across drains until a whole command of 4 + length bytes has
    // arrived.
    size_t pending_length;
};
// Both line ends start at -1, so close_line and drain_line treat the record as having no line
// before any install.
constinit installation installed{nullptr, nullptr, HCI_BINDING_NONE, {-1, -1}, {}, 0};

void close_line()
{
    for (int &fd : installed.line) {
        if (fd >= 0)
            ::close(fd);
        // Each end is set to -1 even if it was already closed, and any partial command is dropped,
        // so a later install starts empty.
        fd = -1;
    }
    installed.pending_length = 0;
}

// Whether the fault hits this command; a hit is counted against it.
bool takes(test_fault &fault, uint16_t opcode)
{
    // A fault for another opcode, or one already spent (remaining 0), is skipped without touching
    // pass. Otherwise pass skips matches first, then remaining counts down unless it is -1.
    // Example: pass 1, remaining 2 on opcode X means the first X is answered normally, the second
    // and third are spoiled, and later ones are normal.
    if ((fault.opcode && *fault.opcode != opcode) || fault.remaining == 0)
        return false;
    if (fault.pass > 0) {
        --fault.pass;
        return false;
    }
    if (fault.remaining > 0)
        --fault.remaining;
    return true;
}

void answer(test_chip &chip, const test_chip_packet &command)
{
    const uint16_t opcode = command.opcode();
    test_answer a;
    // The family fills an answer that starts as a status-0 Command Complete. returns and then
    // vendor_answers replace its event and parameters but keep the status, so a vendor answer wins
    // when both name the opcode.
    installed.family(chip, command, a);
    if (const auto r = chip.returns.find(opcode); r != chip.returns.end()) {
        a.event = HCI_EVENT_COMMAND_COMPLETE;
        a.returned = r->second;
    }
    if (const auto v = chip.vendor_answers.find(opcode); v != chip.vendor_answers.end()) {
        a.event = HCI_EVENT_VENDOR;
        a.returned = v->second;
    }

    uint16_t answered = opcode;
    bool cut = false;
    bool silent = false;
    std::vector<octets> first;
    // Each matching fault applies in list order and is counted by takes, even after an earlier
    // fault made the answer silent.
    for (test_fault &f : chip.faults) {
        if (!takes(f, opcode))
            continue;
        switch (f.kind) {
        case FAULT_SILENT:
            silent = true;
            break;
        case FAULT_EVENT_FIRST:
            // A value of 0 still queues one event, and an empty event queues Number Of Completed
            // Packets.
            for (uint32_t i = 0; i < std::max<uint32_t>(f.value, 1); ++i)
                first.push_back(f.event.empty() ? completed_packets() : f.event);
            break;
        case FAULT_STATUS:
        case FAULT_REASON:
        case FAULT_ANSWER_AS:
        case FAULT_SHORT:
            // These answer with a Command Complete, whatever the row gave.
            if (a.event != HCI_EVENT_COMMAND_COMPLETE) {
                a.event = HCI_EVENT_COMMAND_COMPLETE;
                a.returned.clear();
            }
            // Example: reason 5 on return parameters {0x10} gives {0x05, 0x10}. Answer-as changes
            // only the opcode named in the event.
            if (f.kind == FAULT_STATUS)
                a.status = static_cast<uint8_t>(f.value);
            else if (f.kind == FAULT_REASON)
                a.returned.insert(a.returned.begin(), static_cast<uint8_t>(f.value));
            else if (f.kind == FAULT_ANSWER_AS)
                answered = static_cast<uint16_t>(f.value);
            else
                cut = true;
            break;
        }
    }
    if (silent || a.event == 0)
        return; // nothing at all, no event first either
    // Event-first events are queued ahead of the answer, so a reader takes them first.
    chip.events.insert(chip.events.end(), first.begin(), first.end());
    // A vendor event carries returned as its parameters unchanged. A cut Command Complete has only
    // three parameter bytes: count 1 and the answered opcode, low byte first.
    if (a.event != HCI_EVENT_COMMAND_COMPLETE)
        chip.events.push_back(event_of(a.event, a.returned));
    else if (cut) // packets and opcode: no status
        chip.events.push_back(
            event_of(a.event, {1, static_cast<uint8_t>(answered), static_cast<uint8_t>(answered >> 8)}));
    else
        chip.events.push_back(command_complete(answered, a.status, a.returned));
}

// A packet the transport was handed: kept, and a command that went is answered.
void take(test_chip_via via, const uint8_t *data, uint64_t length, int32_t result)
{
    // The packet is recorded before the result is checked, so a refused write still shows in
    // received but draws no answer.
    test_chip &chip = *installed.chip;
    const test_chip_packet packet{via, octets(data, data + length)};
    chip.received.push_back(packet);
    if (result != 0) {
        // With failed_write_reached, the transfer report notes that the refused packet may still
        // have reached the chip.
        if (chip.failed_write_reached)
            hci_transfer_report_add({.may_have_reached = true});
        return;
    }
    if (!packet.is_command())
        return;
    // Only commands are answered, and respond runs after the built-in answer, so any events it
    // queues come behind that answer.
    answer(chip, packet);
    if (chip.respond)
        chip.respond(chip, packet);
}

// What the tool wrote straight to the line, cut into commands.
void drain_line()
{
    // The chip's end is non-blocking, so read fails once nothing is left and the loop ends.
    if (installed.line[1] < 0)
        return;
    for (;;) {
        const ssize_t n = ::read(installed.line[1], installed.pending + installed.pending_length,
                                 sizeof installed.pending - installed.pending_length);
        if (n <= 0)
            return;
        installed.pending_length += static_cast<size_t>(n);
        uint8_t *p = installed.pending;
        size_t &left = installed.pending_length;
        // A command is 01, two opcode bytes, a length byte and that many parameters, so a whole
        // one is 4 + p[3] bytes; 01 03 0C 00 is four. A first byte other than 01 stops parsing and
        // leaves the bytes pending.
        while (left >= 4 && p[0] == 0x01 && left >= 4u + p[3]) {
            const size_t whole = 4u + p[3];
            take(VIA_DIRECT, p, whole, 0);
            std::memmove(p, p + whole, left - whole);
            left -= whole;
        }
        if (left == sizeof installed.pending)
            return; // no packet starts here
    }
}

int32_t chip_send_bytes(uint64_t, const uint8_t *data, uint64_t length)
{
    drain_line();
    if (installed.binding == HCI_BINDING_KERNEL_HCI || installed.binding == HCI_BINDING_PCIE)
        return -1; // only a UART takes raw bytes
    test_chip &chip = *installed.chip;
    chip.received.push_back({VIA_SEND_BYTES, octets(data, data + length)});
    // on_byte sees each byte only after the whole chunk has been recorded.
    if (chip.on_byte) {
        for (uint64_t i = 0; i < length; ++i)
            chip.on_byte(chip, data[i]);
    }
    return 0;
}

int32_t chip_write_packet(uint64_t, const uint8_t *packet, uint64_t length)
{
    drain_line();
    // The configured result decides both what the tool sees and, through take, whether the chip
    // answers.
    const int32_t result = installed.chip->write_result;
    take(VIA_WRITE_PACKET, packet, length, result);
    return result;
}

int32_t chip_send_command(uint64_t, const uint8_t *command, uint64_t length)
{
    drain_line();
    // send_command is given the command without framing, so 01 is put in front to store it in the
    // same H4 form as the other paths.
    octets h4_form{0x01};
    h4_form.insert(h4_form.end(), command, command + length);
    const int32_t result = installed.chip->send_result;
    take(VIA_SEND_COMMAND, h4_form.data(), h4_form.size(), result);
    return result;
}

int32_t chip_poll(uint64_t)
{
    drain_line();
    return installed.chip->events.empty() ? 0 : 1;
}

int32_t chip_read_event(uint64_t, uint8_t *buffer, uint64_t capacity, uint64_t *length_out)
{
    drain_line();
    test_chip &chip = *installed.chip;
    if (length_out != nullptr)
        *length_out = 0;
    // reads counts every call, failed ones included. With reads_before_failure 2, the first two
    // reads can succeed and the third and later return -1.
    ++chip.reads;
    if (chip.reads_before_failure >= 0 && chip.reads > chip.reads_before_failure)
        return -1;
    if (chip.events.empty()) {
        // A real chip keeps the caller waiting; a silent one to the deadline.
        const os_deadline deadline = hci_transfer_deadline();
        // Sleeps for what is left of the transfer's deadline, clamped at 0 ms, and only when a
        // deadline is set (at_ns not 0).
        if (chip.silence_lasts_to_the_deadline && deadline.at_ns != 0)
            os_sleep_microseconds(static_cast<uint64_t>(std::max(0, os_deadline_left_ms(deadline))) * 1000u);
        return -1;
    }
    const octets event = chip.events.front();
    chip.events.pop_front();
    if (event.empty())
        return -1; // a read that delivers no packet
    // Example: the event {0x0E, 0x04, 0x01} claims 4 parameters but holds one. It is reported as
    // an H4 event with 4 bytes received (the H4 type included) of 7 expected.
    if (event.size() < 2 || event.size() < 2u + event[1]) {
        // Shorter than its own length byte says: cut, as the bindings report one.
        hci_cut_packet cut{H4_EVENT, {}, static_cast<uint32_t>(event.size() + 1),
                           event.size() >= 2 ? 3u + event[1] : 0u};
        std::memcpy(cut.head, event.data(), std::min(event.size(), sizeof cut.head));
        hci_transfer_report_add({.cut = true, .packet = cut});
        return -1;
    }
    // An event longer than capacity is copied only up to capacity, and the rest is dropped.
    const size_t n = std::min<size_t>(event.size(), capacity);
    std::memcpy(buffer, event.data(), n);
    const uint64_t parameters = event.size() >= 2 ? event[1] : 0;
    test_reported_length reported = REPORTS_PARAMETERS;
    // Example for a 6-byte event with 4 parameters and a capacity of 5: parameters reports 4,
    // whole event reports min(6, 5) = 5, and copied reports 5.
    if (installed.binding == HCI_BINDING_KERNEL_HCI)
        reported = REPORTS_WHOLE_EVENT;
    else if (installed.binding == HCI_BINDING_PCIE)
        reported = REPORTS_COPIED;
    if (chip.reported_length)
        reported = *chip.reported_length;
    if (length_out != nullptr) {
        *length_out = reported == REPORTS_PARAMETERS    ? parameters
                      : reported == REPORTS_WHOLE_EVENT ? std::min<uint64_t>(parameters + 2, capacity)
                                                        : n;
    }
    return 0;
}

// A UART's direct write: the whole packet on the chip's own line, which it
// reads as the next command.
int32_t chip_write_direct(uint64_t handle, const uint8_t *data, uint64_t length)
{
    // A timeout after some bytes were written notes that the packet may have reached the chip. A
    // failure before any byte was written does not.
    size_t written = 0;
    if (os_write_all(static_cast<int>(handle), data, static_cast<size_t>(length), hci_transfer_deadline(), &written))
        return 0;
    if (errno == ETIMEDOUT && written > 0)
        hci_transfer_report_add({.may_have_reached = true});
    return -1;
}

// What the host holds goes: the events not read yet.
void chip_drop_held(uint64_t)
{
    test_chip &chip = *installed.chip;
    // dropped_held adds up across calls.
    chip.dropped_held += chip.events.size();
    chip.events.clear();
}

int32_t chip_set_speed(uint64_t, uint32_t baud)
{
    test_chip &chip = *installed.chip;
    // The speed is recorded in received as BA followed by the baud rate, low byte first, even when
    // the kernel binding refuses it. For example, 115200 (0x1C200) gives BA 00 C2 01 00.
    chip.received.push_back({VIA_SEND_BYTES, {0xBA, static_cast<uint8_t>(baud), static_cast<uint8_t>(baud >> 8),
                                              static_cast<uint8_t>(baud >> 16), static_cast<uint8_t>(baud >> 24)}});
    if (installed.binding == HCI_BINDING_KERNEL_HCI)
        return -1;
    chip.host_speed = baud;
    return 0;
}

int32_t chip_close(uint64_t)
{
    // Only is_open is cleared, and the line stays open until test_chip_remove.
    current_device.is_open = 0;
    return 0;
}

void chip_nothing(uint64_t) {}

// The initialiser is positional, so this order must follow the fields of hci_transport_ops; the
// two trailing slots take chip_nothing.
constexpr hci_transport_ops test_chip_ops = {
    chip_send_bytes, chip_write_packet, chip_poll,    chip_send_command, chip_read_event,
    chip_set_speed,  chip_close,        chip_nothing, chip_nothing,
};

// Gives the name each binding is reported under; any other binding, HCI_BINDING_NONE included, is
// reported as FAKE.
const char *name_of(hci_binding binding)
{
    switch (binding) {
    case HCI_BINDING_UART:
        return "UART - fake";
    case HCI_BINDING_KERNEL_HCI:
        return "OrvexBT HCI device";
    case HCI_BINDING_PCIE:
        return "PCIE";
    default:
        return "FAKE";
    }
}

} // namespace

std::ostream &operator<<(std::ostream &os, const test_chip_packet &p)
{
    os << "via " << p.via << ":";
    for (uint8_t b : p.bytes)
        os << ' ' << std::hex << static_cast<int>(b);
    // std::hex sticks to the stream, so decimal is restored before returning.
    return os << std::dec;
}

std::vector<test_chip_packet> test_chip::commands() const
{
    std::vector<test_chip_packet> out;
    for (const test_chip_packet &p : received)
        if (p.is_command())
            out.push_back(p);
    return out;
}

std::vector<uint16_t> test_chip::opcodes() const
{
    std::vector<uint16_t> out;
    for (const test_chip_packet &p : commands())
        out.push_back(p.opcode());
    return out;
}

std::vector<test_chip_packet> test_chip::of(uint16_t opcode) const
{
    std::vector<test_chip_packet> out;
    for (const test_chip_packet &p : commands())
        if (p.opcode() == opcode)
            out.push_back(p);
    return out;
}

// Joins the send_bytes chunks, which include the BA speed records from set_speed.
octets test_chip::raw() const
{
    octets out;
    for (const test_chip_packet &p : received)
        if (p.via == VIA_SEND_BYTES)
            out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
}

void test_chip_install(test_chip &chip, test_chip_family family, hci_binding binding, int line)
{
    // Removing first resets current_device and closes any earlier line, so a second install does
    // not leave the old socket pair open.
    test_chip_remove();
    hci_owed_answers_forget(); // a chip of its own owes nothing
    installed.chip = &chip;
    installed.family = family;
    installed.binding = binding;
    uint64_t handle = line >= 0 ? static_cast<uint64_t>(line) : 0;
    // The socket pair is made only for a UART with no given descriptor. If socketpair fails, the
    // handle stays 0 and both ends stay -1. The chip's end is set non-blocking so drain_line never
    // waits.
    if (binding == HCI_BINDING_UART && line < 0 &&
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, installed.line) == 0) {
        ::fcntl(installed.line[1], F_SETFL, O_NONBLOCK);
        handle = static_cast<uint64_t>(installed.line[0]);
    }
    // snprintf cuts the name to fit the device's name field.
    std::snprintf(current_device.name, sizeof current_device.name, "%s", name_of(binding));
    current_device.handle = handle;
    current_device.binding = binding;
    current_device.pcie_open = binding == HCI_BINDING_PCIE ? 1 : 0;
    current_device.ops = test_chip_ops;
    current_device.drop_held = chip_drop_held;
    // Only a UART gets a direct-write path.
    current_device.write_direct = binding == HCI_BINDING_UART ? chip_write_direct : nullptr;
    current_device.is_open = 1;
}

void test_chip_remove()
{
    hci_device_reset(current_device);
    close_line();
    installed.chip = nullptr;
    installed.family = nullptr;
    installed.binding = HCI_BINDING_NONE;
}

hci_binding test_chip_binding() { return installed.binding; }

void test_chip_line_write(const octets &bytes)
{
    // Writes nothing when there is no line or no bytes, and a short or failed write is ignored.
    if (installed.line[1] >= 0 && !bytes.empty())
        (void)!::write(installed.line[1], bytes.data(), bytes.size());
}

void test_chip_line_end()
{
    // Shutting down writing lets reads on the tool's end see end of file once the queued bytes are
    // read.
    if (installed.line[1] >= 0)
        ::shutdown(installed.line[1], SHUT_WR);
}
