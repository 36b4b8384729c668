#include "transport/orvexbt_io.h"

#include "os/log.h"
#include "os/user_client_wire.h"
#include "transport/h4.h"
#include "transport/hci_deadline.h"
#include "transport/hci_device.h"
#include "transport/hci_exchange.h"
#include "transport/orvexbt_hci_client.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Code, length and 255 parameters: what follows the indicator of the largest event.
constexpr uint64_t largest_event = 257;

struct io_state {
    uint8_t transmit_sequence = 0;
    uint8_t receive_sequence = 0;
    // The driver writes a read's record here; a read that timed out may still
    // be written after it returned, so the record is the binding's, not the call's.
    alignas(8) std::array<uint8_t, ORVEXBT_READ_CAPACITY> read_record{};
    // The same for a write's record, which a write that timed out leaves with
    // the driver. Room for the whole packet, though the descriptor's capacity stays 263.
    alignas(8) std::array<uint8_t, ORVEXBT_RECORD_HEADER + ORVEXBT_MAX_WRITE_PACKET> write_record{};
};
constinit io_state io{};

constexpr hci_transport_ops orvexbt_io_ops{
    orvexbt_io_send_bytes, orvexbt_io_write_packet, orvexbt_io_poll,  orvexbt_io_send_hci_command,
    orvexbt_io_get_hci_event, orvexbt_io_set_speed, orvexbt_io_close, orvexbt_io_flush,
    orvexbt_io_spam,
};

uint64_t address_of(const void *record) { return reinterpret_cast<uintptr_t>(record); }

// A call that timed out has closed the driver's connection and the client
// has opened a new session, whose records are numbered from 0; when that
// failed, the device is closed, which is said after what timed out.
void after_timeout()
{
    io.transmit_sequence = 0;
    io.receive_sequence = 0;
    if (orvexbt_hci_opened() || current_device.is_open == 0)
        return;
    current_device.is_open = 0;
    hci_transfer_report_add({.afterwards = "OrvexBTHci could not be opened again after the time-out: the device is closed"});
}

} // namespace

int orvexbt_io_open()
{
    int32_t status = orvexbt_hci_open();
    if (status != 0)
        return status;
    snprintf(current_device.name, sizeof(current_device.name), "%s", "OrvexBT HCI device");
    current_device.handle = 0;
    current_device.binding = HCI_BINDING_KERNEL_HCI;
    current_device.bring_in_step = hci_stream_in_step;
    current_device.drop_held = orvexbt_io_drop_held;
    current_device.write_direct = nullptr;
    current_device.ops = orvexbt_io_ops;
    current_device.reserved = 0;
    current_device.is_open = 1;
    return 0;
}

int32_t orvexbt_io_send_bytes(uint64_t, const uint8_t *, uint64_t) { return -1; }

int32_t orvexbt_io_write_packet(uint64_t, const uint8_t *packet, uint64_t length)
{
    if (length > ORVEXBT_MAX_WRITE_PACKET)
        return 1;
    std::array<uint8_t, ORVEXBT_RECORD_HEADER + ORVEXBT_MAX_WRITE_PACKET> &record = io.write_record;
    record.fill(0);
    const orvexbt_pipe_record_header header{static_cast<uint16_t>(length), io.transmit_sequence++, 0};
    std::memcpy(record.data(), &header, sizeof(header));
    if (length > 0)
        std::memcpy(record.data() + ORVEXBT_RECORD_HEADER, packet, length);
    const orvexbt_pipe_descriptor descriptor{ORVEXBT_PIPE_COMMANDS, 1, 0, ORVEXBT_WRITE_CAPACITY,
                                             address_of(record.data())};
    const int32_t status = orvexbt_hci_write(1, &descriptor, hci_transfer_deadline());
    if (status == UC_STATUS_TIMEOUT) {
        // The driver had the command: the chip may answer it.
        after_timeout();
        hci_transfer_report_add({.may_have_reached = true});
    }
    return status != 0 ? -1 : 0;
}

int32_t orvexbt_io_poll(uint64_t) { return 0; }

