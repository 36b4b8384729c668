// Boot and init images: HCD records from the catalogue row or a file, each
// written as an H4 packet and confirmed by its Command Complete.
#include "chips/zax/zax.h"
#include "chips/zax/zax_input_file.h"
#include "chips/zax/zax_link.h"
#include "chips/zax/zax_services.h"
#include "os/clock.h"
#include "os/device_root.h"
#include "os/log.h"
#include "os/regular_file.h"
#include "os/unique_fd.h"
#include "transport/hci_device.h"
#include "transport/hci_exchange.h"
#include "transport/hci_identity.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <utility>

constinit int zax_input_file = -1;

namespace {

constexpr uint32_t NO_ANSWER_PAUSE_MS = 3;

constexpr const char *BIN_ID_PATH = "/etc/strelkit/bin_id.zax";
constexpr const char *BOOT_IMAGE_PATH = "/etc/strelkit/zax_boot.hcd";
constexpr const char *INIT_IMAGE_PATH = "/etc/strelkit/zax_init.hcd";

// The catalogue image as a record stream (firmware/hcd_record_stream.h).
long catalogue_source(uint8_t *destination, uint32_t length) { return platform_svc.catalogue_read(length, destination); }
constinit hcd_record_stream catalogue_records{catalogue_source, false, 0};

void log_header_cut(long got)
{
    os_log(strelkit_log, OS_LOG_ERROR, "Can't read HCI command header 4 bytes, from HCD file!!! result=%zd",
           static_cast<ssize_t>(got));
}

// No opcode is refused: every command of the image goes to the chip.
constexpr hcd_record_rules zax_record_rules{log_header_cut, nullptr};

// The status of `path`, logged under the name the device knows it by.
int stat_and_log(const char *path, const char *shown, struct stat &st)
{
    const int result = ::stat(path, &st);
    const int saved = errno;
    os_log(strelkit_log, OS_LOG_INFO, "stat_result=%d file path=%s", result, shown);
    if (result == 0)
        os_log(strelkit_log, OS_LOG_INFO, "File last changed:%s File size=%lld Bytes",
               os_calendar_text(st.st_mtime).c_str(), static_cast<long long>(st.st_size));
    errno = saved;
    return result;
}

// The file of the download in progress, as its reads are bounded and its
// launch and end are checked: what it was when the download began, and the
// name its records show.
struct image_file_state {
    hcd_file_identity identity;
    const char *shown;
};
constinit image_file_state image_file{{}, nullptr};

// Reads exactly length bytes from the file slot, no further than the file's
// size when the download began: the count, or -1 on an error.
long file_source(uint8_t *destination, size_t length)
{
    return hcd_file_read(zax_input_file, image_file.identity, destination, length);
}

// Records the chip took since its last launch stay in it when a download
// fails, and the next download's launch would run them with its own.
void say_records_kept(uint32_t kept)
{
    if (kept != 0)
        os_log(strelkit_log, OS_LOG_ERROR,
               "Records already sent stay in the chip: %u of this download; power cycle or reset it before another "
               "download",
               kept);
}

void run_line(const char *line) { platform_svc.run_command_line(line, nullptr); }

// Files of the configuration folder are opened only when they are regular
// files: a FIFO, a device or a folder there counts as no file.
os_regular_file_result open_config_file(const char *device_path, os_unique_fd &fd)
{
    const os_regular_file_result state = os_open_regular_file(os_root_path(device_path), fd);
    if (state == OS_REGULAR_FILE_NOT_REGULAR)
        os_log(strelkit_log, OS_LOG_ERROR, "%s is not a regular file, ignored", device_path);
    return state;
}

// The configured MAC bin id from the first line of the file; 0 without one.
uint32_t configured_bin_id()
{
    os_unique_fd fd;
    FILE *file = nullptr;
    const os_regular_file_result state = open_config_file(BIN_ID_PATH, fd);
    if (state == OS_REGULAR_FILE_FAILED)
        os_log(strelkit_log, OS_LOG_ERROR, "%s cannot be read, ignored: %s", BIN_ID_PATH, std::strerror(errno));
    if (state == OS_REGULAR_FILE_OPENED && (file = fdopen(fd.get(), "r")) != nullptr)
        fd.release(); // the stream owns it now
    if (file == nullptr) {
        os_log(strelkit_log, OS_LOG_ERROR, "Unable to open file path=%s", BIN_ID_PATH);
        return 0;
    }
    char line[32] = {};
    uint32_t id = 0;
    if (std::fgets(line, sizeof line, file) != nullptr) {
        id = static_cast<uint32_t>(std::strtoul(line, nullptr, 10));
        os_log(strelkit_log, OS_LOG_INFO, "CPF bin id: 0x%08x.\n", id);
    }
    std::fclose(file);
    return id;
}

} // namespace

