#pragma once
// The one record of the controller connection and the nine operations that
// the open transport binding fills in, and what a binding reports of the
// transfer in progress beside its operations' results.
#include "os/deadline.h"
#include "transport/hci_cut_packet.h"

#include <cstddef>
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

// What every binding owes the exchange (hci_exchange.h), which starts each
// transfer (one send_bytes, write_packet, send_command or read_event call)
// and reads the report when the call returns:
// - keep every read, write, connect and driver reply of the call to
//   hci_transfer_deadline(): none means no end (the message service's
//   watchdog ends a request then);
// - a write that failed but may still have reached the chip whole (it timed
//   out after handing the command on, or the transport called it short, or it
//   stopped part-way): report may_have_reached, so that its answer is owed;
// - a read that the deadline cut in the middle of a packet, or an event
//   record shorter than its own length byte says: fail the read and report
//   the packet as far as it came, so that the exchange can tell whether it
//   was the command's own answer (no field of it is read past what came);
// - a record that follows from the failure (the device closed after it):
//   report it as `afterwards`, logged once the exchange has said what failed.
// A binding with a byte stream also fills bring_in_step of the record; every
// binding fills drop_held.

struct hci_transfer_report {
    bool may_have_reached = false;
    bool cut = false;
    hci_cut_packet packet{};          // when cut
    const char *afterwards = nullptr; // a static text
};

// The deadline of the transfer in progress; none outside one.
os_deadline hci_transfer_deadline();
// The one way a binding reports: what it says is added to the transfer's report.
void hci_transfer_report_add(const hci_transfer_report &report);

// Which binding filled the record, set by its open: the one place that says
// what kind of transport a handle belongs to (only the UART's is a descriptor).
enum hci_binding : uint8_t {
    HCI_BINDING_NONE,
    HCI_BINDING_UART,
    HCI_BINDING_KERNEL_HCI,
    HCI_BINDING_PCIE,
};

// A write in the form of the bindings' write operations.
using hci_write_operation = int32_t (*)(uint64_t handle, const uint8_t *data, uint64_t length);

struct hci_device {
    char name[1024];
    uint64_t handle;
    int32_t is_open;
    hci_transport_ops ops;
    uint32_t reserved;
    uint8_t pcie_open;
    hci_binding binding; // kept over a close, as the operations are
    // A binding with a byte stream: drops what is left of a packet that a
    // deadline cut, so that the next command's answer is read from its
    // start. Does nothing while the stream is in step; never unset.
    void (*bring_in_step)(uint64_t handle);
    // Drops what the host side holds of the chip's traffic that it has not
    // read yet (a stream's input, a driver's or library's queued events),
    // once the chip has lost its state: none of it answers a later command.
    void (*drop_held)(uint64_t handle);
    // A binding whose handle is a descriptor: the plain write of a whole
    // packet straight to it, as the chip families' direct packets go (no
    // drain after it); null on the others.
    hci_write_operation write_direct;
};

// Operations that fail (-1) or do nothing: installed until a binding opens,
// so no path can ever call an unset operation.
extern const hci_transport_ops no_transport_ops;
// bring_in_step of a binding without a stream; drop_held of one that holds nothing.
void hci_stream_in_step(uint64_t handle);
void hci_nothing_held(uint64_t handle);

extern hci_device current_device;

// The shell's start: every field zero, the name "<NONE>", no transport.
void hci_device_reset(hci_device &device);

// The binding of the transport that is open now; HCI_BINDING_NONE while none
// is. The PCIe transport is the one whose pcie_open flag is up.
hci_binding hci_open_binding();
