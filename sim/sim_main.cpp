/*
 * Entry point that passes the command line to sim_command_run and returns its result.
 */
#include "sim_command.h"

int main(int argc, char **argv)
{
    return sim_command_run(argc, argv);
}
