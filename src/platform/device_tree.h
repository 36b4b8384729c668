#pragma once
// Facts from the device tree and the driver registry: transport kind, UART
// speed, local address, calibration blobs, Wi-Fi module revision.
#include <cstdint>
#include <string_view>

enum transport_kind : int {
    TRANSPORT_USB = 0,
    TRANSPORT_UART = 3,
    TRANSPORT_ORVEXBT = 6,
    TRANSPORT_PCIE = 7,
    TRANSPORT_NONE = 8,
};

int get_transport_kind();
int read_transport_encoding(const char *service_name);
uint32_t get_transport_speed();
int read_local_mac_address(const char *service_name, uint8_t address[6]);
int get_local_mac_address(uint8_t address[6]);

// The blob getters hand out a malloc'd copy that the caller frees.
int read_devicetree_blob(const char *property, uint8_t **copy, uint16_t *length);
int get_zax_calibration(uint8_t **copy, uint16_t *length);
int get_tx_calibration(uint8_t **copy, uint16_t *length);
int get_tx_calibration_ext(uint8_t **copy, uint16_t *length);
int get_rx_calibration(uint8_t **copy, uint16_t *length);
int get_quinta_calibration(uint8_t **copy, uint16_t *length);
int get_quinta_calibration_bf(uint8_t **copy, uint16_t *length);
int get_zax_calibration_by_type(uint8_t **copy, uint16_t *length, int type);

// Never null; empty when not found.
const char *get_wifi_module_revision();

// The computations behind the two cached facts, run afresh on each call.
// get_transport_kind and get_wifi_module_revision run them once per process.
int transport_kind_compute();
// Searches until the Wi-Fi service has "ModuleInfo" (0.5 s between tries),
// then fills revision (at most 2 characters, terminated; empty when none).
void wifi_module_revision_search(char revision[3]);
// The revision in a ModuleInfo text: up to two characters after the first
// "s=". False when there is no "s=".
bool wifi_module_revision_parse(std::string_view module_info, char revision[3]);
