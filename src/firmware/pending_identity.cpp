// Temporary: the device identity is not built yet; it answers as a device
// whose identity cannot be found, and says so in the log (tests that need the
// real identity skip on that record). The vendor stub is the service's.
#include "os/log.h"
#include "platform/product_identity.h"

const char *get_product_hash()
{
    os_log(strelkit_log, OS_LOG_INFO, "product identity: not available yet");
    return nullptr;
}
const char *get_sku() { return nullptr; }
const char *get_chip_name() { return nullptr; }
