#include "chips/bcm/bcm_link.h"

#include "chips/bcm/bcm.h"
#include "os/fd_io.h"
#include "transport/hci_device.h"

#include <cerrno>

namespace {

// The direct write in the form of the bindings' writes: the whole packet on
// the UART descriptor by the transfer's deadline.
int32_t write_direct(uint64_t handle, const uint8_t *data, uint64_t length)
{
    size_t written = 0;
    if (os_write_all(static_cast<int>(handle), data, static_cast<size_t>(length), hci_transfer_deadline(), &written))
        return 0;
    // Part of the command went before the deadline: the chip may still make it whole.
    if (errno == ETIMEDOUT && written > 0) {
        const int saved = errno;
        hci_transfer_report_add({.may_have_reached = true});
        errno = saved;
    }
    return -1;
}

} // namespace

bool bcm_direct_route() { return hci_open_binding() == HCI_BINDING_UART; }

int32_t bcm_send_packet(hci_exchange &x, std::span<const uint8_t> packet, bool direct, hci_answer_form form)
{
    if (!direct)
        return hci_exchange_send_packet(x, packet, nullptr, form);
    const int32_t result = hci_exchange_send_packet(x, packet, write_direct, form);
    return result == 0 ? 0 : -1;
}

long bcm_read_direct(int handle, uint8_t *data, size_t length, hci_deadline deadline)
{
    if (hci_open_binding() != HCI_BINDING_UART)
        return 0;
    // The chip's bytes are waited for as long as the deadline allows.
    return os_read_all(handle, data, length, deadline);
}

int bcm_wait_command_complete(const hci_exchange &x) { return hci_exchange_confirm(x); }
