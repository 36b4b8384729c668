// Temporary: the device identity is not built yet; it answers as a device
// whose identity cannot be found.
#include "platform/product_identity.h"

const char *get_product_hash() { return nullptr; }
int32_t get_manufacturer() { return -1; }
const char *get_sku() { return nullptr; }
const char *get_chip_name() { return nullptr; }
