/*
 * Two exits that skip static destructors, one flushing stdio first.
 */
#include "os/process_exit.h"

#include <cstdio>
#include <unistd.h>

void os_exit_process(int status)
{
    std::fflush(nullptr);
    _exit(status);
}

void os_exit_process_at_once(int status)
{
    _exit(status);
}
