#pragma once
// The PCIe transport client: the transport library loaded at run time, the
// boot and HCI transports, and the whole-image firmware transfer.
#include <cstddef>
#include <cstdint>

// Power-cycles the whole Wi-Fi and Bluetooth chip through the PCIe module
// driver: 0, or -1.
int pcie_powercycle();

// Sends a whole firmware image on the boot transport, then closes it and
// opens the HCI transport: 0, or -1.
int pcie_send_image(const uint8_t *image, size_t size);

// Opens the boot or the HCI transport for `device -D`: 0, or -1.
int pcie_open_device();

// The PCIe option lines of `device`, on standard error.
void pcie_device_usage();

// Function-level reset of the PCIe Bluetooth module: 0, or -1.
int pcie_flr();
