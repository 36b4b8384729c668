/*
 * Models an HCI controller that takes H4 packets from the host, finds each command's opcode in the
 * registered row lists and answers through the attached port. receive is the entry point. It first
 * settles a restart that is due, then queues packets behind an active hold and swallows matching
 * raw units. It then lets the fault set add bytes beside the chip's answer or replace it before
 * dispatching to a row handler. epoch_ goes up whenever state is lost or reset, so delayed timers
 * can tell their answer belongs to an older chip and drop it. send_event, send_raw and
 * send_to_host send nothing while silent().
 */
#include "controller.h"

#include "fault.h"
#include "h4_codec.h"
#include "transcript.h"

#include "os/little_endian.h"

#include <algorithm>
#include <cstdio>

namespace {

// Packets a hold keeps at most.
constexpr size_t most_held = 1024;

} // namespace

sim_controller::sim_controller(const sim_chip_identity &identity, sim_event_loop &loop, sim_transcript &transcript,
                               sim_faults &faults)
    : identity_(identity), loop_(loop), transcript_(transcript), faults_(faults),
      zax_identity_(identity.zax != nullptr ? *identity.zax : sim_zax_identity{})
{
    // Starts from the power-on state with cleared RAM, as a power cycle would; power_cycle_state
    // moves epoch_ from 0 to 1 here.
    power_cycle_state();
    clear_ram();
}

void sim_controller::clear_ram()
{
    // Clearing first and then setting the speed gives every other field its sim_zax_state default,
    // while the speed always restarts at SIM_ZAX_DEFAULT_SPEED.
    zax_ = {};
    zax_.uart_speed = SIM_ZAX_DEFAULT_SPEED;
}

std::string sim_controller::family_summary() const
{
    // Only the zax family has anything to summarise; other families get an empty string.
    if (identity_.family == SIM_CHIP_ZAX)
        return sim_zax_summary(zax_identity_, zax_);
    return {};
}

void sim_controller::power_cycle_state()
{
    // store_ is left alone here, so persistent keys survive power, the reset line and a BCCMD
    // reset.
    state_ = {};
    state_.default_name = std::string(identity_.local_name);
    state_.local_name = state_.default_name;
    state_.hci_revision = identity_.hci_revision;
    state_.bd_addr = identity_.bd_addr;
    // A pending restart is abandoned: its timer still fires but finds restart_epoch_ stale and
    // returns, and done never runs.
    restarting_ = false;
    restart_done_ = nullptr;
    // Bumping the epoch makes delayed answers and held answers of the old chip drop themselves
    // when their timers fire.
    ++epoch_;
    drop_hold("the chip lost its state");
}

void sim_controller::hci_reset_state()
{
    // Only the HCI settings go back; bd_addr, hci_revision, halted, deep_sleep and the other BCM
    // fields keep their values.
    state_.local_name = state_.default_name;
    state_.scan_enable = 0;
    state_.event_filter.clear();
    state_.dut_mode = false;
    state_.bcm.download_mode = false;
    // Answers still pending from commands before the reset belong to the old epoch and are
    // dropped.
    ++epoch_;
}

void sim_controller::restart(std::chrono::microseconds time, std::function<void()> done)
{
    restarting_ = true;
    // The epoch taken here identifies this restart. Any later power, reset-line or HCI reset
    // change makes the timer below return without finishing.
    restart_epoch_ = ++epoch_;
    restart_due_ = sim_clock::now() + time;
    restart_done_ = std::move(done);
    // Example: restart(200 ms) at t=0 falls due at t=200 ms; if set_power(false) comes at t=100
    // ms, the timer at t=200 ms returns without calling done.
    restart_timer_ = loop_.add_timer(restart_due_, [this] {
        restart_timer_ = 0;
        if (restart_epoch_ != epoch_)
            return; // power or reset came first
        finish_restart();
    });
}

void sim_controller::finish_restart()
{
    // restarting_ is cleared before done runs so that done can already send, for example
    // announce_ready.
    restarting_ = false;
    // The callback is moved out and the member reset first, because done may call restart again
    // and store a new callback.
    auto done = std::move(restart_done_);
    restart_done_ = nullptr;
    if (done)
        done();
}

void sim_controller::settle()
{
    // Example: due at t=200 ms, a packet read at t=201 ms before the loop ran the timer finishes
    // the restart here, so that packet is not dropped as silent.
    if (!restarting_ || restart_epoch_ != epoch_ || sim_clock::now() < restart_due_)
        return;
    if (restart_timer_ != 0)
        loop_.cancel_timer(restart_timer_);
    restart_timer_ = 0;
    finish_restart();
}

