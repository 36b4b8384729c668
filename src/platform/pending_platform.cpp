// Platform facts of other areas, until they land: each answers as a device
// without the service does (get_transport_kind and os_property_copy are
// in interpreter/pending_service.cpp).
#include "chips/zax/zax_platform.h"
#include "os/device_properties.h"
#include "platform/device_tree.h"

uint32_t get_transport_speed() { return 0; }
const char *get_wifi_module_revision() { return ""; }
bool os_device_is_one_of(std::span<const std::string_view>) { return false; }
int zax_get_platform() { return 255; }
