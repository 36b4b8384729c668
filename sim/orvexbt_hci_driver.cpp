/*
 * Serves the OrvexBTHci pipe methods for one device. Write copies command records out of the
 * caller's memory and hands each packet to the chip; events the chip sends come in through the
 * port methods, wait in a bounded queue, and are written into a reader's record by fill, either at
 * once in read or later in deliver when a read is pending. The opening connection owns the pipes,
 * and both directions keep an 8-bit record number that wraps.
 */
#include "orvexbt_hci_driver.h"

#include "service_server.h"
#include "sim_device.h"
#include "transport/orvexbt_pipes.h"

#include <cstdio>
#include <cstring>

namespace {

// queue drops the oldest event once this many wait.
constexpr size_t most_queued_events = 64;
// A write with more descriptors is refused whole.
constexpr size_t most_descriptors = 64;

std::vector<uint8_t> result_bytes(int32_t status, uint8_t done)
{
    // The result's remaining field is zeroed, and its raw bytes, padding included, go to the
    // caller as they lie.
    const orvexbt_pipe_result result{status, done, {}};
    const auto *p = reinterpret_cast<const uint8_t *>(&result);
    return {p, p + sizeof(result)};
}

// Null when the device has no HCI driver; the wrappers below answer UC_STATUS_OFFLINE then.
sim_orvexbt_hci *driver_of(sim_method_call &call) { return call.device.hci.get(); }

bool no_arguments(const sim_method_call &call) { return call.scalars_in.empty() && call.struct_in.empty(); }

} // namespace

int32_t sim_orvexbt_hci::open(sim_method_call &call)
{
    if (!no_arguments(call))
        return SIM_STATUS_BAD_ARGUMENT;
    // A new session: records are numbered from 0 again, old events are gone.
    opened_by_ = call.token.connection;
    command_sequence_ = 0;
    event_sequence_ = 0;
    events_.clear();
    pending_.reset();
    return 0;
}

int32_t sim_orvexbt_hci::close(sim_method_call &call)
{
    if (!no_arguments(call))
        return SIM_STATUS_BAD_ARGUMENT;
    if (!is_opener(call))
        return SIM_STATUS_NOT_OPEN;
    // Events queued for the closed session are dropped; queue keeps dropping new ones until the
    // next open.
    opened_by_ = 0;
    events_.clear();
    return 0;
}

int32_t sim_orvexbt_hci::transport_reset(sim_method_call &call)
{
    if (!no_arguments(call))
        return SIM_STATUS_BAD_ARGUMENT;
    if (!is_opener(call))
        return SIM_STATUS_NOT_OPEN;
    events_.clear();
    device_.transcript.note("DRIVER", "OrvexBTHci transport reset");
    return 0;
}

int32_t sim_orvexbt_hci::write(sim_method_call &call)
{
    // Each descriptor is one fixed-size struct; a struct_in that is no whole multiple of it is
    // refused.
    const size_t count = call.struct_in.size() / sizeof(orvexbt_pipe_descriptor);
    if (!call.scalars_in.empty() || count == 0 || count > most_descriptors ||
        call.struct_in.size() % sizeof(orvexbt_pipe_descriptor) != 0)
        return SIM_STATUS_BAD_ARGUMENT;
    if (!is_opener(call))
        return SIM_STATUS_NOT_OPEN;
    // Each descriptor gets its own status and its own result, in order; a failed one neither stops
    // the rest nor fails the call.
    for (size_t i = 0; i < count; ++i) {
        orvexbt_pipe_descriptor d{};
        std::memcpy(&d, call.struct_in.data() + i * sizeof(d), sizeof(d));
        int32_t status = 0;
        orvexbt_pipe_record_header header{};
        std::vector<uint8_t> packet;
        if (d.pipe != ORVEXBT_PIPE_COMMANDS) {
            status = UC_STATUS_WRITE_NOT_SUPPORTED;
        } else if (d.packet_count != 1 ||
                   !sim_peer_read(call.peer_pid, d.record_address,
                                  {reinterpret_cast<uint8_t *>(&header), sizeof(header)})) {
            status = SIM_STATUS_BAD_ARGUMENT;
        } else if (header.length == 0 || header.length > ORVEXBT_MAX_WRITE_PACKET) {
            // The record's own length decides, up to the largest packet; the
            // capacity in the descriptor is the command pipe's nominal one.
            status = SIM_STATUS_BAD_ARGUMENT;
        } else {
            packet.resize(header.length);
            if (!sim_peer_read(call.peer_pid, d.record_address + ORVEXBT_RECORD_HEADER, packet))
                status = SIM_STATUS_BAD_ARGUMENT;
        }
        if (status == 0) {
            // A wrong number is only noted; the count resyncs to the record's own number, so
            // expecting 5 and reading 9 makes 10 the next expected.
            if (header.sequence != command_sequence_) {
                char text[96];
                snprintf(text, sizeof text, "OrvexBTHci command record %u, expected %u", header.sequence,
                         command_sequence_);
                device_.transcript.note("DRIVER", text);
            }
            command_sequence_ = static_cast<uint8_t>(header.sequence + 1);
            // A pipe:write fault replaces the status, so the packet never reaches the chip.
            if (const sim_fault *fault = device_.faults.take_transport("pipe", "write")) {
                device_.transcript.note("FAULT", fault->form);
                status = static_cast<int32_t>(fault->value);
            }
        }
        // Every descriptor is kept for the tests, failed ones included, with a zero header when it
        // could not be read.
        records_.push_back({d, header, packet, status});
        if (status != 0) {
            const std::vector<uint8_t> r = result_bytes(status, 0);
            call.struct_out.insert(call.struct_out.end(), r.begin(), r.end());
            continue;
        }
        const std::vector<uint8_t> r = result_bytes(0, 1);
        call.struct_out.insert(call.struct_out.end(), r.begin(), r.end());
        if (call.stall_ms == 0) {
            device_.transcript.packet(SIM_HOST_TO_CHIP, packet);
            device_.chip.receive(packet);
            continue;
        }
        // A stalled write hands the command on with the rest of its reply.
        device_.loop.add_timer_after(std::chrono::milliseconds(call.stall_ms), [this, packet] {
            device_.transcript.packet(SIM_HOST_TO_CHIP, packet);
            device_.chip.receive(packet);
        });
    }
    return 0;
}

