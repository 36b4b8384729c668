// The standard HCI commands every simulated chip answers.
#include "controller.h"

#include <algorithm>

namespace {

// Write Local Name must carry exactly this many bytes, and Read Local Name answers with this many
// after the status byte.
constexpr size_t LOCAL_NAME_LENGTH = 248;

void reset(sim_command_context &c)
{
    c.chip.hci_reset_state();
    c.chip.command_complete_status(c.opcode, SIM_HCI_SUCCESS);
}

void set_event_filter(sim_command_context &c)
{
    // Filter type 0 clears, 1 is inquiry result, 2 is connection setup.
    if (c.params.empty() || c.params[0] > 2) {
        c.chip.command_complete_status(c.opcode, SIM_HCI_INVALID_PARAMETERS);
        return;
    }
    // Type 0 empties the stored filter; types 1 and 2 keep the whole parameter block, type byte
    // included, so each new Set replaces the previous filter instead of adding to it.
    if (c.params[0] == 0)
        c.chip.state().event_filter.clear();
    else
        c.chip.state().event_filter.assign(c.params.begin(), c.params.end());
    c.chip.command_complete_status(c.opcode, SIM_HCI_SUCCESS);
}

void write_local_name(sim_command_context &c)
{
    if (c.params.size() != LOCAL_NAME_LENGTH) {
        c.chip.command_complete_status(c.opcode, SIM_HCI_INVALID_PARAMETERS);
        return;
    }
    // The name ends at the first zero byte; with none, all 248 bytes are kept. Example: "abc"
    // followed by 245 zeros stores "abc".
    const auto end = std::find(c.params.begin(), c.params.end(), 0);
    c.chip.state().local_name.assign(c.params.begin(), end);
    c.chip.command_complete_status(c.opcode, SIM_HCI_SUCCESS);
    c.chip.note("CHIP", "name \"" + c.chip.state().local_name + "\"");
}

void read_local_name(sim_command_context &c)
{
    // The first byte stays 0 as the status; the stored name follows, cut at 248 bytes and padded
    // with zeros up to 248.
    std::vector<uint8_t> answer(1 + LOCAL_NAME_LENGTH, 0);
    const std::string &name = c.chip.state().local_name;
    std::copy_n(name.begin(), std::min(name.size(), LOCAL_NAME_LENGTH), answer.begin() + 1);
    c.chip.command_complete(c.opcode, answer);
}

void write_scan_enable(sim_command_context &c)
{
    // Scan enable takes exactly one byte from 0 to 3; anything else is refused and leaves the
    // stored value unchanged.
    if (c.params.size() != 1 || c.params[0] > 3) {
        c.chip.command_complete_status(c.opcode, SIM_HCI_INVALID_PARAMETERS);
        return;
    }
    c.chip.state().scan_enable = c.params[0];
    c.chip.command_complete_status(c.opcode, SIM_HCI_SUCCESS);
}

void read_scan_enable(sim_command_context &c)
{
    const uint8_t answer[] = {SIM_HCI_SUCCESS, c.chip.state().scan_enable};
    c.chip.command_complete(c.opcode, answer);
}

void read_local_version(sim_command_context &c)
{
    const sim_chip_identity &id = c.chip.identity();
    // Multi-byte fields go out least significant byte first; the HCI revision comes from the
    // chip's current state, the other fields from the profile's fixed identity.
    const uint8_t answer[] = {
        SIM_HCI_SUCCESS,
        id.hci_version,
        static_cast<uint8_t>(c.chip.state().hci_revision),
        static_cast<uint8_t>(c.chip.state().hci_revision >> 8),
        id.lmp_version,
        static_cast<uint8_t>(id.manufacturer),
        static_cast<uint8_t>(id.manufacturer >> 8),
        static_cast<uint8_t>(id.lmp_subversion),
        static_cast<uint8_t>(id.lmp_subversion >> 8),
    };
    c.chip.command_complete(c.opcode, answer);
}

void read_bd_addr(sim_command_context &c)
{
    std::vector<uint8_t> answer{SIM_HCI_SUCCESS};
    // The address is copied in the byte order the state holds it, with no reordering here.
    answer.insert(answer.end(), c.chip.state().bd_addr.begin(), c.chip.state().bd_addr.end());
    c.chip.command_complete(c.opcode, answer);
}

void enable_dut_mode(sim_command_context &c)
{
    c.chip.state().dut_mode = true;
    c.chip.command_complete_status(c.opcode, SIM_HCI_SUCCESS);
}

// Dispatch rows of opcode, display name and handler; sim_standard_commands returns a span over
// this static array, so it stays valid for the whole run.
constexpr sim_command_row rows[] = {
    {HCI_OP_RESET, "Reset", reset},
    {HCI_OP_SET_EVENT_FILTER, "Set Event Filter", set_event_filter},
    {HCI_OP_WRITE_LOCAL_NAME, "Write Local Name", write_local_name},
    {HCI_OP_READ_LOCAL_NAME, "Read Local Name", read_local_name},
    {HCI_OP_READ_SCAN_ENABLE, "Read Scan Enable", read_scan_enable},
    {HCI_OP_WRITE_SCAN_ENABLE, "Write Scan Enable", write_scan_enable},
    {HCI_OP_READ_LOCAL_VERSION, "Read Local Version Information", read_local_version},
    {HCI_OP_READ_BD_ADDR, "Read BD_ADDR", read_bd_addr},
    {HCI_OP_ENABLE_DUT_MODE, "Enable Device Under Test Mode", enable_dut_mode},
};

} // namespace

std::span<const sim_command_row> sim_standard_commands()
{
    return rows;
}
