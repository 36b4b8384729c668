#pragma once
// The chip's identity by the standard queries: its version, its local name,
// and the names that the version report prints.
#include <cstdint>

// 0, 3 when no transport is open, -1 when the exchange failed or the chip
// gave no complete status-0 answer (nothing is printed or stored then).
int hci_read_local_name(char *name_out, uint8_t *length_out, int print);
int hci_read_local_version(uint16_t *manufacturer, uint8_t *hci_version, uint16_t *hci_revision,
                           uint8_t *lmp_version, uint16_t *lmp_subversion, int print);

// What Read Local Version answers.
struct hci_local_version {
    uint8_t hci_version;
    uint16_t hci_revision;
    uint8_t lmp_version;
    uint16_t manufacturer;
    uint16_t lmp_subversion;
};

// Asks the chip its version (hci_query): true with the version when a whole,
// accepted answer came; false, and nothing filled in, otherwise.
bool hci_query_local_version(hci_local_version &version);
// The LMP subversion by hci_query_local_version, with an "LMP Subversion"
// record; -1 when it could not be read.
int32_t hci_read_lmp_subversion();

// The names that the version report prints.
const char *hci_version_name(uint8_t version);
const char *hci_manufacturer_name(uint16_t code);