void sim_controller::note(std::string_view category, std::string_view text)
{
    transcript_.note(category, text);
}

void sim_controller::send_raw(std::span<const uint8_t> bytes)
{
    if (silent() || port_ == nullptr)
        return;
    port_->port_send_noise(bytes);
}

void sim_controller::set_power(bool on)
{
    // Repeating the current level is a no-op, so it neither clears state nor counts a boot.
    if (on == powered_)
        return;
    powered_ = on;
    power_cycle_state();
    clear_ram();
    // A boot is counted only when the chip comes up with power on and reset released. Example: off
    // then on with reset released moves boots_ from 1 to 2.
    if (on && !in_reset_)
        ++boots_;
}

void sim_controller::set_reset(bool held)
{
    if (held == in_reset_)
        return;
    in_reset_ = held;
    power_cycle_state();
    clear_ram();
    // Releasing reset counts a boot only on a powered chip; asserting it clears state too.
    if (!held && powered_)
        ++boots_;
}

const sim_command_row *sim_controller::find(uint16_t opcode) const
{
    // Sets are searched in the order they were added, so the first row with an opcode wins over
    // any later one.
    for (const auto &rows : command_sets_)
        for (const auto &row : rows)
            if (row.opcode == opcode)
                return &row;
    return nullptr;
}

std::span<const uint8_t> sim_controller::raw_unit_starting(uint8_t first) const
{
    // Empty units are skipped; when two units share a first byte, only the earlier is returned.
    for (const sim_raw_unit &unit : raw_units_)
        if (!unit.bytes.empty() && unit.bytes[0] == first)
            return unit.bytes;
    return {};
}

std::string sim_controller::describe(std::span<const uint8_t> h4_packet) const
{
    // Only an exact, whole match gives a unit's name.
    for (const sim_raw_unit &unit : raw_units_)
        if (std::equal(h4_packet.begin(), h4_packet.end(), unit.bytes.begin(), unit.bytes.end()))
            return std::string(unit.name);
    char text[48];
    // Example: 01 03 0C 00 reads as "command 0x0c03", the opcode taken little-endian after the
    // indicator.
    if (h4_packet.size() >= 3 && h4_packet[0] == 0x01)
        snprintf(text, sizeof text, "command 0x%04x", le_get16(h4_packet, 1));
    else
        snprintf(text, sizeof text, "packet of %zu bytes", h4_packet.size());
    return text;
}

// A chip whose one command credit is still out takes nothing: what comes
// waits, in order, until the held answer has gone.
void sim_controller::hold_back(std::span<const uint8_t> h4_packet)
{
    char text[96];
    // The host has no credit to send with: a bound, not a queue for ever.
    if (hold_.behind.size() >= most_held) {
        snprintf(text, sizeof text, "%s dropped: %zu already held behind 0x%04x", describe(h4_packet).c_str(),
                 hold_.behind.size(), hold_.opcode);
        note("HOLD", text);
        return;
    }
    // snprintf truncates a long description instead of overflowing the buffer.
    snprintf(text, sizeof text, "%s held behind 0x%04x", describe(h4_packet).c_str(), hold_.opcode);
    note("HOLD", text);
    hold_.behind.emplace_back(h4_packet.begin(), h4_packet.end());
}

void sim_controller::end_hold(uint64_t id, uint32_t epoch, std::span<const uint8_t> params)
{
    // A different id means this hold already ended through drop_hold, or a newer hold replaced it.
    if (!hold_.active || hold_.id != id)
        return; // power or the reset line ended it first
    // The hold is still active but epoch_ moved, for example through restart or hci_reset_state.
    // The held answer is stale, and it goes together with everything behind it.
    if (epoch != epoch_) {
        drop_hold("the chip lost its state");
        return;
    }
    // Cleared before replaying, or every packet replayed through receive would be queued again
    // behind this same hold.
    hold_.active = false;
    char text[96];
    snprintf(text, sizeof text, "answer to 0x%04x sent; %zu held taken in order", hold_.opcode, hold_.behind.size());
    note("HOLD", text);
    // The answer from the saved parameters goes out only now, after the hold time.
    dispatch(hold_.opcode, params);
    // A taken command may hold again: the rest then waits behind it.
    while (!hold_.active && !hold_.behind.empty()) {
        // Moved out before the pop, because pop_front destroys the element that receive still
        // needs.
        const std::vector<uint8_t> next = std::move(hold_.behind.front());
        hold_.behind.pop_front();
        receive(next);
    }
}

