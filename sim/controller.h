#pragma once
// The controller model: a chip built from lists of command rows, one list per
// feature set. It knows nothing of the transport: packets come in through
// controller_receive and go out through a sim_controller_port.
#include "bcm_state.h"
#include "event_loop.h"
#include "sim_profile.h"
#include "zax_chip.h"

#include "transport/hci_opcodes.h"

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class sim_transcript;
class sim_faults;
struct sim_fault;

// The transport side of the wall.
class sim_controller_port {
public:
    virtual ~sim_controller_port() = default;
    virtual void port_send(std::span<const uint8_t> h4_packet) = 0; // one packet to the host
    virtual void port_send_noise(std::span<const uint8_t> bytes) = 0; // bytes that form no packet
    virtual void port_drop_connection() = 0;
    // The chip moved its host interface to a new speed (a vendor speed
    // command, or a restart); why names the cause for the transcript.
    virtual void port_set_speed(uint32_t baud, const char *why) = 0;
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

// A byte sequence outside H4 that a chip takes whole (the raw bytes a
// Broadcom chip is sent on its UART): gathered as one unit, never read as the
// start of a command.
struct sim_raw_unit {
    std::span<const uint8_t> bytes;
    std::string_view name;
};

// HCI status codes the rows answer with.
inline constexpr uint8_t SIM_HCI_SUCCESS = 0x00;
inline constexpr uint8_t SIM_HCI_UNKNOWN_COMMAND = 0x01;
inline constexpr uint8_t SIM_HCI_COMMAND_DISALLOWED = 0x0C;
inline constexpr uint8_t SIM_HCI_INVALID_PARAMETERS = 0x12;

// Feature sets.
std::span<const sim_command_row> sim_standard_commands();
std::span<const sim_command_row> sim_bcm_commands();
std::span<const sim_command_row> sim_zax_commands();
std::span<const sim_command_row> sim_csr_commands();
std::span<const sim_raw_unit> sim_bcm_raw_units();

// The chip's state; lost when power or reset is applied. An HCI Reset
// restores only the HCI settings (name, scan, filter, test mode).
struct sim_chip_state {
    std::string local_name;
    std::string default_name; // what the running firmware calls itself
    uint16_t hci_revision = 0; // the running firmware's
    std::array<uint8_t, 6> bd_addr{};
    uint8_t scan_enable = 0;
    std::vector<uint8_t> event_filter;
    bool dut_mode = false;
    bool halted = false; // a BCCMD halt: the chip answers nothing until power or reset
    bool deep_sleep = false;
    int pcm_loopback_mode = -1;
    sim_bcm_state bcm;
};

// What the chip keeps across power and reset: a BlueCore's persistent store.
struct sim_chip_store {
    std::map<uint16_t, std::vector<uint16_t>> pskeys;
};

class sim_controller {
public:
    sim_controller(const sim_chip_identity &identity, sim_event_loop &loop, sim_transcript &transcript,
                   sim_faults &faults);

    void attach(sim_controller_port *port) { port_ = port; }
    void add_command_set(std::span<const sim_command_row> rows) { command_sets_.push_back(rows); }
    void add_raw_units(std::span<const sim_raw_unit> units) { raw_units_ = units; }

    // One H4 packet from the host, or one of the chip's raw units.
    void receive(std::span<const uint8_t> h4_packet);
    // The raw unit that begins with this byte, or an empty span.
    std::span<const uint8_t> raw_unit_starting(uint8_t first) const;

    // Lines and power: a chip without power or held in reset is silent.
    void set_power(bool on);
    void set_reset(bool held);
    void set_wake(bool asserted) { wake_ = asserted; }
    bool silent() const { return !powered_ || in_reset_ || restarting_; }
    bool restarting() const { return restarting_; }
    bool powered() const { return powered_; }
    bool in_reset() const { return in_reset_; }
    bool wake() const { return wake_; }
    uint32_t boots() const { return boots_; }

    // Tells the host the chip takes commands (Command Complete, opcode 0).
    void announce_ready();

    // For the command rows.
    const sim_chip_identity &identity() const { return identity_; }
    sim_chip_state &state() { return state_; }
    sim_chip_store &store() { return store_; }
    void command_complete(uint16_t opcode, std::span<const uint8_t> return_params);
    void command_complete_status(uint16_t opcode, uint8_t status);
    void command_status(uint16_t opcode, uint8_t status);
    void send_event(uint8_t code, std::span<const uint8_t> params);
    void send_raw(std::span<const uint8_t> bytes); // bytes outside any packet
    void set_speed(uint32_t baud, const char *why = "command");
    void power_cycle_state(); // back to the state after power-on
    void hci_reset_state();   // what an HCI Reset restores
    // Silent for a while, as a chip that starts new firmware; then done runs.
    void restart(std::chrono::microseconds time, std::function<void()> done);
    // A restart whose time is up ends now, even when the loop has not run
    // its timer yet: input read after that time meets the new firmware.
    void settle();
    void note(std::string_view category, std::string_view text);
    // ACL or SCO data to the host (indicator first), for tests of the tool's raw dumps.
    void send_to_host(std::span<const uint8_t> h4_packet);

    // The maker's chip: what it reports (tests may change it) and what it holds.
    sim_zax_identity &zax_identity() { return zax_identity_; }
    sim_zax_state &zax() { return zax_; }
    // Lines on what the chip holds, for the device summary; empty when nothing to tell.
    std::string family_summary() const;

    // While a held answer is owed (cmd:OPCODE=hold:MS): the chip takes nothing else.
    bool holding() const { return hold_.active; }

private:
    // A held answer and what came behind it.
    struct sim_hold {
        bool active = false;
        uint16_t opcode = 0;
        uint64_t id = 0; // which hold a timer ends
        std::deque<std::vector<uint8_t>> behind; // in arrival order
    };

    void dispatch(uint16_t opcode, std::span<const uint8_t> params);
    void hold_back(std::span<const uint8_t> h4_packet);
    void end_hold(uint64_t id, uint32_t epoch, std::span<const uint8_t> params);
    void drop_hold(const char *why);
    void inject_later(const sim_fault &fault, uint16_t opcode);
    void answer_fault(const sim_fault &fault, uint16_t opcode, std::span<const uint8_t> params);
    std::string describe(std::span<const uint8_t> h4_packet) const;
    const sim_command_row *find(uint16_t opcode) const;
    void clear_ram(); // what power and the reset line take away
    void finish_restart();

    const sim_chip_identity &identity_;
    sim_event_loop &loop_;
    sim_transcript &transcript_;
    sim_faults &faults_;
    sim_controller_port *port_ = nullptr;
    std::vector<std::span<const sim_command_row>> command_sets_;
    std::span<const sim_raw_unit> raw_units_;
    sim_chip_state state_;
    sim_chip_store store_;
    sim_zax_identity zax_identity_;
    sim_zax_state zax_;
    bool powered_ = true;
    bool in_reset_ = false;
    bool wake_ = false;
    bool restarting_ = false;
    sim_clock::time_point restart_due_{};
    uint64_t restart_timer_ = 0;
    uint32_t restart_epoch_ = 0;
    std::function<void()> restart_done_;
    uint32_t boots_ = 1;
    uint32_t epoch_ = 0; // changes when state is lost: late answers of an older epoch are dropped
    sim_hold hold_;
};

// Builds a chip of a family: the standard rows plus the family's own.
void sim_controller_add_family(sim_controller &chip, sim_chip_family family);
