// Transports of other areas that `device` and the lines call, until they
// land: each fails as an absent service does.
#include "transport/orvexbt_io.h"
#include "transport/pcie_client.h"

int orvexbt_io_open() { return 5; }
int pcie_open_device() { return -1; }
void pcie_device_usage() {}
int pcie_flr() { return -1; }
