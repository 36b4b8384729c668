// The Broadcom firmware download: download mode, then every record
// confirmed by its Command Complete before the next is read; the file of -w,
// the image of -W and the report of -v. The override file is
// bcm_override.cpp's.
#include "chips/bcm/bcm.h"
#include "chips/bcm/bcm_link.h"
#include "chips/bcm/bcm_services.h"
#include "chips/bcm/hcd_records.h"
#include "firmware/hcd_file_choice.h"
#include "os/device_root.h"
#include "os/log.h"
#include "os/regular_file.h"
#include "os/unique_fd.h"
#include "transport/h4.h"
#include "transport/hci_device.h"
#include "transport/hci_identity.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>

namespace {

// A progress line on reader calls 50, 100, 150 and so on.
constexpr uint32_t SEGMENT_LOG_EVERY = 50;

// Chips that announce their launch with two ASCII digits after download mode.
constexpr std::array<std::string_view, 4> announcing_chips = {"BCM4325", "BCM4329B1", "BCM4329C0", "BCM20710"};

// Exactly two bytes must arrive before the deadline. A short read sets EIO, while a failed read
// keeps the errno it set; a non-digit sets EBADMSG. Which digits arrive is not checked.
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
    // The device path goes through os_root_path and os_open_regular_file; the -w choice is opened
    // with a plain open.
    os_unique_fd opened;
    if (device_path)
        os_open_regular_file(os_root_path(path), opened); // only a regular file, never blocking
    else
        opened.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened) {
        os_log(strelkit_log, OS_LOG_ERROR, "Unable to load HCD file");
        return -1;
    }
    // The path is recorded as the current file before any record is sent, so it is set even when
    // the download then fails.
    platform_svc.current_file_set(path.c_str());
    return bcm_download_hcd_descriptor(handle, opened.get(), path.c_str());
}

} // namespace

// Clears both the remembered override file and the HCD record state.
void bcm_reset_state()
{
    bcm_override_reset_state();
    hcd_reset_state();
}

int bcm_download_config(int handle, bcm_record_reader reader)
{
    const char *chip = platform_svc.chip_name();
    const std::string_view label = chip != nullptr ? chip : "";
    uint8_t record[HCD_RECORD_MAX] = {};

    // Over PCIe there is no download mode: one reader call performs the whole transfer and its
    // result is returned.
    if (hci_open_binding() == HCI_BINDING_PCIE)
        return reader(record);

    static constexpr auto download_mode = h4_packet<4>(BCM_OP_DOWNLOAD_MINIDRIVER);
    hci_exchange mode;
    if (bcm_send_packet(mode, download_mode, bcm_direct_route()) != 0) {
        // errno is saved across the log call so the caller sees the send's error.
        const int saved = errno;
        os_log(strelkit_log, OS_LOG_ERROR, "Unable to setup device for config");
        errno = saved;
        return -1;
    }
    if (bcm_wait_command_complete(mode) != 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "*** Command failed!");
        return -1;
    }
    // A 50 ms pause follows the confirmed download-mode command; announcing chips are then read
    // with that exchange's deadline.
    platform_svc.pause_ms(50);
    const bool announces = std::ranges::find(announcing_chips, label) != announcing_chips.end();
    if (announces && read_launch_announcement(handle, mode.deadline) != 0)
        return -1;

    for (uint32_t calls = 1;; ++calls) {
        int length = reader(record);
        if (calls % SEGMENT_LOG_EVERY == 0)
            os_log(strelkit_log, OS_LOG_DEFAULT, "Loading segment %d", static_cast<int>(calls));
        // The reader's 0 at the end of the stream returns 0 and its -1 returns -1.
        if (length < 1)
            return length;
        // Only H4 command packets whose opcode high byte is 0xFC are sent; the opcode is
        // little-endian at bytes 1 and 2, so byte 2 is its high byte. Anything else stops the
        // download with EBADMSG.
        if (record[0] != H4_COMMAND || record[2] != 0xFC) {
            errno = EBADMSG;
            return -1;
        }
        hci_exchange sent;
        if (hci_exchange_send(sent, {.packet = {record, static_cast<size_t>(length)}}) != 0) {
            os_log(strelkit_log, OS_LOG_ERROR, "FAILED");
            return -1;
        }
        // Each record must be confirmed by its Command Complete before the next is read; the first
        // failure ends the download.
        if (bcm_wait_command_complete(sent) != 0) {
            os_log(strelkit_log, OS_LOG_ERROR, "Command result code was hosed!");
            return -1;
        }
    }
}

