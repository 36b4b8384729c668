/*
 * Fills the shared platform_svc table with the tool's own identity, device-tree, property,
 * command-line, catalogue, regulatory and pause functions. It keeps a constant copy, so
 * platform_services_default can hand the same set back after tests have put doubles in
 * platform_svc.
 */
#include "platform/platform_services.h"

#include "firmware/catalogue.h"
#include "firmware/regulatory.h"
#include "interpreter/interpreter.h"
#include "os/sleep.h"
#include "platform/device_tree.h"
#include "platform/product_identity.h"

namespace {

constexpr platform_services default_services{
    .product_hash = get_product_hash,
    .chip_name = get_chip_name,
    .manufacturer = get_manufacturer,
    .sku = get_sku,
    .device_name = get_device_name,
    .transport_kind = get_transport_kind,
    .transport_speed = get_transport_speed,
    .local_mac_address = get_local_mac_address,
    .property = os_property_copy,
    .device_is_one_of = os_device_is_one_of,
    .run_command_line = strelkit_run_command_line,
    .catalogue_read = fw_catalogue_read,
    .catalogue_rewind = fw_catalogue_rewind,
    .catalogue_size = fw_catalogue_size,
    .catalogue_default_file = fw_catalogue_default_file,
    .current_file_set = fw_current_file_set,
    .current_file_get = fw_current_file_get,
    .regulatory_get = regulatory_data_get,
    .pause_ms = os_sleep_milliseconds,
};

} // namespace

// constinit demands constant initialisation, so the table is filled before any dynamic initialiser
// in another file can read a slot.
constinit platform_services platform_svc = default_services;

platform_services platform_services_default() { return default_services; }
