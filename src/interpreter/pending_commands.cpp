// Rows of the command table whose commands are not built yet.
#include "interpreter/command_table.h"

#include <cstdio>

namespace {

int not_available(char **argv)
{
    std::fprintf(stderr, "%s: not available yet\n", argv[0]);
    return 1;
}

} // namespace

int strelkit_command_zax(int, char **argv, char **) { return not_available(argv); }
