// The CSR BlueCore commands (BCCMD over 0xFC00) of the simulated chip: one row per command.
#include "controller.h"

std::span<const sim_command_row> sim_csr_commands()
{
    // No rows yet: until they land, these opcodes answer as unknown commands.
    return {};
}
