// The override firmware of the vendor and internal builds: the first file of
// /etc/strelkit whose name starts with the chip label and that the tool can
// read as a regular file (on PCIe, one the transport can take), kept for the
// process once found.
#include "chips/bcm/bcm.h"
#include "chips/bcm/hcd_records.h"
#include "firmware/hcd_record_stream.h"
#include "os/device_root.h"
#include "os/log.h"
#include "os/regular_file.h"
#include "os/unique_fd.h"
#include "platform/platform_services.h"
#include "transport/hci_device.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr const char *OVERRIDE_DIR = "/etc/strelkit";

// Builds whose release type allows firmware files of their own.
constexpr std::array<std::string_view, 4> override_release_types = {"Vendor", "Internal", "NonUI", "VendorNonUI"};

struct bcm_override_state {
    char path[1024]; // once found, kept for the process
};

constinit bcm_override_state override_state{};

// A regular file can still fail at its first read (a link to /proc/self/mem,
// say): one byte read at its start tells before the download counts on it.
bool first_read_works(int fd)
{
    uint8_t byte = 0;
    ssize_t got;
    do {
        got = ::pread(fd, &byte, 1, 0);
    } while (got < 0 && errno == EINTR);
    return got >= 0;
}

// On PCIe the whole file goes as one image, which the transport bounds: a
// larger candidate could never be loaded.
bool fits_the_transport(int fd, const char *path)
{
    if (hci_open_binding() != HCI_BINDING_PCIE)
        return true;
    const hcd_file_identity file = hcd_file_identity_now(fd);
    return !file.known || hcd_fits_a_pcie_image(file.bytes, path);
}

} // namespace

void bcm_override_reset_state() { override_state = {}; }

const char *bcm_find_override_firmware()
{
    char *path = override_state.path;
    if (path[0] != '\0')
        return path;
    const char *chip = platform_svc.chip_name();
    if (chip == nullptr || chip[0] == '\0')
        return nullptr;
    std::optional<os_property> release = platform_svc.property("ReleaseType");
    if (!release)
        return nullptr;
    std::string type = release->text();
    while (!type.empty() && type.back() == '\0')
        type.pop_back();
    if (std::ranges::find(override_release_types, type) == override_release_types.end())
        return nullptr;

    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(os_root_path(OVERRIDE_DIR).c_str()), ::closedir);
    if (!dir)
        return nullptr;
    const size_t label_length = std::strlen(chip);
    while (const dirent *entry = ::readdir(dir.get())) {
        os_log(strelkit_log, OS_LOG_INFO, "Looking at file %s", entry->d_name);
        if (std::strncmp(entry->d_name, chip, label_length) != 0)
            continue;
        std::snprintf(path, sizeof override_state.path, "%s/%s", OVERRIDE_DIR, entry->d_name);
        os_log(strelkit_log, OS_LOG_DEFAULT, "Looking at firmware file %s", path);
        // A candidate is only a regular file the tool can read; anything else
        // is passed over, and said so. A truly absent one (gone since it was
        // listed) is passed over silently.
        os_unique_fd candidate;
        switch (os_open_regular_file(os_root_path(path), candidate)) {
        case OS_REGULAR_FILE_OPENED:
            if (!first_read_works(candidate.get())) {
                os_log(strelkit_log, OS_LOG_ERROR, "Firmware file %s cannot be read, ignored: %s", path,
                       std::strerror(errno));
                break;
            }
            if (!fits_the_transport(candidate.get(), path))
                break;
            os_log(strelkit_log, OS_LOG_DEFAULT, "Have access to file %s", entry->d_name);
            return path;
        case OS_REGULAR_FILE_NOT_REGULAR:
            os_log(strelkit_log, OS_LOG_ERROR, "Firmware file %s is not a regular file, ignored", path);
            break;
        case OS_REGULAR_FILE_FAILED:
            os_log(strelkit_log, OS_LOG_ERROR, "Firmware file %s cannot be read, ignored: %s", path,
                   std::strerror(errno));
            break;
        case OS_REGULAR_FILE_MISSING: break;
        }
        path[0] = '\0';
    }
    return nullptr;
}
