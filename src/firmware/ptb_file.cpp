// PTB files: the regulatory power table of the current catalogue entry and
// the device's SKU, found by name in the firmware folder.
#include "firmware/catalogue.h"
#include "firmware/regulatory.h"
#include "firmware/wildcard.h"
#include "os/device_root.h"
#include "os/fd_io.h"
#include "os/log.h"
#include "os/unique_fd.h"
#include "platform/platform_services.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace {

constexpr const char FIRMWARE_FOLDER[] = "/usr/share/firmware/bluetooth/";
// Used when the device reports no SKU, and as the fallback when a SKU-specific table is missing.
constexpr const char DEFAULT_SKU[] = "R";

// Holds the folder after reset_path, and folder plus the matched name after a successful find.
// load_file opens whatever it holds.
constinit char ptb_file_path[1024] = "";

// Closes the directory when the scope ends, on every return path. Copying is deleted so the handle
// is closed only once.
struct directory {
    DIR *handle;
    explicit directory(const char *path) : handle(opendir(path)) {}
    directory(const directory &) = delete;
    directory &operator=(const directory &) = delete;
    ~directory()
    {
        if (handle != nullptr)
            closedir(handle);
    }
};

void reset_path()
{
    std::snprintf(ptb_file_path, sizeof ptb_file_path, "%s", os_root_path(FIRMWARE_FOLDER).c_str());
}

const char *shown(const char *text) { return text != nullptr ? text : "(null)"; }

// Opens the path that the last successful find left behind. The file must be a regular file of
// exactly expected_size bytes.
int32_t load_file(int32_t expected_size, uint8_t *destination)
{
    os_unique_fd file(open(ptb_file_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        os_log(strelkit_log, OS_LOG_ERROR, "Unable to open regulatory file");
        return REGULATORY_ERROR;
    }
    struct stat status {};
    if (fstat(file.get(), &status) != 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "Unable to get regulatory file stats");
        return REGULATORY_ERROR;
    }
    if (!S_ISREG(status.st_mode)) { // replaced since it was listed
        os_log(strelkit_log, OS_LOG_ERROR, "Unable to open regulatory file");
        return REGULATORY_ERROR;
    }
    if (expected_size < 0 || status.st_size != static_cast<off_t>(expected_size)) {
        os_log(strelkit_log, OS_LOG_ERROR, "Regulatory file size not valid");
        return REGULATORY_ERROR;
    }
    const auto wanted = static_cast<size_t>(expected_size);
    // Reads the full size in one request. A short read is treated as a failure, not retried.
    const ssize_t got = os_read_all(file.get(), destination, wanted);
    if (got != static_cast<ssize_t>(wanted)) {
        os_log(strelkit_log, OS_LOG_ERROR, "Regulatory file read size error: expected: %d, returned: %d",
               expected_size, static_cast<int>(got));
        return REGULATORY_ERROR;
    }
    os_log_hex(strelkit_log, OS_LOG_DEBUG, "Raw regulatory data loaded", {destination, wanted});
    return 0;
}

} // namespace

const char *regulatory_ptb_file_path() { return ptb_file_path; }

// Treats ptb_file_path as the folder, so reset_path must run before the first search. For example,
// pattern "X_" with SKU "Q" gives "X_K_Q_*.ptb".
int32_t regulatory_find_ptb_file(int32_t row_index, const char *sku)
{
    const firmware_entry *row = fw_catalogue_entry(row_index);
    const char *row_pattern = (row != nullptr && row->ptb_pattern != nullptr) ? row->ptb_pattern : "";
    const std::string pattern = std::string(row_pattern) + "K_" + (sku != nullptr ? sku : DEFAULT_SKU) + "_*.ptb";

    // On success the name is appended at this offset. A failed search leaves the buffer holding
    // the folder.
    const size_t folder_length = strnlen(ptb_file_path, sizeof ptb_file_path);
    directory folder(ptb_file_path);
    if (folder.handle != nullptr) {
        // The first match that readdir returns is taken. readdir's order is not sorted.
        while (const dirent *entry = readdir(folder.handle)) {
            const std::string_view name = entry->d_name;
            if (!fw_wildcard_match(pattern, name))
                continue;
            struct stat status {};
            // Flags 0 make fstatat follow symbolic links, so a link to a regular file is accepted.
            if (fstatat(dirfd(folder.handle), entry->d_name, &status, 0) != 0 || !S_ISREG(status.st_mode))
                continue; // only a regular file can be a table
            if (folder_length + name.size() >= sizeof ptb_file_path)
                continue; // a cut name would name another file
            std::memcpy(ptb_file_path + folder_length, name.data(), name.size());
            ptb_file_path[folder_length + name.size()] = '\0';
            os_log(strelkit_log, OS_LOG_INFO, "PTB file matching %s is %s", pattern.c_str(), entry->d_name);
            return 0;
        }
    }
    os_log(strelkit_log, OS_LOG_INFO, "No PTB file matching %s in %s", pattern.c_str(), ptb_file_path);
    return -1;
}

int32_t regulatory_load_ptb_file(int32_t expected_size, uint8_t *destination)
{
    const char *sku = platform_svc.sku();
    const int32_t index = fw_catalogue_current_index();
    const firmware_entry *row = fw_catalogue_entry(index);
    if (row == nullptr) {
        os_log(strelkit_log, OS_LOG_ERROR, "Firmware not found");
        return REGULATORY_ERROR;
    }
    // Unlike regulatory_find_ptb_file, which would search with "" in place of a null pattern,
    // loading needs the row to name a pattern.
    if (row->ptb_pattern == nullptr) {
        os_log(strelkit_log, OS_LOG_ERROR,
               "Critical: No ptb File wild card found. Unable to determine regulatory file path");
        return REGULATORY_ERROR;
    }
    // A previous success appended a file name. Without this reset, the next search would treat
    // that file as its folder.
    reset_path();
    os_log(strelkit_log, OS_LOG_DEBUG, "Trying to find PTB file for %s\n", shown(sku));

    if (regulatory_find_ptb_file(index, sku) == 0) {
        os_log(strelkit_log, OS_LOG_INFO, "Loaded SKU=%s PTB file: %s", shown(sku), ptb_file_path);
    } else if (sku != nullptr) {
        os_log(strelkit_log, OS_LOG_INFO,
               "SKU=%s specific PTB file not found. Attempting to load default (non-SKU) PTB file", sku);
        if (regulatory_find_ptb_file(index, DEFAULT_SKU) != 0) {
            os_log(strelkit_log, OS_LOG_ERROR, "Critical: Unable to find default (non-SKU) PTB file at %s",
                   ptb_file_path);
            return REGULATORY_ERROR;
        }
        os_log(strelkit_log, OS_LOG_INFO, "Loaded default non-SKU PTB file: %s", ptb_file_path);
    } else {
        os_log(strelkit_log, OS_LOG_ERROR, "Critical: Unable to find default (SKU=NULL) PTB file at %s",
               ptb_file_path);
        if (regulatory_find_ptb_file(index, DEFAULT_SKU) != 0)
            return REGULATORY_ERROR;
        os_log(strelkit_log, OS_LOG_ERROR, "Loaded default non-SKU PTB file: %s (memory corruption on SKU?)",
               ptb_file_path);
    }
    // Loads whichever file the successful search left in ptb_file_path.
    return load_file(expected_size, destination);
}
