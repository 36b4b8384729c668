// The Broadcom firmware download: download mode, then every record
// confirmed by its Command Complete before the next is read.
#include "catalogue/release_traits.h"
#include "chips/bcm/bcm.h"
#include "chips/bcm/bcm_link.h"
#include "chips/bcm/bcm_services.h"
#include "chips/bcm/hcd_records.h"
#include "firmware/hcd_file_choice.h"
#include "os/device_root.h"
#include "os/log.h"
#include "os/regular_file.h"
#include "os/unique_fd.h"
#include "transport/bd_address.h"
#include "transport/h4.h"
#include "transport/hci_device.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <unistd.h>

namespace {

constexpr uint32_t SEGMENT_LOG_EVERY = 50;
constexpr const char *OVERRIDE_DIR = "/etc/strelkit";

// Chips that announce their launch with two ASCII digits after download mode.
constexpr std::array<std::string_view, 4> announcing_chips = {"BCM4325", "BCM4329B1", "BCM4329C0", "BCM20710"};

// Builds whose release type allows firmware files of their own.
constexpr std::array<std::string_view, 4> override_release_types = {"Vendor", "Internal", "NonUI", "VendorNonUI"};

struct bcm_download_state {
    char override_path[1024]; // once found, kept for the process
};

constinit bcm_download_state download_state{};

bool is_one_of(std::string_view text, std::span<const std::string_view> list)
{
    for (std::string_view item : list)
        if (text == item)
            return true;
    return false;
}

int read_launch_announcement(int handle, hci_deadline deadline)
{
    uint8_t digits[2] = {};
    long n = bcm_read_direct(handle, digits, sizeof digits, deadline);
    if (n != 2) {
        if (n >= 0)
            errno = EIO;
        os_log(strelkit_log, OS_LOG_ERROR, "Didn't receive enough data");
        return -1;
    }
    for (uint8_t d : digits) {
        if (d < '0' || d > '9') {
            errno = EBADMSG;
            os_log(strelkit_log, OS_LOG_ERROR, "Bad response from launch anouncement");
            return -1;
        }
    }
    return 0;
}

// The file choice of -w opened as given; the device path of an override file
// opened below the device root.
int download_path(int handle, const std::string &path, bool device_path)
{
    os_unique_fd opened;
    if (device_path)
        os_open_regular_file(os_root_path(path), opened); // only a regular file, never blocking
    else
        opened.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened) {
        os_log(strelkit_log, OS_LOG_ERROR, "Unable to load HCD file");
        return -1;
    }
    platform_svc.current_file_set(path.c_str());
    return bcm_download_hcd_descriptor(handle, opened.get(), path.c_str());
}

} // namespace

void bcm_reset_state()
{
    download_state = {};
    hcd_reset_state();
}

int bcm_download_config(int handle, bcm_record_reader reader)
{
    const char *chip = platform_svc.chip_name();
    const std::string_view label = chip != nullptr ? chip : "";
    uint8_t record[HCD_RECORD_MAX] = {};

    if (hci_open_binding() == HCI_BINDING_PCIE)
        return reader(record);

    static constexpr auto download_mode = h4_packet<4>(BCM_OP_DOWNLOAD_MINIDRIVER);
    const hci_exchange mode = hci_exchange_begin(BCM_OP_DOWNLOAD_MINIDRIVER);
    long written = bcm_write_direct(mode, handle, download_mode);
    if (written != static_cast<long>(download_mode.size())) {
        if (written >= 0)
            errno = EIO;
        os_log(strelkit_log, OS_LOG_ERROR, "Unable to setup device for config");
        return -1;
    }
    if (bcm_wait_command_complete(mode) != 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "*** Command failed!");
        return -1;
    }
    platform_svc.pause_ms(50);
    if (is_one_of(label, announcing_chips) && read_launch_announcement(handle, mode.deadline) != 0)
        return -1;

    for (uint32_t calls = 1;; ++calls) {
        int length = reader(record);
        if (calls % SEGMENT_LOG_EVERY == 0)
            os_log(strelkit_log, OS_LOG_DEFAULT, "Loading segment %d", static_cast<int>(calls));
        if (length < 1)
            return length;
        if (record[0] != H4_COMMAND || record[2] != 0xFC) {
            errno = EBADMSG;
            return -1;
        }
        hci_exchange sent;
        if (hci_exchange_send_packet(sent, {record, static_cast<size_t>(length)}) != 0) {
            os_log(strelkit_log, OS_LOG_ERROR, "FAILED");
            return -1;
        }
        if (bcm_wait_command_complete(sent) != 0) {
            os_log(strelkit_log, OS_LOG_ERROR, "Command result code was hosed!");
            return -1;
        }
    }
}