int32_t orvexbt_io_send_hci_command(uint64_t handle, const uint8_t *command, uint64_t length)
{
    if (length >= 260)
        return 1;
    std::array<uint8_t, 260> packet{};
    packet[0] = H4_COMMAND;
    if (length > 0)
        std::memcpy(packet.data() + 1, command, length);
    return orvexbt_io_write_packet(handle, packet.data(), length + 1);
}

int32_t orvexbt_io_get_hci_event(uint64_t, uint8_t *buffer, uint64_t capacity, uint64_t *length_out)
{
    orvexbt_pipe_result result{};
    std::array<uint8_t, ORVEXBT_READ_CAPACITY> &record = io.read_record;
    record.fill(0);
    const orvexbt_pipe_descriptor descriptor{ORVEXBT_PIPE_EVENTS, 1, 0, ORVEXBT_READ_CAPACITY,
                                             address_of(record.data())};
    const int32_t status = orvexbt_hci_read(1, &descriptor, &result, hci_transfer_deadline());
    if (status == UC_STATUS_TIMEOUT) {
        after_timeout(); // no event in time: the wait reports it
        return -1;
    }

    orvexbt_pipe_record_header header{};
    std::memcpy(&header, record.data(), sizeof(header));
    const uint8_t expected = io.receive_sequence++;
    if (result.packets_done == 1 && header.sequence != expected) {
        os_log(strelkit_log, OS_LOG_ERROR, "orvexbt_io_get_hci_event: seq_num[pipe=%d] mismatch, expected %d received %d\n",
               ORVEXBT_PIPE_EVENTS, expected, header.sequence);
        const uint8_t next = static_cast<uint8_t>(header.sequence + 1);
        os_log(strelkit_log, OS_LOG_ERROR, "orvexbt_io_get_hci_event: resetting next seq_num to %d\n", next);
        io.receive_sequence = next;
    }
    if (result.packets_done != 1) {
        os_log(strelkit_log, OS_LOG_ERROR, "orvexbt_io_get_hci_event: num_items mismatch, expected 1 received %d\n",
               result.packets_done);
        return -1;
    }
    if (status != 0)
        return -1; // the client has logged the status
    // Indicator, code and parameter length at the least.
    if (header.length < 3)
        os_log(strelkit_log, OS_LOG_ERROR, "orvexbt_io_get_hci_event: record of %u bytes is too short for an event\n",
               header.length);
    // The event follows the indicator; a record shorter than its own length
    // byte says is a cut event.
    const size_t held = std::min<size_t>(header.length, ORVEXBT_READ_CAPACITY - ORVEXBT_RECORD_HEADER);
    if (hci_cut_packet_report_event(record.data() + ORVEXBT_RECORD_HEADER + 1, held > 0 ? held - 1 : 0))
        return -1;
    uint64_t length = header.length - 1u;
    const uint64_t room = std::min(capacity, largest_event);
    if (length > room) {
        os_log(strelkit_log, OS_LOG_ERROR, "orvexbt_io_get_hci_event: retlen %" PRIu64 " is bigger then maxsize %" PRIu64
               ", triming...\n", length, room);
        length = room;
    }
    *length_out = length;
    std::memcpy(buffer, record.data() + ORVEXBT_RECORD_HEADER + 1, length);
    return 0;
}

void orvexbt_io_drop_held(uint64_t)
{
    // The driver's queue holds what the chip sent before it lost its state.
    if (orvexbt_hci_opened())
        (void)orvexbt_hci_transport_reset();
}

int32_t orvexbt_io_set_speed(uint64_t, uint32_t) { return -1; }

int32_t orvexbt_io_close(uint64_t)
{
    (void)orvexbt_hci_close();
    current_device.is_open = 0;
    return 0;
}

void orvexbt_io_flush(uint64_t) {}

void orvexbt_io_spam(uint64_t) {}

orvexbt_io_counters orvexbt_io_counters_for_tests() { return {io.transmit_sequence, io.receive_sequence}; }

void orvexbt_io_set_counters_for_tests(orvexbt_io_counters counters)
{
    io.transmit_sequence = counters.transmit;
    io.receive_sequence = counters.receive;
}
