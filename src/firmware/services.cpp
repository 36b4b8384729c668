/*
 * Binds each entry of the firmware services table to the tool's own function, by constant
 * initialisation, so the table is filled before any code runs.
 */
#include "firmware/services.h"

#include "interpreter/interpreter.h"
#include "os/sleep.h"
#include "platform/device_tree.h"
#include "platform/product_identity.h"

constinit firmware_services fw_services{
    .product_hash = get_product_hash,
    .chip_name = get_chip_name,
    .manufacturer = get_manufacturer,
    .sku = get_sku,
    .transport_kind = get_transport_kind,
    .property = os_property_copy,
    .pause_ms = os_sleep_milliseconds,
    .run_command_line = strelkit_run_command_line,
};