void sim_controller::drop_hold(const char *why)
{
    // With no hold active this does nothing; the hold's timer later finds active false and
    // returns.
    if (!hold_.active)
        return;
    char text[128];
    snprintf(text, sizeof text, "answer to 0x%04x dropped with %zu held: %s", hold_.opcode, hold_.behind.size(), why);
    note("HOLD", text);
    hold_.active = false;
    hold_.behind.clear();
}

// Bytes beside the command's answer, as they are on the host's line. A chip
// that lost power or went through the reset line meanwhile sends nothing.
void sim_controller::inject_later(const sim_fault &fault, uint16_t opcode)
{
    // Boot count rather than epoch: an HCI reset still lets the bytes out, while power or the
    // reset line going through a cycle drops them.
    const uint32_t boots = boots_;
    // fault.value is the delay in milliseconds; the bytes are copied into the timer so they
    // outlive the fault.
    loop_.add_timer_after(std::chrono::milliseconds(fault.value), [this, bytes = fault.bytes, opcode, boots] {
        char text[96];
        if (boots != boots_ || silent()) {
            snprintf(text, sizeof text, "%zu bytes beside 0x%04x's answer dropped: the chip lost its state",
                     bytes.size(), opcode);
            note("INJECT", text);
            return;
        }
        snprintf(text, sizeof text, "%zu bytes beside 0x%04x's answer", bytes.size(), opcode);
        note("INJECT", text);
        send_raw(bytes);
    });
}

void sim_controller::receive(std::span<const uint8_t> h4_packet)
{
    // Settling first lets a packet that arrives after a restart's due time reach the new firmware
    // instead of being dropped.
    settle();
    // A silent chip never queues: the packet falls through and is dropped below.
    if (hold_.active && !silent()) {
        hold_back(h4_packet);
        return;
    }
    // A raw unit is taken whole before any H4 parsing, and it is taken even while silent, only
    // without a note.
    for (const sim_raw_unit &unit : raw_units_) {
        if (std::equal(h4_packet.begin(), h4_packet.end(), unit.bytes.begin(), unit.bytes.end())) {
            if (!silent())
                transcript_.note("BCM", std::string(unit.name) + " taken");
            return;
        }
    }
    // A command needs the 0x01 indicator plus opcode and length, four bytes; params are everything
    // after them.
    if (silent() || h4_packet.size() < 4 || h4_packet[0] != 0x01)
        return; // the chip drops data packets: nothing is connected
    // halted is set by a BCCMD halt and cleared only by power_cycle_state.
    if (state_.halted) {
        transcript_.note("IGNORED", "command to a halted chip");
        return;
    }
    const uint16_t opcode = le_get16(h4_packet, 1);
    const std::span<const uint8_t> params = h4_packet.subspan(4);

    // Side faults are scheduled whether or not a command fault also replaces the answer.
    for (const sim_fault *side : faults_.take_side(opcode)) {
        transcript_.note("FAULT", side->form);
        inject_later(*side, opcode);
    }
    // At most one command fault is taken per packet; without one, the chip answers normally.
    const sim_fault *fault = faults_.take_command(opcode);
    if (fault == nullptr) {
        dispatch(opcode, params);
        return;
    }
    transcript_.note("FAULT", fault->form);
    answer_fault(*fault, opcode, params);
}

