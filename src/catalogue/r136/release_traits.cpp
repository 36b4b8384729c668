/*
 * Sets the release-136 values of strelkit_release, which the common code reads: this build has
 * none of the Broadcom serial-flash option, Intel-HEX loader or newer chips, and asks two
 * device-type lists.
 */
#include "catalogue/release_traits.h"

constinit const release_traits strelkit_release = {
    .release = 136,
    .hci_reply_text = false,
    .deepsleep_watchdog_seconds = 1,
    .run_command_trailing_newline = true,
    .sku_length = 2,
    .hci_cmd_prints_event_header = false,
    .device_type_lists = 2,
    .vendor_stats_known = false,
    .transport_override_probes = false,
    .mgmt_read_crash_info = false,
    .vendor_labels_dev_prod_stat = false,
    .bcm_serial_flash_option = false,
    .bcm_intel_hex_loader = false,
    .bcm_newer_chips = false,
};
