// Services of other areas that the message service calls, until they land:
// each fails as an absent service would.
#include "firmware/catalogue.h"
#include "os/device_properties.h"
#include "platform/device_tree.h"
#include "platform/product_identity.h"
#include "transport/pcie_client.h"

int32_t get_manufacturer() { return -1; }
