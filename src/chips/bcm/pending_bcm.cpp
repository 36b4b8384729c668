// Services that other areas provide, answering as absent services do until
// their own definitions land.
#include "transport/pcie_client.h"

int pcie_send_image(const uint8_t *, size_t) { return -1; }
