// The commands of the maker's own chips of the simulated chip: one row per command.
#include "controller.h"

std::span<const sim_command_row> sim_zax_commands()
{
    // No rows yet: until they land, these opcodes answer as unknown commands.
    return {};
}
