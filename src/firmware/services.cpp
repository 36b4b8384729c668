#include "firmware/services.h"

#include "interpreter/interpreter.h"
#include "platform/device_tree.h"
#include "platform/product_identity.h"

#include <cerrno>
#include <ctime>

namespace {

void pause_ms(uint32_t milliseconds)
{
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

constinit firmware_services fw_services{
    .product_hash = get_product_hash,
    .chip_name = get_chip_name,
    .manufacturer = get_manufacturer,
    .sku = get_sku,
    .transport_kind = get_transport_kind,
    .property = os_property_copy,
    .pause_ms = pause_ms,
    .run_command_line = strelkit_run_command_line,
};
