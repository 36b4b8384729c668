#pragma once
// The one record of the controller connection and the nine operations that
// the open transport binding fills in.
#include <cstdint>

struct hci_transport_ops {
    int32_t (*send_bytes)(uint64_t handle, const uint8_t *data, uint64_t length);
    int32_t (*write_packet)(uint64_t handle, const uint8_t *packet, uint64_t length);
    int32_t (*poll)(uint64_t handle);
    int32_t (*send_command)(uint64_t handle, const uint8_t *command, uint64_t length);
    int32_t (*read_event)(uint64_t handle, uint8_t *buffer, uint64_t capacity, uint64_t *length_out);
    int32_t (*set_speed)(uint64_t handle, uint32_t baud);
    int32_t (*close)(uint64_t handle);
    void (*flush)(uint64_t handle);
    void (*spam)(uint64_t handle);
};

// Which binding filled the record, set by its open: the one place that says
// what kind of transport a handle belongs to (only the UART's is a descriptor).
enum hci_binding : uint8_t {
    HCI_BINDING_NONE,
    HCI_BINDING_UART,
    HCI_BINDING_KERNEL_HCI,
    HCI_BINDING_PCIE,
};

struct hci_device {
    char name[1024];
    uint64_t handle;
    int32_t is_open;
    hci_transport_ops ops;
    uint32_t reserved;
    uint8_t pcie_open;
    hci_binding binding; // kept over a close, as the operations are
};

// Operations that fail (-1) or do nothing: installed until a binding opens,
// so no path can ever call an unset operation.
extern const hci_transport_ops no_transport_ops;

extern hci_device current_device;

// The shell's start: every field zero, the name "<NONE>", no transport.
void hci_device_reset(hci_device &device);

// The binding of the transport that is open now; HCI_BINDING_NONE while none
// is. The PCIe transport is the one whose pcie_open flag is up.
hci_binding hci_open_binding();
