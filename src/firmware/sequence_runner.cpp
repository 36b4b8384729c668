#include "firmware/sequence_runner.h"

#include <cstdio>

int run_builtin_script(int)
{
    std::fputs("built-in sequences: not available yet\n", stderr);
    return 1;
}
