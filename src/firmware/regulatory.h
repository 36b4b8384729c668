#pragma once
// Regulatory power tables: blobs registered per product hash before the
// entry point, and PTB files picked by SKU from the firmware folder.
#include <cstddef>
#include <cstdint>

// What one generated regulatory initialiser hands over.
struct regulatory_entry {
    const char *hash;
    const uint8_t *blob;
    int32_t length;
};

inline constexpr int32_t REGULATORY_ERROR = 22;

// Keeps a copy of the blob under the product hash; the first registration of a
// hash wins. Always 0 (the initialisers ignore it).
int32_t regulatory_data_add(const char *hash, const uint8_t *blob, int32_t length);

// Copies the blob stored for the hash (may be null) into the destination of
// the given capacity: 0, or 22 when there is none or it does not fit.
int32_t regulatory_data_get(const char *hash, uint8_t *destination, size_t capacity);

// Loads the PTB file of the current catalogue entry and the SKU (else the
// default file): 0 with exactly expected_size bytes in the destination, else 22.
int32_t regulatory_load_ptb_file(int32_t expected_size, uint8_t *destination);

// Appends the first firmware-folder name matching the row's pattern and the
// SKU ("R" when absent) to the PTB path: 0, or -1 when no name matches.
int32_t regulatory_find_ptb_file(int32_t row_index, const char *sku);

// The path of the last PTB load (the firmware folder, then the file's name).
const char *regulatory_ptb_file_path();
