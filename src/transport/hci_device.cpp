/*
 * Installs do-nothing operations and the global device record that starts with them, so a call
 * through current_device.ops works before any binding opens. The writes, speed change and close
 * return -1, poll returns 0, and read_event returns -1 with a length of 0. hci_device_reset puts a
 * record back into that state, and hci_open_binding reads which transport it belongs to.
 */
#include "transport/hci_device.h"


#include <cstring>

namespace {

int32_t none_send(uint64_t, const uint8_t *, uint64_t) { return -1; }
int32_t none_poll(uint64_t) { return 0; }
int32_t none_read_event(uint64_t, uint8_t *, uint64_t, uint64_t *length_out)
{
    if (length_out != nullptr)
        *length_out = 0;
    return -1;
}
int32_t none_set_speed(uint64_t, uint32_t) { return -1; }
int32_t none_close(uint64_t) { return -1; }
void none_nothing(uint64_t) {}

} // namespace

extern constexpr hci_transport_ops no_transport_ops = {
    none_send, none_send, none_poll, none_send, none_read_event,
    none_set_speed, none_close, none_nothing, none_nothing,
};

void hci_stream_in_step(uint64_t) {}
void hci_nothing_held(uint64_t) {}

constinit hci_device current_device = {{}, 0, 0, no_transport_ops, 0, 0, HCI_BINDING_NONE, hci_stream_in_step,
                                       hci_nothing_held, nullptr};

void hci_device_reset(hci_device &device)
{
    // The memset also zeroes the function pointers, so ops, bring_in_step and drop_held must be
    // set again after it. write_direct stays null, and binding becomes HCI_BINDING_NONE.
    std::memset(&device, 0, sizeof device);
    device.ops = no_transport_ops;
    device.bring_in_step = hci_stream_in_step;
    device.drop_held = hci_nothing_held;
    std::strcpy(device.name, "<NONE>");
}

hci_binding hci_open_binding()
{
    if (current_device.is_open == 0)
        return HCI_BINDING_NONE;
    // pcie_open is checked before the stored binding, so a record with the flag up counts as PCIe
    // whatever its binding field says.
    if (current_device.pcie_open != 0)
        return HCI_BINDING_PCIE;
    return current_device.binding;
}
