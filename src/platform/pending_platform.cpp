// Platform facts of other areas, until they land: each answers as a device
// without the service does.
#include "chips/zax/zax_platform.h"
#include "os/device_properties.h"
#include "platform/device_tree.h"

int get_transport_kind() { return TRANSPORT_NONE; }
uint32_t get_transport_speed() { return 0; }
const char *get_wifi_module_revision() { return ""; }
std::optional<os_property> os_property_copy(std::string_view) { return std::nullopt; }
bool os_device_is_one_of(std::span<const std::string_view>) { return false; }
int zax_get_platform() { return 255; }
