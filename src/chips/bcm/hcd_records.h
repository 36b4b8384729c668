#pragma once
// The byte sources behind the two Broadcom record readers.

// The descriptor that bcm_read_hcd_record_file reads, and the path that its
// read errors name (null: none); a new download also drops the byte that a
// short record left over.
void hcd_file_source_start(int descriptor, const char *path = nullptr);
// The PCIe transport takes no image larger than ORVEX_CT_MAX_IMAGE: true when
// a file of `bytes` fits; else false, with an error record naming `path`.
bool hcd_fits_a_pcie_image(long long bytes, const char *path);
// A catalogue download starts at the first byte of the row's image.
void hcd_catalogue_source_start();

// No descriptor, nothing held back.
void hcd_reset_state();
