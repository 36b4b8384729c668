// Temporary: the device-property service is not built yet; it gives no answer.
#include "os/device_properties.h"

std::optional<os_property> os_property_copy(std::string_view) { return std::nullopt; }
