// Services of other areas that the message service calls, until they land:
// each fails as an absent service would.
#include "firmware/catalogue.h"
#include "os/device_properties.h"
#include "platform/device_tree.h"
#include "platform/product_identity.h"
#include "transport/pcie_client.h"

int32_t get_manufacturer() { return -1; }
const char *fw_current_file_get() { return ""; }
int get_transport_kind() { return TRANSPORT_NONE; }
int pcie_powercycle() { return -1; }
std::optional<os_property> os_property_copy(std::string_view) { return std::nullopt; }
