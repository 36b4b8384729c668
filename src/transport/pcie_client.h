#pragma once
// The PCIe transport client.

// Power-cycles the whole Wi-Fi and Bluetooth chip through the PCIe module
// driver: 0, or -1.
int pcie_powercycle();

// Opens the boot or the HCI transport for `device -D`: 0, or -1.
int pcie_open_device();

// The PCIe option lines of `device`, on standard error.
void pcie_device_usage();

// Function-level reset of the PCIe Bluetooth module: 0, or -1.
int pcie_flr();
