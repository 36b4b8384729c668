#pragma once
// The PCIe transport client.

// Power-cycles the whole Wi-Fi and Bluetooth chip through the PCIe module
// driver: 0, or -1.
int pcie_powercycle();