int bcm_download_hcd_descriptor(int handle, int descriptor, const char *path)
{
    hcd_file_source_start(descriptor, path);
    return bcm_download_config(handle, bcm_read_hcd_record_file);
}

int bcm_download_hcd_file(int handle, const char *choice)
{
    std::optional<std::string> path = bcm_select_hcd_by_subversion(choice);
    if (!path) {
        os_log(strelkit_log, OS_LOG_ERROR, "Unable to load HCD file");
        return -1;
    }
    return download_path(handle, *path, false);
}

std::optional<std::string> bcm_select_hcd_by_subversion(const char *choice)
{
    return hcd_choose_by_subversion(choice);
}

int32_t bcm_read_lmp_subversion() { return hci_read_lmp_subversion(); }

const char *bcm_find_override_firmware()
{
    char *path = download_state.override_path;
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
    if (!is_one_of(type, override_release_types))
        return nullptr;

    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(os_root_path(OVERRIDE_DIR).c_str()), ::closedir);
    if (!dir)
        return nullptr;
    const size_t label_length = std::strlen(chip);
    while (const dirent *entry = ::readdir(dir.get())) {
        os_log(strelkit_log, OS_LOG_INFO, "Looking at file %s", entry->d_name);
        if (std::strncmp(entry->d_name, chip, label_length) != 0)
            continue;
        std::snprintf(path, sizeof download_state.override_path, "%s/%s", OVERRIDE_DIR, entry->d_name);
        os_log(strelkit_log, OS_LOG_DEFAULT, "Looking at firmware file %s", path);
        // A candidate is only a regular file the tool can read; anything else
        // is passed over, and said so.
        os_unique_fd candidate;
        switch (os_open_regular_file(os_root_path(path), candidate)) {
        case OS_REGULAR_FILE_OPENED:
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

int bcm_download_default(int handle)
{
    // Over a UART the image is chosen by the label that the chip's version
    // report gives: a chip that could not be asked gets no image on a guess.
    // (A PCIe chip's label comes from the Wi-Fi driver; the catalogue decides.)
    const char *chip = platform_svc.chip_name();
    if (hci_open_binding() != HCI_BINDING_PCIE && (chip == nullptr || chip[0] == '\0')) {
        os_log(strelkit_log, OS_LOG_ERROR, "The chip could not be identified: no firmware to download");
        return -1;
    }
    if (const char *override_file = bcm_find_override_firmware()) {
        os_log(strelkit_log, OS_LOG_ERROR, "Using non-default firmware %s", override_file);
        return download_path(handle, override_file, true);
    }
    if (const char *file = platform_svc.catalogue_default_file())
        platform_svc.current_file_set(file);
    hcd_catalogue_source_start();
    return bcm_download_config(handle, bcm_read_hcd_record_catalogue);
}

int bcm_print_firmware()
{
    if (const char *override_file = bcm_find_override_firmware()) {
        std::printf("File firmware is %s\n", override_file);
        return 0;
    }
    if (const char *hash = platform_svc.product_hash()) {
        char script[1024];
        std::snprintf(script, sizeof script, "/etc/strelkit/%s.boot.script", hash);
        os_unique_fd fd;
        if (os_open_regular_file(os_root_path(script), fd) == OS_REGULAR_FILE_NOT_REGULAR)
            os_log(strelkit_log, OS_LOG_ERROR, "Script %s is not a regular file, ignored", script);
        std::unique_ptr<FILE, int (*)(FILE *)> file(fd ? fdopen(fd.get(), "r") : nullptr, std::fclose);
        if (file)
            fd.release(); // the stream owns it now
        char line[1024];
        while (file && std::fgets(line, sizeof line, file.get()) != nullptr) {
            size_t length = std::strlen(line);
            if (length < 10)
                continue;
            if (line[length - 1] == '\n')
                line[length - 1] = '\0';
            if (std::strncmp(line, "bcm -w ", 7) == 0)
                std::printf("File firmware is %s\n", line + 7);
        }
    }
    const char *file = platform_svc.catalogue_default_file();
    const char *chip = platform_svc.chip_name();
    std::printf("Default firmware is %s\n", file != nullptr ? file : "(none)");
    std::printf("Chipset is %s\n", chip != nullptr ? chip : "(none)");
    return 0;
}

namespace {

// Parses the hexadecimal field at text of the given digit count.
bool hex_field(const char *text, int digits, uint32_t &value)
{
    value = 0;
    for (int i = 0; i < digits; ++i) {
        int d = hci_hex_digit(text[i]);
        if (d < 0)
            return false;
        value = value << 4 | static_cast<uint32_t>(d);
    }
    return true;
}

void write_ram(uint32_t address, const uint8_t *data, size_t length)
{
    uint8_t params[255] = {};
    le_put32(params, address);
    std::memcpy(params + 4, data, length);
    os_log(strelkit_log, OS_LOG_DEBUG, "pktLength %zu WriteRAM 0x%02X%02X%02X%02X", length + 4, params[3], params[2],
           params[1], params[0]);
    hci_event answer;
    (void)hci_command_status(BCM_OP_WRITE_RAM, std::span<const uint8_t>(params, length + 4), answer);
}

} // namespace

int bcm_load_intel_hex(const char *path, uint32_t *launch_address)
{
    if (!bcm_svc.release->bcm_intel_hex_loader || path == nullptr)
        return -1;
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path, "re"), std::fclose);
    if (!file)
        return -1;
    // Write RAM carries the 4-byte address and at most 251 data bytes.
    constexpr size_t max_data = 251;
    uint32_t upper = 0;
    bool have_first = false;
    uint32_t first_address = 0;
    uint8_t first_data[max_data] = {};
    size_t first_length = 0;
    char line[128];
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        uint32_t count = 0, offset = 0, type = 0;
        if (line[0] != ':' || !hex_field(line + 1, 2, count) || !hex_field(line + 3, 4, offset) ||
            !hex_field(line + 7, 2, type))
            continue;
        os_log(strelkit_log, OS_LOG_DEBUG, "count = 0x%02X addressOffset = 0x%04X type = 0x%02X", count, offset,
               type);
        const char *digits = line + 9;
        if (type == 4) {
            uint32_t base = 0;
            if (hex_field(digits, 4, base))
                upper = base;
            os_log(strelkit_log, OS_LOG_DEBUG, " addressOffset = 0x%04X addressBase = 0x%04X inAddress = 0x%08X",
                   offset, upper, upper << 16);
            continue;
        }
        if (type != 0)
            continue;
        // The data digits, in pairs, less the last pair (the checksum); an odd
        // digit left over is dropped.
        size_t pairs = 0;
        while (hci_hex_digit(digits[pairs * 2]) >= 0 && hci_hex_digit(digits[pairs * 2 + 1]) >= 0)
            ++pairs;
        const size_t length = pairs > 0 ? std::min(pairs - 1, max_data) : 0;
        uint8_t data[max_data] = {};
        for (size_t i = 0; i < length; ++i)
            data[i] = static_cast<uint8_t>(hci_hex_digit(digits[i * 2]) << 4 | hci_hex_digit(digits[i * 2 + 1]));
        const uint32_t address = (upper << 16) + offset;
        os_log(strelkit_log, OS_LOG_DEBUG, " inAddress = 0x%08X inLength = 0x%08X inData[0-3] = 0x%02X%02X%02X%02X...",
               address, static_cast<uint32_t>(length), data[0], data[1], data[2], data[3]);
        if (!have_first) {
            have_first = true;
            first_address = address;
            first_length = length;
            std::memcpy(first_data, data, length);
            if (launch_address != nullptr)
                *launch_address = address;
            os_log(strelkit_log, OS_LOG_DEBUG, " addressLaunch = 0x%08X", address);
            continue;
        }
        write_ram(address, data, length);
        if ((address >> 24) != 0)
            break;
    }
    if (have_first) {
        os_log(strelkit_log, OS_LOG_DEBUG,
               " firstAddress = 0x%08X firstLength = 0x%08X firstData[0-3] = 0x%02X%02X%02X%02X...", first_address,
               static_cast<uint32_t>(first_length), first_data[0], first_data[1], first_data[2], first_data[3]);
        write_ram(first_address, first_data, first_length);
    }
    return 0;
}
