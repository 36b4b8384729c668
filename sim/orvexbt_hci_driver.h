#pragma once
// The kernel HCI driver "OrvexBTHci": commands go into pipe 0 and events come
// out of pipe 5, each packet in a record that the driver reads from or writes
// into the caller's memory by the address in its descriptor. A read waits in
// the driver until an event is there. Records are numbered per connection.
//
// Faults (--fault, with an optional *N):
//   pipe:write=STATUS   the write's result carries STATUS; the packet is dropped
//   pipe:empty=1        a read returns at once with no packet
//   pipe:gap=N          the next event record's number jumps by N
//   pipe:oversize=LEN   the next event record claims LEN bytes
//   pipe:read=STATUS    a read writes its event record and result, and answers STATUS
//   pipe:cut=LEN        the next event record holds only the event's first LEN bytes
// Method faults (method:OrvexBTHci:SELECTOR=STATUS) fail open, close, calls,
// and interrupt reads (0xE00002EB); method:OrvexBTHci:2=stall:MS sends the
// write's reply header at once, the rest and the commands to the chip MS ms later.
// connect:OrvexBTHci=STATUS refuses a connection.
#include "controller.h"
#include "driver_service.h"
#include "transport/orvexbt_pipes.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

struct sim_device_state;

// One command record as the driver read it from the caller's memory.
struct sim_orvexbt_record {
    orvexbt_pipe_descriptor descriptor{};
    orvexbt_pipe_record_header header{}; // zero when it could not be read
    std::vector<uint8_t> packet;         // what the header's length took
    int32_t status = 0;                  // the record's result
};

class sim_orvexbt_hci final : public sim_controller_port {
public:
    explicit sim_orvexbt_hci(sim_device_state &device) : device_(device) {}

    int32_t open(sim_method_call &call);
    int32_t close(sim_method_call &call);
    int32_t write(sim_method_call &call);
    int32_t read(sim_method_call &call);
    int32_t transport_reset(sim_method_call &call);

    void port_send(std::span<const uint8_t> h4_packet) override;
    void port_send_noise(std::span<const uint8_t> bytes) override;
    void port_drop_connection() override;
    void port_set_speed(uint32_t, const char *) override {}

    bool opened() const { return opened_by_ != 0; }
    uint8_t next_command_sequence() const { return command_sequence_; }
    // Every command record that came in a write, in order, for the tests.
    const std::vector<sim_orvexbt_record> &records() const { return records_; }

private:
    struct pending_read {
        sim_reply_token token;
        pid_t pid;
        uint64_t record_address;
        uint32_t capacity;
    };
    bool is_opener(const sim_method_call &call) const { return opened_by_ != 0 && call.token.connection == opened_by_; }
    void queue(std::vector<uint8_t> packet);
    // Writes the next event into the reader's record and gives the read's
    // result and status; false when it could not.
    bool fill(pid_t pid, uint64_t address, uint32_t capacity, std::vector<uint8_t> &result, int32_t &status);
    void deliver();

    sim_device_state &device_;
    uint64_t opened_by_ = 0; // the connection whose open method succeeded
    uint8_t command_sequence_ = 0;
    uint8_t event_sequence_ = 0;
    std::deque<std::vector<uint8_t>> events_;
    std::optional<pending_read> pending_;
    std::vector<sim_orvexbt_record> records_;
};