int zax_stat_file(const char *path)
{
    struct stat st {};
    return stat_and_log(path, path, st);
}

int zax_read_hcd_record_catalogue(uint8_t *record)
{
    if (record == nullptr)
        return 0;
    return hcd_read_record(catalogue_records, zax_record_rules, record);
}

int zax_read_hcd_record_file(uint8_t *record)
{
    if (record == nullptr)
        return 0;
    const long got = file_source(record, 4);
    if (got < 0) {
        std::perror("Error reading command header file");
        return -1;
    }
    if (got == 0)
        return hcd_file_read_as_opened(zax_input_file, image_file.identity, image_file.shown) ? 0 : -1;
    if (got != 4) {
        errno = EBADMSG;
        log_header_cut(got);
        return -1;
    }
    const size_t rest = record[3];
    const long more = file_source(record + 4, rest);
    if (more < 0) {
        std::perror("Error reading command payload from file");
        return -1;
    }
    if (static_cast<size_t>(more) != rest) {
        errno = EBADMSG;
        os_log(strelkit_log, OS_LOG_ERROR, "Packet read FAILED");
        return -1;
    }
    if (!hcd_file_record_may_go(zax_input_file, image_file.identity, image_file.shown, record))
        return -1;
    return static_cast<int>(rest + 4);
}

int zax_download_config(zax_record_reader reader)
{
    if (platform_svc.chip_name() == nullptr) {
        errno = EBADMSG;
        return -1;
    }
    uint8_t record[HCD_RECORD_MAX] = {};
    uint32_t kept = 0; // records the chip took since its last launch
    int length = reader(record);
    while (length > 0) {
        if (record[0] != H4_COMMAND) {
            errno = EBADMSG;
            os_log(strelkit_log, OS_LOG_ERROR, "No HCI command at first byte-0x01, first byte=0x%x", record[0]);
            say_records_kept(kept);
            return -1;
        }
        hci_exchange x;
        if (hci_exchange_send(x, {.packet = {record, static_cast<size_t>(length)}}) != 0) {
            os_log(strelkit_log, OS_LOG_ERROR, "FAILED to send Raw Bytes to Device IO");
            say_records_kept(kept);
            return -1;
        }
        ++kept;
        if (x.opcode == ZAX_OP_UNANSWERED_RECORD) {
            platform_svc.pause_ms(NO_ANSWER_PAUSE_MS);
        } else if (zax_wait_command_complete(x) != 0) {
            os_log(strelkit_log, OS_LOG_ERROR, "Command result code was hosed!");
            say_records_kept(kept);
            return -1;
        }
        if (x.opcode == BCM_OP_LAUNCH_RAM)
            kept = 0;
        std::memset(record, 0, sizeof record);
        length = reader(record);
    }
    if (length < 0)
        say_records_kept(kept);
    return length;
}

int zax_download_catalogue()
{
    // Always from the image's first byte: a chip that was reset needs all of it.
    platform_svc.catalogue_rewind();
    hcd_record_stream_restart(catalogue_records);
    return zax_download_config(zax_read_hcd_record_catalogue);
}