int bcm_download_hcd_descriptor(int handle, int descriptor, const char *path)
{
    // The source must be started before the download, since bcm_read_hcd_record_file reads from
    // it.
    hcd_file_source_start(descriptor, path);
    return bcm_download_config(handle, bcm_read_hcd_record_file);
}

int bcm_download_hcd_file(int handle, const char *choice)
{
    // Both a failed choice and a failed open log the same line and give -1.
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

int bcm_download_default(int handle)
{
    // Over a UART the image is chosen by the label that the chip's version
    // report gives: a chip that could not be asked gets no image on a guess.
    // (A PCIe chip's label comes from the Wi-Fi driver; the catalogue decides.)
    const char *chip = platform_svc.chip_name();
    // The check applies only to a UART binding; a null or empty name stops the download before any
    // override or catalogue lookup.
    if (hci_open_binding() != HCI_BINDING_PCIE && (chip == nullptr || chip[0] == '\0')) {
        os_log(strelkit_log, OS_LOG_ERROR, "The chip could not be identified: no firmware to download");
        return -1;
    }
    // An override file takes precedence over the catalogue and is opened below the device root.
    if (const char *override_file = bcm_find_override_firmware()) {
        os_log(strelkit_log, OS_LOG_ERROR, "Using non-default firmware %s", override_file);
        return download_path(handle, override_file, true);
    }
    // The catalogue's default file is recorded only when there is one; the download from the
    // catalogue goes ahead either way.
    if (const char *file = platform_svc.catalogue_default_file())
        platform_svc.current_file_set(file);
    hcd_catalogue_source_start();
    return bcm_download_config(handle, bcm_read_hcd_record_catalogue);
}

int bcm_print_firmware()
{
    // With an override file only its name is printed; the default and chip lines are skipped.
    if (const char *override_file = bcm_find_override_firmware()) {
        std::printf("File firmware is %s\n", override_file);
        return 0;
    }
    if (const char *hash = platform_svc.product_hash()) {
        char script[1024];
        std::snprintf(script, sizeof script, "/etc/strelkit/%s.boot.script", hash);
        os_unique_fd fd;
        const os_regular_file_result state = os_open_regular_file(os_root_path(script), fd);
        if (state == OS_REGULAR_FILE_NOT_REGULAR)
            os_log(strelkit_log, OS_LOG_ERROR, "Script %s is not a regular file, ignored", script);
        else if (state == OS_REGULAR_FILE_FAILED)
            os_log(strelkit_log, OS_LOG_ERROR, "Script %s cannot be read, ignored: %s", script, std::strerror(errno));
        // The descriptor is released only once fdopen succeeds, so fd closes it on failure and the
        // stream closes it otherwise.
        std::unique_ptr<FILE, int (*)(FILE *)> file(fd ? fdopen(fd.get(), "r") : nullptr, std::fclose);
        if (file)
            fd.release(); // the stream owns it now
        char line[1024];
        while (file && std::fgets(line, sizeof line, file.get()) != nullptr) {
            size_t length = std::strlen(line);
            // Lines shorter than 10 characters, newline included, are skipped; each "bcm -w " line
            // prints its path after the seven-character prefix.
            if (length < 10)
                continue;
            if (line[length - 1] == '\n')
                line[length - 1] = '\0';
            if (std::strncmp(line, "bcm -w ", 7) == 0)
                std::printf("File firmware is %s\n", line + 7);
        }
    }
    // Printed whether or not a boot script was found, with "(none)" for a missing file or chip
    // name.
    const char *file = platform_svc.catalogue_default_file();
    const char *chip = platform_svc.chip_name();
    std::printf("Default firmware is %s\n", file != nullptr ? file : "(none)");
    std::printf("Chipset is %s\n", chip != nullptr ? chip : "(none)");
    return 0;
}