int32_t sim_orvexbt_hci::read(sim_method_call &call)
{
    if (!call.scalars_in.empty() || call.struct_in.size() != sizeof(orvexbt_pipe_descriptor) ||
        call.struct_out_capacity < sizeof(orvexbt_pipe_result))
        return SIM_STATUS_BAD_ARGUMENT;
    if (!is_opener(call))
        return SIM_STATUS_NOT_OPEN;
    orvexbt_pipe_descriptor d{};
    std::memcpy(&d, call.struct_in.data(), sizeof(d));
    // Commands can't be read back; only the event pipe answers.
    if (d.pipe != ORVEXBT_PIPE_EVENTS)
        return UC_STATUS_READ_NOT_SUPPORTED;
    if (d.packet_count != 1 || d.capacity < ORVEXBT_RECORD_HEADER)
        return SIM_STATUS_BAD_ARGUMENT;
    // This returns no packet even when events are waiting, and leaves them queued.
    if (const sim_fault *fault = device_.faults.take_transport("pipe", "empty")) {
        device_.transcript.note("FAULT", fault->form);
        call.struct_out = result_bytes(0, 0);
        return 0;
    }
    if (!events_.empty()) {
        int32_t status = 0;
        if (!fill(call.peer_pid, d.record_address, d.capacity, call.struct_out, status))
            return SIM_STATUS_BAD_ARGUMENT;
        // The result bytes go back even when a pipe:read fault makes the status nonzero.
        call.out_with_failure = true;
        return status;
    }
    // Waits in the driver until the chip sends an event.
    pending_ = pending_read{call.token, call.peer_pid, d.record_address, d.capacity};
    call.defer = true;
    return 0;
}

