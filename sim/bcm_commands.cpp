// The Broadcom vendor commands (0xFCxx) of the simulated chip: one row per command.
#include "controller.h"

std::span<const sim_command_row> sim_bcm_commands()
{
    // No rows yet: until they land, these opcodes answer as unknown commands.
    return {};
}
