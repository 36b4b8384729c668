#pragma once
// The catalogue data of the three releases as the generator reads it, and the
// bytes it makes for the stand-in images, files and blobs.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace catgen {

using bytes = std::vector<uint8_t>;

struct data_row {
    int line = 0; // line in the data file, for messages
    int product = 0;
    std::string chip, vendor, version, board, file;
    bool ptb_present = false;
    std::string ptb_pattern;
    int64_t size = 0;
    bool embedded = false;
    std::string boot, init, deepsleep;
    std::string blob; // regulatory blob id registered after the row, or empty
    std::string content;
    // Filled by the generator.
    bytes image; // embedded image, or the file's contents for a file row
    std::string sha256;
};

struct data_blob {
    int line = 0;
    std::string id, kind, content;
    int64_t length = 0;
    bytes data;
};

struct release_data {
    int release = 0;          // 146, 142 or 136
    std::string dir;          // folder holding rows.tsv and blobs.tsv
    std::vector<data_row> rows;
    std::map<std::string, data_blob> blobs;
};

struct catalogue_data {
    std::map<int, std::string> hashes; // product number -> product hash
    std::vector<release_data> releases;
    release_data *find(int release);
    const release_data *find(int release) const;
};

// Messages of a failed check; the build fails when any exists.
struct check_log {
    std::vector<std::string> errors;
    void fail(const std::string &where, const std::string &what);
};

bool load_data(const std::string &source, catalogue_data &data, check_log &log);
void make_bytes(catalogue_data &data, check_log &log);
void check_data(catalogue_data &data, check_log &log);
bool emit_release(const catalogue_data &data, const release_data &release, const std::string &out,
                  std::string &error);

// Shared helpers.
std::string sha256_hex(const bytes &data);
std::string hcd_stream_error(const bytes &image);   // "" when well formed
std::string zax_records_error(const bytes &image);  // "" when three H4 records
std::string zax_power_table_error(const bytes &blob);
std::string vendor_word(const std::string &label);
std::string transport_of(const std::string &chip);
std::string ptb_file_name(const data_row &row);
int64_t ptb_file_size(const data_row &row);
bool uses_ptb_file(const data_row &row);

} // namespace catgen
