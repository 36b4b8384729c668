#include "chips/zax/zax_link.h"

#include "chips/zax/zax.h"
#include "os/log.h"
#include "transport/hci_device.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int zax_await_event(zax_event &event, uint8_t code, zax_skip skip, uint64_t min_length)
{
    for (;;) {
        std::memset(event.bytes, 0, sizeof event.bytes);
        event.length = 0;
        int32_t r = current_device.ops.read_event(current_device.handle, event.bytes, sizeof event.bytes,
                                                  &event.length);
        if (r < 0 || event.length < min_length)
            return -1;
        if (event.bytes[0] == code)
            return 0;
        if (skip == ZAX_SKIP_LOGGED)
            os_log(strelkit_log, OS_LOG_ERROR, "EVNT: Previous command did not complete yet: %02X", event.bytes[0]);
    }
}

bool zax_complete_for(const zax_event &event, uint16_t opcode)
{
    // The status counts only when the event carries it (parameter length 4 or more).
    return event.bytes[0] == HCI_EVENT_COMMAND_COMPLETE && event.bytes[1] >= 4 && event.bytes[2] == 1 &&
           event.u16(3) == opcode && event.bytes[5] == 0;
}

int zax_wait_command_complete(uint16_t opcode)
{
    zax_event event;
    // A Command Complete cut before its status is empty on every transport, as
    // the UART's parameter length already says.
    if (zax_await_event(event, HCI_EVENT_COMMAND_COMPLETE, ZAX_SKIP_LOGGED, 4) != 0 || event.bytes[1] < 4) {
        errno = EIO;
        os_log(strelkit_log, OS_LOG_ERROR, "EVNT: Empty");
        return -1;
    }
    if (zax_complete_for(event, opcode))
        return 0;
    errno = EBADMSG;
    const uint8_t *b = event.bytes;
    os_log(strelkit_log, OS_LOG_ERROR, "EVNT: Invalid opcode Got:[0x%x 0x%x 0x%x 0x%x 0x%x 0x%x], waiting for [0x%x] !",
           b[0], b[1], b[2], b[3], b[4], b[5], opcode);
    return -1;
}

int32_t zax_write_packet(std::span<const uint8_t> packet)
{
    return current_device.ops.write_packet(current_device.handle, packet.data(), packet.size());
}

int32_t zax_send_command(std::span<const uint8_t> command)
{
    return current_device.ops.send_command(current_device.handle, command.data(), command.size());
}

bool zax_require_open()
{
    if (current_device.is_open != 0)
        return true;
    std::fputs("First open the port with device -D command\n", stderr);
    return false;
}

bool zax_uart_open()
{
    // Only the UART binding names itself so, and only its handle is a descriptor.
    return current_device.is_open != 0 && current_device.pcie_open == 0 &&
           std::strncmp(current_device.name, "UART - ", 7) == 0;
}

const char *zax_env_argument(const char *what, const char *text)
{
    const char *name = text + 1;
    const char *value = std::getenv(name);
    std::fprintf(stderr, "Overriding %s from environment variable: %s = %s\n", what, name,
                 value != nullptr ? value : "(unset)");
    return value;
}
