#include "interpreter/interpreter.h"

#include <cstdio>

int run_qmx_server()
{
    std::fputs("message service: not available yet\n", stderr);
    return 1;
}
