/*
 * Sets strelkit_release for release 146: every boolean trait is on except
 * run_command_trailing_newline, with a four-second deepsleep watchdog, three-character SKUs and
 * three device-type lists.
 */
#include "catalogue/release_traits.h"

constinit const release_traits strelkit_release = {
    .release = 146,
    .hci_reply_text = true,
    .deepsleep_watchdog_seconds = 4,
    .run_command_trailing_newline = false,
    .sku_length = 3,
    .hci_cmd_prints_event_header = true,
    .device_type_lists = 3,
    .vendor_stats_known = true,
    .transport_override_probes = true,
    .mgmt_read_crash_info = true,
    .vendor_labels_dev_prod_stat = true,
    .bcm_serial_flash_option = true,
    .bcm_intel_hex_loader = true,
    .bcm_newer_chips = true,
};
