#pragma once
// The firmware catalogue: the compiled-in rows, the current entry of the
// running device, its image reader, and the name of the firmware last chosen.
#include <cstdint>

struct release_traits;

using start_sequence = int (*)(int index);

struct firmware_entry {
    const char *hash;
    const char *chip;
    const char *vendor;
    const char *file;
    const char *ptb_pattern;
    int32_t size;
    const uint8_t *image;
    const char *sha256;
    start_sequence boot;
    start_sequence init;
    start_sequence deepsleep;
    uint32_t cursor;
};

inline constexpr uint32_t FW_CATALOGUE_CAPACITY = 256;
inline constexpr int32_t FW_CATALOGUE_FULL = 0x1235;

struct fw_catalogue {
    firmware_entry *entries; // allocated zero-filled by the first registration
    uint32_t count;
    int32_t current_index;
    bool label_refusal_said; // the refusal for a missing chip label is logged once
};

// The one process-wide catalogue, constant-initialised so that registrations
// work whatever order the start-up initialisers run in.
extern fw_catalogue fw_catalogue_state;

int32_t fw_catalogue_add(const char *hash, const char *chip, const char *vendor, start_sequence boot,
                         start_sequence init, start_sequence deepsleep, const char *file, const char *ptb_pattern,
                         int32_t size, const uint8_t *image, const char *sha256);
const char *fw_module_vendor_label();
int32_t fw_catalogue_find(const char *hash, const char *chip, const char *vendor_label);
int32_t fw_catalogue_read(uint32_t length, uint8_t *destination);
int32_t fw_catalogue_rewind();
const char *fw_catalogue_default_file();
int32_t fw_catalogue_size();
void fw_current_file_set(const char *text);
const char *fw_current_file_get();

// The label of a vendor code under a release's vendor-label table.
const char *fw_vendor_label(int32_t code, const release_traits &traits);
// The lookup for the running device: fw_catalogue_find, except that on PCIe
// a product whose rows name several chips needs the chip label, and without
// it gives -1 with an error record.
int32_t fw_catalogue_find_for_device(const char *hash, const char *chip, const char *vendor_label);
// The row at an index, or null outside the registered rows.
const firmware_entry *fw_catalogue_entry(int32_t index);
// The current entry's index from the device identity, or -1 (no product hash, no row).
int32_t fw_catalogue_current_index();
