#pragma once
// The controller model: a chip built from lists of command rows, one list per
// feature set. It knows nothing of the transport: packets come in through
// controller_receive and go out through a sim_controller_port.
#include "event_loop.h"
#include "sim_profile.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class sim_transcript;
class sim_faults;

// The transport side of the wall.
class sim_controller_port {
public:
    virtual ~sim_controller_port() = default;
    virtual void port_send(std::span<const uint8_t> h4_packet) = 0; // one packet to the host
    virtual void port_send_noise(std::span<const uint8_t> bytes) = 0; // bytes that form no packet
    virtual void port_drop_connection() = 0;
    // The chip moved its host interface to a new speed (vendor speed commands).
    virtual void port_set_speed(uint32_t baud) = 0;
};

class sim_controller;

struct sim_command_context {
    sim_controller &chip;
    uint16_t opcode;
    std::span<const uint8_t> params;
};

struct sim_command_row {
    uint16_t opcode;
    std::string_view name;
    void (*handler)(sim_command_context &command);
};

// HCI status codes the rows answer with.
inline constexpr uint8_t SIM_HCI_SUCCESS = 0x00;
inline constexpr uint8_t SIM_HCI_UNKNOWN_COMMAND = 0x01;
inline constexpr uint8_t SIM_HCI_INVALID_PARAMETERS = 0x12;

// Feature sets.
std::span<const sim_command_row> sim_standard_commands();
std::span<const sim_command_row> sim_bcm_commands();
std::span<const sim_command_row> sim_zax_commands();
std::span<const sim_command_row> sim_csr_commands();

// The chip's state; lost when power or reset is applied.
struct sim_chip_state {
    std::string local_name;
    std::array<uint8_t, 6> bd_addr{};
    uint8_t scan_enable = 0;
    std::vector<uint8_t> event_filter;
    bool dut_mode = false;
};

class sim_controller {
public:
    sim_controller(const sim_chip_identity &identity, sim_event_loop &loop, sim_transcript &transcript,
                   sim_faults &faults);

    void attach(sim_controller_port *port) { port_ = port; }
    void add_command_set(std::span<const sim_command_row> rows) { command_sets_.push_back(rows); }

    // One H4 packet from the host.
    void receive(std::span<const uint8_t> h4_packet);

    // Lines and power: a chip without power or held in reset is silent.
    void set_power(bool on);
    void set_reset(bool held);
    void set_wake(bool asserted) { wake_ = asserted; }
    bool silent() const { return !powered_ || in_reset_; }
    bool powered() const { return powered_; }
    bool in_reset() const { return in_reset_; }
    bool wake() const { return wake_; }
    uint32_t boots() const { return boots_; }

    // Tells the host the chip takes commands (Command Complete, opcode 0).
    void announce_ready();

    // For the command rows.
    const sim_chip_identity &identity() const { return identity_; }
    sim_chip_state &state() { return state_; }
    void command_complete(uint16_t opcode, std::span<const uint8_t> return_params);
    void command_complete_status(uint16_t opcode, uint8_t status);
    void command_status(uint16_t opcode, uint8_t status);
    void send_event(uint8_t code, std::span<const uint8_t> params);
    void set_speed(uint32_t baud);
    void power_cycle_state(); // back to the state after power-on

private:
    void dispatch(uint16_t opcode, std::span<const uint8_t> params);
    const sim_command_row *find(uint16_t opcode) const;

    const sim_chip_identity &identity_;
    sim_event_loop &loop_;
    sim_transcript &transcript_;
    sim_faults &faults_;
    sim_controller_port *port_ = nullptr;
    std::vector<std::span<const sim_command_row>> command_sets_;
    sim_chip_state state_;
    bool powered_ = true;
    bool in_reset_ = false;
    bool wake_ = false;
    uint32_t boots_ = 1;
    uint32_t epoch_ = 0; // changes when state is lost: late answers of an older epoch are dropped
};

// Builds a chip of a family: the standard rows plus the family's own.
void sim_controller_add_family(sim_controller &chip, sim_chip_family family);
