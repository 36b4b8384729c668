#pragma once
// What differs between the three builds, defined once per deliverable next to
// its catalogue; the common code reads it.

struct release_traits {
    int release;                       // 146, 142 or 136
    bool hci_reply_text;               // hci leaves reply text for the message service
    int deepsleep_watchdog_seconds;    // service watchdog of RunBuiltinScript "deepsleep"
    bool run_command_trailing_newline; // RunCommand output ends with a newline
    int sku_length;                    // characters of the SKU record that count
    bool hci_cmd_prints_event_header;  // hci cmd prints 0x0E and the length before the response
    int device_type_lists;             // device-type lists asked for the maker's own chips (2 or 3)
    bool vendor_stats_known;           // "STATS" and "V=g" name a module vendor
    bool transport_override_probes;    // registry services override the device tree's transport kind
    bool mgmt_read_crash_info;         // the management client offers orvexbt_read_crash_info
    bool vendor_labels_dev_prod_stat;  // vendor codes ' dev', 'prod', 'stat' have labels of their own
    // Broadcom command set: the serial-flash option -u and its help layout,
    // the Intel-HEX loader, and the newer chips that -x and -Q know.
    bool bcm_serial_flash_option;
    bool bcm_intel_hex_loader;
    bool bcm_newer_chips;
};

extern const release_traits strelkit_release;
