#include "os/process_exit.h"

#include <cstdio>
#include <unistd.h>

void os_exit_process(int status)
{
    std::fflush(nullptr);
    _exit(status);
}