namespace {

// Downloads from an opened file (none: -1); logs and fw_current_file show
// `shown`, the device's own path.
int download_opened(os_unique_fd fd, const char *shown)
{
    if (!fd) {
        os_log(strelkit_log, OS_LOG_ERROR, "Unable to load HCD, file path=%s", shown);
        return -1;
    }
    // The file slot is filled while the download runs.
    const zax_input_file_slot slot(std::move(fd));
    image_file = {hcd_file_identity_now(zax_input_file), shown};
    platform_svc.current_file_set(shown);
    const int result = zax_download_config(zax_read_hcd_record_file);
    image_file = {{}, nullptr};
    return result;
}

// The file's status, logged; a failed query also goes to standard error.
void log_file_status(const char *path, const char *shown)
{
    struct stat st {};
    if (stat_and_log(path, shown, st) != 0)
        std::fprintf(stderr, "stat : %s\n", std::strerror(errno));
}

// A file of the configuration folder, below the device root, when it is a
// regular file; anything else in its place (a link to nothing, too) is no
// file, with an error record. A truly absent file is no file silently.
bool config_file_exists(const char *device_path)
{
    struct stat st {};
    const std::string path = os_root_path(device_path);
    if (stat_and_log(path.c_str(), device_path, st) != 0) {
        if (!os_nothing_at(path))
            os_log(strelkit_log, OS_LOG_ERROR, "%s cannot be read, ignored: %s", device_path, std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        os_log(strelkit_log, OS_LOG_ERROR, "%s is not a regular file, ignored", device_path);
        return false;
    }
    return true;
}

int download_config_file(const char *device_path)
{
    log_file_status(os_root_path(device_path).c_str(), device_path);
    os_unique_fd fd;
    open_config_file(device_path, fd);
    return download_opened(std::move(fd), device_path);
}

} // namespace

// The file of zax -w is the user's choice and opened as given.
int zax_download_hcd_file(const char *path)
{
    log_file_status(path, path);
    return download_opened(os_unique_fd(::open(path, O_RDONLY | O_CLOEXEC)), path);
}

int zax_boot()
{
    if (!zax_require_open())
        return 1;
    current_device.ops.flush(current_device.handle);
    platform_svc.pause_ms(2000);
    const int platform = zax_get_platform();
    uint16_t manufacturer = 0;
    hci_read_local_version(&manufacturer, nullptr, nullptr, nullptr, nullptr, 0);
    os_log(strelkit_log, OS_LOG_ERROR, "manufacturer = %d, zax_platform=%d", manufacturer, platform);
    const char *name = zax_platform_name(platform);
    os_log(strelkit_log, OS_LOG_INFO, "ZAX %s chip with sw version major=%d, minor=%d.\n", name, zax_sw_version.major,
           zax_sw_version.minor);

    const uint32_t chip_id = zax_read_mac_bin_id();
    const uint32_t configured_id = configured_bin_id();
    if (chip_id != 0 && chip_id == configured_id) {
        os_log(strelkit_log, OS_LOG_INFO, "ZAX %s chip BIN_ID=%08x equals CPF bin_id -> Skip the boot.\n", name,
               chip_id);
        return 0;
    }
    os_log(strelkit_log, OS_LOG_INFO, "ZAX %s chip BIN_ID %08x differ from CPF bin_id %08x -> Go boot.\n", name,
           chip_id, configured_id);
    if (platform > ZAX_PLATFORM_BGA) {
        os_log(strelkit_log, OS_LOG_ERROR, "No boot script for the platform- zax_platform=%d\n", platform);
        return 0;
    }
    if (config_file_exists(BOOT_IMAGE_PATH) && download_config_file(BOOT_IMAGE_PATH) != 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "BOOT failed!!! for the platform- zax_platform=%d\n", platform);
        return 0;
    }

    run_line("power off");
    platform_svc.pause_ms(50);
    run_line("power on");
    platform_svc.pause_ms(50);
    run_line("device -D");
    if (platform == ZAX_PLATFORM_FPGA)
        platform_svc.pause_ms(2000);
    run_line("zax -B");
    platform_svc.pause_ms(50);
    run_line("hci info");
    run_line("hci cmd 0xfe1f");
    os_log(strelkit_log, OS_LOG_INFO, "BOOT Done! for zax_platform=%d\n", platform);
    return 0;
}

int zax_init()
{
    if (!zax_require_open())
        return 1;
    current_device.ops.flush(current_device.handle);
    const int platform = zax_get_platform();
    os_log(strelkit_log, OS_LOG_INFO, "zax_platform=%d\n", platform);
    if (platform > ZAX_PLATFORM_BGA) {
        os_log(strelkit_log, OS_LOG_ERROR, "No init script for the platform- zax_platform=%d\n", platform);
        return 0;
    }
    int result = 0;
    if (config_file_exists(INIT_IMAGE_PATH)) {
        os_log(strelkit_log, OS_LOG_INFO, "Using non-default init file: %s\n", INIT_IMAGE_PATH);
        result = download_config_file(INIT_IMAGE_PATH);
    } else {
        os_log(strelkit_log, OS_LOG_INFO, "Using default init file\n");
        if (const char *file = platform_svc.catalogue_default_file())
            platform_svc.current_file_set(file);
        result = zax_download_catalogue();
    }
    if (result != 0)
        os_log(strelkit_log, OS_LOG_ERROR, "INIT failed!!! for the platform- zax_platform=%d\n", platform);
    else
        os_log(strelkit_log, OS_LOG_INFO, "INIT Done! for zax_platform=%d\n", platform);
    return 0;
}
