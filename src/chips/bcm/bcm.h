#pragma once
// The Broadcom command set: HCD firmware records and their download, the
// bcm setters, the regulatory table, calibration and the RSSI sweep.
#include "firmware/hcd_record_stream.h"
#include "transport/hci_exchange.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Delivers the next record into a HCD_RECORD_MAX buffer: its length, 0 at
// the end of the stream, -1 on failure (on PCIe: the whole-image transfer).
using bcm_record_reader = int (*)(uint8_t *record);

int bcm_read_hcd_record_file(uint8_t *record);
int bcm_read_hcd_record_catalogue(uint8_t *record);

// The Command Complete that confirms the exchange (hci_exchange_confirm).
int bcm_wait_command_complete(const hci_exchange &x);
int bcm_download_config(int handle, bcm_record_reader reader);
int bcm_download_hcd_file(int handle, const char *choice);
int bcm_download_hcd_descriptor(int handle, int descriptor, const char *path = nullptr);
// The file of -w by the chip's LMP subversion (hcd_choose_by_subversion).
std::optional<std::string> bcm_select_hcd_by_subversion(const char *choice);
// The controller's LMP subversion, or -1 when it could not be read
// (hci_read_lmp_subversion).
int32_t bcm_read_lmp_subversion();
// The override file as a device path ("/etc/strelkit/..."), or null; and
// forgetting the one found (bcm_reset_state).
const char *bcm_find_override_firmware();
void bcm_override_reset_state();
int bcm_load_intel_hex(const char *path, uint32_t *launch_address);

int bcm_download_default(int handle); // bcm -W
int bcm_print_firmware();             // bcm -v

int bcm_set_bdaddr(int handle, const char *text);
int bcm_parse_bdaddr(const char *text, uint8_t out[6]);
int bcm_set_baud(int handle, const char *text);
int bcm_set_local_name(int handle, const char *text, bool from_environment);
int bcm_set_sleep_mode(int handle, const char *text);
int updateFirmwareInSerialFlash();

int bcm_load_regulatory();
int bcm_load_calibration();
int bcm_rssi_sweep(const char *text);

int strelkit_command_bcm(int argc, char **argv, char **reply);

// Back to the state of a process that has just started (tests).
void bcm_reset_state();
