#pragma once
// The host's end of the simulated device in tests: the UART terminal, the
// control-line nodes and a user-client speaking the wire form.
#include "sim_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

std::unique_ptr<sim_device> start_sim(const std::string &profile, std::vector<std::string> faults = {},
                                      bool unpaced = true, const std::string &btsnoop = "");

// Waits (bounded) until some transcript line contains text.
bool wait_for_transcript(sim_device &device, const std::string &text,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
bool transcript_has(sim_device &device, const std::string &text);

// A fault from now on, as --fault FORM gives it; false with the parser's reason.
testing::AssertionResult add_fault(sim_device &device, const std::string &form);

class host_uart {
public:
    host_uart(const std::string &root, uint32_t speed);
    ~host_uart();
    bool ok() const { return fd_ >= 0; }
    void set_speed(uint32_t speed);
    void write_bytes(const std::vector<uint8_t> &bytes);
    // The next H4 event (indicator included), or nothing within the limit.
    std::optional<std::vector<uint8_t>> read_event(std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
    // The next n bytes as they come, or nothing within the limit.
    std::optional<std::vector<uint8_t>> read_bytes(size_t n,
                                                   std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
    // Whatever bytes are waiting now.
    std::vector<uint8_t> read_waiting();
    // Reads until end of line or error; returns the read result.
    long read_until_closed(std::chrono::milliseconds limit);

private:
    bool read_exact(uint8_t *out, size_t n, std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
};

// Holds a control line while alive, as the tool does.
class held_line {
public:
    held_line(const std::string &root, const char *node);
    ~held_line();
    void release();

private:
    int fd_ = -1;
};

struct wire_reply {
    int32_t status = -1;
    std::vector<uint64_t> scalars;
    std::vector<uint8_t> structure;
    bool ok = false; // a whole reply arrived
};

class wire_client {
public:
    // Connects to <root>/run/strelkit/registry/<service>/client and opens type.
    wire_client(const std::string &root, const std::string &service, uint32_t type = 0);
    ~wire_client();
    int32_t open_status() const { return open_status_; }
    wire_reply call(uint32_t selector, const std::vector<uint64_t> &scalars, const std::vector<uint8_t> &structure,
                    uint32_t scalar_capacity = 0, uint32_t struct_capacity = 0);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int32_t open_status_ = -1;
};
