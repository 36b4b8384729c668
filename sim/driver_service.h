#pragma once
// Simulated kernel drivers: a registry service folder whose Unix socket
// "client" serves user-client connections in the wire form of
// os/user_client_wire.h. A driver is a table of method rows.
#include "os/user_client_wire.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

struct sim_device_state;
class sim_service_server;

// Where a deferred reply goes: a method that cannot answer yet (a read
// waiting for an event) sets `defer` and answers later through
// sim_service_server::reply_later with this token.
struct sim_reply_token {
    sim_service_server *server = nullptr;
    uint64_t connection = 0;
};

// Status codes the simulated drivers answer with.
inline constexpr int32_t SIM_STATUS_ERROR = UC_STATUS_ERROR;
inline constexpr int32_t SIM_STATUS_BAD_ARGUMENT = UC_STATUS_BAD_ARGUMENT;
inline constexpr int32_t SIM_STATUS_UNSUPPORTED = UC_STATUS_UNSUPPORTED;
inline constexpr int32_t SIM_STATUS_NOT_OPEN = UC_STATUS_NOT_OPEN;

// One method call as the driver sees it.
struct sim_method_call {
    sim_device_state &device;
    std::string_view service;
    pid_t peer_pid;
    std::span<const uint64_t> scalars_in;
    std::span<const uint8_t> struct_in;
    uint32_t scalar_out_capacity;
    uint32_t struct_out_capacity;
    std::vector<uint64_t> scalars_out;
    std::vector<uint8_t> struct_out;
    sim_reply_token token{}; // which connection asks
    bool defer = false;      // set by the handler: no reply now
    // The rest of the reply follows its header this many ms late (a stall
    // fault): a handler whose effect comes with its reply holds it back as long.
    uint32_t stall_ms = 0;
    // Set by the handler: its outputs go with a failing status too (a read
    // fault that writes its record and fails the call).
    bool out_with_failure = false;
};

struct sim_method_row {
    uint32_t selector;
    std::string_view name;
    int32_t (*handler)(sim_method_call &call);
};

struct sim_driver {
    std::string_view name;
    std::span<const sim_method_row> methods;
};

extern const sim_driver sim_mgmt_driver; // OrvexBTMgmt, methods 0 to 9
extern const sim_driver sim_orvexbt_hci_driver; // OrvexBTHci, methods 0 to 4
extern const sim_driver sim_pcie_module_driver; // OrvexBluetoothModule, methods 3 and 5

// Memory of the calling process, reached as a kernel reaches it: for
// structures that carry addresses in the caller's address space.
bool sim_peer_read(pid_t pid, uint64_t address, std::span<uint8_t> out);
bool sim_peer_write(pid_t pid, uint64_t address, std::span<const uint8_t> data);

// Wire-level helpers, shared by the server and the tests' client.
struct sim_wire_request {
    uint32_t selector = 0;
    std::vector<uint64_t> scalars;
    std::vector<uint8_t> structure;
    uint32_t scalar_out_capacity = 0;
    uint32_t struct_out_capacity = 0;
};

// Parses one call request from the front of buffer. Returns the bytes it
// took, 0 when more bytes are needed, -1 when the request is malformed.
long sim_wire_parse_request(std::span<const uint8_t> buffer, sim_wire_request &out);
std::vector<uint8_t> sim_wire_encode_reply(int32_t status, std::span<const uint64_t> scalars,
                                           std::span<const uint8_t> structure);