bool sim_orvexbt_hci::fill(pid_t pid, uint64_t address, uint32_t capacity, std::vector<uint8_t> &result,
                           int32_t &status)
{
    const std::vector<uint8_t> &event = events_.front();
    std::span<const uint8_t> packet = event;
    // The faults apply in order: cut shortens the body, gap moves the number, oversize overrides
    // only the header's length, so the record carries the cut body under whatever length oversize
    // claims.
    if (const sim_fault *fault = device_.faults.take_transport("pipe", "cut")) {
        device_.transcript.note("FAULT", fault->form);
        packet = packet.first(std::min<size_t>(packet.size(), fault->value));
    }
    orvexbt_pipe_record_header header{static_cast<uint16_t>(packet.size()), event_sequence_, 0};
    if (const sim_fault *fault = device_.faults.take_transport("pipe", "gap")) {
        device_.transcript.note("FAULT", fault->form);
        header.sequence = static_cast<uint8_t>(header.sequence + fault->value);
    }
    if (const sim_fault *fault = device_.faults.take_transport("pipe", "oversize")) {
        device_.transcript.note("FAULT", fault->form);
        header.length = static_cast<uint16_t>(fault->value);
    }
    std::vector<uint8_t> record(sizeof(header) + packet.size());
    std::memcpy(record.data(), &header, sizeof(header));
    if (!packet.empty())
        std::memcpy(record.data() + sizeof(header), packet.data(), packet.size());
    // Example: a 14-byte record into a capacity of 8 writes the first 8 bytes.
    record.resize(std::min<size_t>(record.size(), capacity)); // never past the record
    // When the peer write fails, the event stays queued and the number is unchanged, while the
    // faults taken above stay used up.
    if (!sim_peer_write(pid, address, record))
        return false;
    device_.transcript.packet(SIM_CHIP_TO_HOST, event); // as the chip sent it
    // Numbering continues from the header as written, so after gap=2 on number 3 the record says 5
    // and the next one 6.
    event_sequence_ = static_cast<uint8_t>(header.sequence + 1);
    events_.pop_front();
    result = result_bytes(0, 1);
    status = 0;
    // The record is written and the event used up, yet the call fails.
    if (const sim_fault *fault = device_.faults.take_transport("pipe", "read")) {
        device_.transcript.note("FAULT", fault->form);
        status = static_cast<int32_t>(fault->value);
    }
    return true;
}

void sim_orvexbt_hci::deliver()
{
    if (!pending_ || events_.empty())
        return;
    const pending_read read = *pending_;
    pending_.reset();
    // A dead reader's event stays queued for the next read.
    if (!read.token.server->connection_alive(read.token))
        return; // the reader has gone; the event waits for the next one
    std::vector<uint8_t> result;
    int32_t status = 0;
    if (!fill(read.pid, read.record_address, read.capacity, result, status)) {
        // The event stays queued; the reply carries no result bytes.
        read.token.server->reply_later(read.token, SIM_STATUS_BAD_ARGUMENT, {});
        return;
    }
    read.token.server->reply_later(read.token, status, result);
}

void sim_orvexbt_hci::queue(std::vector<uint8_t> packet)
{
    // Only an opened session keeps events.
    if (opened_by_ == 0)
        return; // nobody has the pipes open: the event is lost
    if (events_.size() >= most_queued_events) {
        device_.transcript.note("DRIVER", "OrvexBTHci event pipe full: oldest event dropped");
        events_.pop_front();
    }
    events_.push_back(std::move(packet));
    // Each new event is offered straight to a waiting read.
    deliver();
}

void sim_orvexbt_hci::port_send(std::span<const uint8_t> h4_packet)
{
    queue({h4_packet.begin(), h4_packet.end()});
}

void sim_orvexbt_hci::port_send_noise(std::span<const uint8_t> bytes)
{
    // Over pipes noise still comes as a record: one that holds no event.
    queue({bytes.begin(), bytes.end()});
}

void sim_orvexbt_hci::port_drop_connection()
{
    // The chip is gone from the bus: a waiting read fails.
    events_.clear();
    if (pending_) {
        const pending_read read = *pending_;
        pending_.reset();
        read.token.server->reply_later(read.token, UC_STATUS_OFFLINE, {});
    }
}

namespace {

int32_t hci_open(sim_method_call &call) { return driver_of(call) ? driver_of(call)->open(call) : UC_STATUS_OFFLINE; }
int32_t hci_close(sim_method_call &call)
{
    return driver_of(call) ? driver_of(call)->close(call) : UC_STATUS_OFFLINE;
}
int32_t hci_write(sim_method_call &call)
{
    return driver_of(call) ? driver_of(call)->write(call) : UC_STATUS_OFFLINE;
}
int32_t hci_read(sim_method_call &call) { return driver_of(call) ? driver_of(call)->read(call) : UC_STATUS_OFFLINE; }
int32_t hci_transport_reset(sim_method_call &call)
{
    return driver_of(call) ? driver_of(call)->transport_reset(call) : UC_STATUS_OFFLINE;
}

// Selectors come from the shared pipe header, so host and driver agree on the numbers.
constexpr sim_method_row methods[] = {
    {ORVEXBT_HCI_OPEN, "kOrvexBTHciOpen", hci_open},
    {ORVEXBT_HCI_CLOSE, "kOrvexBTHciClose", hci_close},
    {ORVEXBT_HCI_WRITE, "kOrvexBTHciWrite", hci_write},
    {ORVEXBT_HCI_READ, "kOrvexBTHciRead", hci_read},
    {ORVEXBT_HCI_TRANSPORT_RESET, "kOrvexBTHciTransportReset", hci_transport_reset},
};

} // namespace

const sim_driver sim_orvexbt_hci_driver = {"OrvexBTHci", methods};
