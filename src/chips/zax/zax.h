#pragma once
// The command set of the maker's own chips: setters, the platform and status
// queries, boot and init images, calibration data and power tables.
#include "chips/zax/zax_input_file.h"
#include "chips/zax/zax_platform.h"
#include "firmware/hcd_record_stream.h"
#include "transport/hci_exchange.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Setters: each sends its packet on current_device and waits for its
// Command Complete; 0, or -1.
int zax_set_bdaddr(const char *text);
int zax_parse_bdaddr(const char *text, uint8_t out[6]);
int zax_set_local_name(const char *text);
int zax_set_baud(const char *text);
int zax_set_sleep_mode(const char *text);
int zax_sleep_mode_none();

// 0 when the exchange's answer is its Command Complete with status 0; else -1
// with errno EIO (no answer) or EBADMSG (another answer): hci_exchange_confirm.
int zax_wait_command_complete(const hci_exchange &x);

enum zax_platform_value {
    ZAX_PLATFORM_FPGA = 0,
    ZAX_PLATFORM_BGA = 1,
    ZAX_PLATFORM_KELP = 2,
    ZAX_PLATFORM_FAILED = 255,
};

// The platform names of the log lines; "UNKNOWN" past the table.
const char *zax_platform_name(int platform);

struct zax_sw_version_record {
    uint8_t major;
    uint8_t minor;
};
// As the last good status query reported it; 8.32 at start.
extern zax_sw_version_record zax_sw_version;

uint32_t zax_read_mac_bin_id();
int zax_print_system_status();
int zax_boot();
int zax_init();

// Record readers fill a HCD_RECORD_MAX buffer with one H4 record: its
// length, 0 at the end, -1 on failure.
using zax_record_reader = int (*)(uint8_t *record);
int zax_read_hcd_record_catalogue(uint8_t *record);
int zax_read_hcd_record_file(uint8_t *record);
int zax_download_config(zax_record_reader reader);
// zax_download_config over the row's image, from its first byte.
int zax_download_catalogue();
int zax_download_hcd_file(const char *path);
int zax_stat_file(const char *path);

// The controller's LMP subversion, 0 when it could not be read
// (hci_read_lmp_subversion); the file of -w by it (hcd_choose_by_subversion).
uint16_t zax_read_lmp_subversion();
std::optional<std::string> zax_select_hcd_by_subversion(const char *choice);

// Calibration (MSF) data and power tables.
inline constexpr uint16_t ZAX_MSF_CHUNK = 240;
void zax_download_msf(const char *path);
void zax_download_msf_vs2(const char *path, int type);
int read_msf_file(const char *path, uint8_t **data, uint16_t *size);
inline constexpr size_t ZAX_POWER_TABLE_CAPACITY = 379;
int zax_download_power_tables();

// The debug dumps of -c and -s: 0, or 1.
int zax_dump_acl();
int zax_dump_sco();
