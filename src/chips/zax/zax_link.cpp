#include "chips/zax/zax_link.h"

#include "chips/zax/zax.h"
#include "os/log.h"
#include "transport/hci_device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int zax_wait_command_complete(const hci_exchange &x) { return hci_exchange_confirm(x); }

int32_t zax_write_packet(hci_exchange &x, std::span<const uint8_t> packet, hci_answer_form form)
{
    return hci_exchange_send_packet(x, packet, nullptr, form);
}

bool zax_require_open()
{
    if (current_device.is_open != 0)
        return true;
    std::fputs("First open the port with device -D command\n", stderr);
    return false;
}

bool zax_uart_open() { return hci_open_binding() == HCI_BINDING_UART; }
