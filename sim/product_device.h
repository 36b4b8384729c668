#pragma once
// The device of one catalogue row: a base profile of the row's transport with
// the row's product hash, Wi-Fi vendor, chip identity and firmware files.
#include "sim_profile.h"

#include <string>
#include <vector>

struct sim_product_request {
    int product = 0;
    std::string chip;   // empty: the product's only chip
    std::string vendor; // empty: the first row of the chip
    std::string release = "146";
};

// The fields of one products.tsv row that the device needs.
struct sim_product_row {
    int product = 0;
    std::string hash, chip, vendor, transport, kind, file, ptb_file;
};

// Owns every text and table that its profile points into; keep it alive as
// long as the device runs.
struct sim_product_device {
    sim_product_row row;
    std::string name, description, local_name, hash_bytes, vendor_text, chipset, module_info;
    std::vector<sim_value> properties;
    std::vector<std::string_view> device_types;
    std::vector<sim_value> wlan_properties;
    std::vector<sim_service> services;
    std::vector<std::string> firmware_files; // absolute paths to copy into the root's firmware folder
    sim_profile profile;
};

// The rows of a release's products.tsv, in registration order; false with a
// reason when the release is unknown or its list unreadable.
bool sim_product_rows(const std::string &release, std::vector<sim_product_row> &rows, std::string &error);
// "N<TAB>HASH<TAB>CHIP,CHIP..." a line, one line per product, in product order.
bool sim_product_list(const std::string &release, std::string &text, std::string &error);
bool sim_product_build(const sim_product_request &request, sim_product_device &out, std::string &error);
