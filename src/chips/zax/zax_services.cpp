#include "chips/zax/zax_services.h"

#include "firmware/catalogue.h"
#include "firmware/regulatory.h"
#include "firmware/sequence_runner.h"
#include "interpreter/command_table.h"
#include "interpreter/interpreter.h"
#include "os/sleep.h"
#include "platform/device_tree.h"
#include "platform/product_identity.h"
#include "transport/hci_exchange.h"

#include <sys/random.h>

namespace {

ssize_t random_bytes(void *buffer, size_t length) { return getrandom(buffer, length, 0); }

constexpr zax_services default_services{
    .chip_name = get_chip_name,
    .product_hash = get_product_hash,
    .device_name = get_device_name,
    .transport_kind = get_transport_kind,
    .transport_speed = get_transport_speed,
    .local_mac_address = get_local_mac_address,
    .zax_calibration = get_zax_calibration,
    .zax_calibration_by_type = get_zax_calibration_by_type,
    .send_command_wait = hci_send_command_wait,
    .read_local_version = hci_read_local_version,
    .command_hci = strelkit_command_hci,
    .run_command_line = strelkit_run_command_line,
    .run_builtin_script = run_builtin_script,
    .catalogue_read = fw_catalogue_read,
    .catalogue_rewind = fw_catalogue_rewind,
    .catalogue_default_file = fw_catalogue_default_file,
    .current_file_set = fw_current_file_set,
    .regulatory_get = regulatory_data_get,
    .random_bytes = random_bytes,
    .pause_ms = os_sleep_milliseconds,
};

} // namespace

constinit zax_services zax_svc = default_services;

zax_services zax_services_default() { return default_services; }
