#pragma once
// The PCIe transport client: the platform's transport library, loaded at run
// time from its fixed path below the device root, behind hci_transport_ops;
// the firmware image transfer; and the two resets of the PCIe Bluetooth
// module through its driver service.
#include <cstddef>
#include <cstdint>

// 1 when a firmware image went to the chip over PCIe in this process since
// the last reset of the module; selects the transport tried first.
extern uint8_t pcie_fw_loaded;

// Loads the library and resolves its six entry points: 1 loaded, 0 failed.
int pcie_load_transport_library();

// Opens the boot or the HCI transport for `device -D`: 0, or -1.
int pcie_open_device();

// Creates a transport (1 BTI, 2 HCI) and fills current_device: 0, or -1.
int pcie_create_transport(uint32_t kind);

// Sends a whole firmware image over the boot transport, then opens the HCI
// transport: 0, or -1.
int pcie_send_image(const uint8_t *image, size_t size);

// Frees the open transport and releases its queue; nothing when none is open.
void pcie_close_transport();

// Function-level reset of the PCIe Bluetooth module: 0, or -1.
int pcie_flr();

// Power-cycles the whole Wi-Fi and Bluetooth chip through the PCIe module
// driver: 0, or -1.
int pcie_powercycle();

// The PCIe option lines of `device`, on standard error.
void pcie_device_usage();

// The PCIe binding of hci_transport_ops.
int32_t pcie_send_bytes(uint64_t handle, const uint8_t *data, uint64_t length);
int32_t pcie_write_packet(uint64_t handle, const uint8_t *packet, uint64_t length);
int32_t pcie_poll(uint64_t handle);
int32_t pcie_send_hci_command(uint64_t handle, const uint8_t *command, uint64_t length);
int32_t pcie_get_hci_event(uint64_t handle, uint8_t *buffer, uint64_t capacity, uint64_t *length_out);
int32_t pcie_set_speed(uint64_t handle, uint32_t baud);
int32_t pcie_close(uint64_t handle);
void pcie_flush(uint64_t handle);
void pcie_spam(uint64_t handle);
// The binding's drop_held: the events that the library still holds go.
void pcie_drop_held(uint64_t handle);

// Tests only: closes what is open, unloads the library and forgets the
// outcome of the load, as in a fresh process.
void pcie_reset_for_tests();