// The answer that a command fault puts in place of the chip's own.
void sim_controller::answer_fault(const sim_fault &fault, uint16_t opcode, std::span<const uint8_t> params)
{
    switch (fault.kind) {
    case SIM_FAULT_STATUS:
        // Command Complete carrying only the status, with fault.value cut to 8 bits.
        command_complete_status(opcode, static_cast<uint8_t>(fault.value));
        break;
    case SIM_FAULT_GARBAGE: {
        static constexpr uint8_t noise[] = {0x00, 0xFF, 0x9C, 0x00, 0x7E, 0xE1, 0x00, 0xA5};
        if (port_ != nullptr)
            port_->port_send_noise(noise);
        break;
    }
    case SIM_FAULT_SHORT: {
        const uint8_t cut[] = {1, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
        // Credit count and opcode, but no status byte.
        send_event(HCI_EVENT_COMMAND_COMPLETE, cut);
        break;
    }
    case SIM_FAULT_SILENT:
        break;
    case SIM_FAULT_DELAY: {
        // The parameters are copied, because the span points into the caller's packet, which is
        // gone when the timer fires.
        std::vector<uint8_t> copy(params.begin(), params.end());
        const uint32_t epoch = epoch_;
        loop_.add_timer_after(std::chrono::milliseconds(fault.value), [this, opcode, copy, epoch] {
            // Dropped if state was lost or the chip is silent at that moment.
            if (epoch == epoch_ && !silent())
                dispatch(opcode, copy);
        });
        break;
    }
    case SIM_FAULT_HOLD: {
        std::vector<uint8_t> copy(params.begin(), params.end());
        const uint32_t epoch = epoch_;
        // A fresh id lets end_hold tell this hold from an earlier one whose timer is still
        // pending. Example: hold:500 queues everything for 500 ms, then answers and replays.
        const uint64_t id = ++hold_.id;
        hold_.active = true;
        hold_.opcode = opcode;
        loop_.add_timer_after(std::chrono::milliseconds(fault.value),
                              [this, id, epoch, copy] { end_hold(id, epoch, copy); });
        break;
    }
    case SIM_FAULT_DROP:
        if (port_ != nullptr)
            port_->port_drop_connection();
        break;
    case SIM_FAULT_REASON: {
        // Success, then fault.value as one extra byte.
        const uint8_t answer[] = {SIM_HCI_SUCCESS, static_cast<uint8_t>(fault.value)};
        command_complete(opcode, answer);
        break;
    }
    case SIM_FAULT_ANSWER_AS:
        // Answers success under the opcode in fault.value; the opcode actually received gets no
        // answer.
        command_complete_status(static_cast<uint16_t>(fault.value), SIM_HCI_SUCCESS);
        break;
    case SIM_FAULT_EVENT_FIRST: {
        static constexpr uint8_t completed_packets[] = {0x01, 0x01, 0x00, 0x01, 0x00}; // handle 1, 1 packet
        // This event goes out before the chip's own answer.
        send_event(HCI_EVENT_NUMBER_OF_COMPLETED_PACKETS, completed_packets);
        dispatch(opcode, params);
        break;
    }
    default:
        break;
    }
}

void sim_controller::dispatch(uint16_t opcode, std::span<const uint8_t> params)
{
    const sim_command_row *row = find(opcode);
    if (row == nullptr) {
        // Unknown opcodes answer Command Complete with status 0x01.
        command_complete_status(opcode, SIM_HCI_UNKNOWN_COMMAND);
        return;
    }
    // The context holds a reference to this controller, so handlers reach state, store and the
    // send functions through it.
    sim_command_context context{*this, opcode, params};
    row->handler(context);
}

void sim_controller::send_event(uint8_t code, std::span<const uint8_t> params)
{
    if (silent() || port_ == nullptr)
        return;
    // An HCI event carries its parameter length in one byte, so parameters past 255 bytes are cut.
    // Example: 300 bytes go out as the first 255.
    const std::vector<uint8_t> packet = sim_h4_event(code, params.first(std::min<size_t>(params.size(), 255)));
    port_->port_send(packet);
}

void sim_controller::send_to_host(std::span<const uint8_t> h4_packet)
{
    if (silent() || port_ == nullptr || h4_packet.empty())
        return;
    port_->port_send(h4_packet);
}

void sim_controller::command_complete(uint16_t opcode, std::span<const uint8_t> return_params)
{
    // One command credit, then the opcode little-endian. Example: 0x0c03 gives 01 03 0c, followed
    // by the return parameters.
    std::vector<uint8_t> params{1, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
    params.insert(params.end(), return_params.begin(), return_params.end());
    send_event(HCI_EVENT_COMMAND_COMPLETE, params);
}

void sim_controller::command_complete_status(uint16_t opcode, uint8_t status)
{
    const uint8_t params[] = {status};
    command_complete(opcode, params);
}

void sim_controller::command_status(uint16_t opcode, uint8_t status)
{
    // Command Status puts the status first, then the credit count and opcode.
    const uint8_t params[] = {status, 1, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
    send_event(HCI_EVENT_COMMAND_STATUS, params);
}

void sim_controller::announce_ready()
{
    // Opcode zero with no return parameters only hands the host a command credit.
    command_complete(HCI_OP_NONE, {});
}

void sim_controller::set_speed(uint32_t baud, const char *why)
{
    if (port_ != nullptr)
        port_->port_set_speed(baud, why);
}

void sim_controller_add_family(sim_controller &chip, sim_chip_family family)
{
    // Standard rows are added first, so find prefers them over a family row with the same opcode.
    chip.add_command_set(sim_standard_commands());
    switch (family) {
    case SIM_CHIP_BCM:
        chip.add_command_set(sim_bcm_commands());
        // add_raw_units replaces any earlier list; only this family sets one.
        chip.add_raw_units(sim_bcm_raw_units());
        break;
    case SIM_CHIP_ZAX: chip.add_command_set(sim_zax_commands()); break;
    case SIM_CHIP_CSR: chip.add_command_set(sim_csr_commands()); break;
    }
}
