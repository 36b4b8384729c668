/*
 * Two link helpers: the Command Complete wait passes straight to the exchange's confirm, and the
 * open check gates commands on the current device.
 */
#include "chips/zax/zax_link.h"

#include "chips/zax/zax.h"
#include "os/log.h"
#include "transport/hci_device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int zax_wait_command_complete(const hci_exchange &x) { return hci_exchange_confirm(x); }


bool zax_require_open()
{
    if (current_device.is_open != 0)
        return true;
    std::fputs("First open the port with device -D command\n", stderr);
    return false;
}

