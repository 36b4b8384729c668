// The two Broadcom HCD record readers (firmware/hcd_record_stream.h): from a
// file and from the catalogue image, vendor records only; on PCIe the whole
// file or image at once.
#include "chips/bcm/bcm.h"
#include "chips/bcm/bcm_services.h"
#include "chips/bcm/hcd_records.h"
#include "firmware/hcd_record_stream.h"
#include "orvex_converged_transport.h"
#include "os/log.h"
#include "transport/hci_device.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

long file_source(uint8_t *destination, uint32_t length);
long catalogue_source(uint8_t *destination, uint32_t length);

struct hcd_reader_state {
    int file;
    char file_path[1024];            // what the file's read errors name; empty: none
    hcd_file_identity file_identity; // when the download began
    hcd_record_stream file_records;
    hcd_record_stream catalogue_records;
};

constexpr hcd_reader_state initial_state{
    -1, {}, {}, {file_source, false, 0}, {catalogue_source, false, 0}};
constinit hcd_reader_state reader_state = initial_state;

long file_source(uint8_t *destination, uint32_t length)
{
    return hcd_file_read(reader_state.file, reader_state.file_identity, destination, length);
}

// One catalogue read: a further read past the image's end would rewind it.
long catalogue_source(uint8_t *destination, uint32_t length)
{
    return platform_svc.catalogue_read(length, destination);
}

void header_cut(long) { os_log(strelkit_log, OS_LOG_ERROR, "HCD file corrupt!"); }

// A file that could not be read (a folder, say) is not a corrupt one: the
// read error is written down, with the path.
void file_read_failed()
{
    const char *reason = std::strerror(errno);
    if (reader_state.file_path[0] != '\0')
        os_log(strelkit_log, OS_LOG_ERROR, "Error reading HCD file %s: %s", reader_state.file_path, reason);
    else
        os_log(strelkit_log, OS_LOG_ERROR, "Error reading HCD file: %s", reason);
}

void file_header_cut(long got)
{
    if (got < 0)
        file_read_failed();
    else
        header_cut(got);
}

// Broadcom vendor records only.
bool vendor_header(const uint8_t *record)
{
    if (record[2] == 0xFC)
        return true;
    errno = EBADMSG;
    os_log(strelkit_log, OS_LOG_ERROR, "HCI command is messed up: %d", errno);
    return false;
}

constexpr hcd_record_rules broadcom_rules{header_cut, vendor_header};
constexpr hcd_record_rules file_rules{file_header_cut, vendor_header};

int send_whole_image(const char *what, const uint8_t *image, long size, long count)
{
    if (count != size) {
        os_log(strelkit_log, OS_LOG_ERROR, "%s: expected: %d, returned: %d\n", what, static_cast<int>(size),
               static_cast<int>(count));
        return -1;
    }
    return bcm_svc.pcie_send_image(image, static_cast<size_t>(size));
}

// On PCIe the whole file, as it was when opened, goes to the chip in one
// transfer; a file that changed since is not sent. The transport takes no
// image larger than ORVEX_CT_MAX_IMAGE: a larger file is refused by its
// size, before any of it is held.
int download_config_fd_pcie()
{
    const hcd_file_identity &opened = reader_state.file_identity;
    if (!opened.known || opened.bytes < 1 || !hcd_fits_a_pcie_image(opened.bytes, reader_state.file_path))
        return -1;
    const long size = static_cast<long>(opened.bytes);
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    if (!image)
        return -1;
    const long count = hcd_file_read(reader_state.file, opened, image.get(), static_cast<size_t>(size));
    if (count < 0) {
        file_read_failed();
        return -1;
    }
    if (count == size && !hcd_file_unchanged(reader_state.file, opened, reader_state.file_path))
        return -1;
    return send_whole_image("download_config_fd_pcie", image.get(), size, count);
}

// On PCIe the whole catalogue image (or checked firmware file) goes at once.
int readPCIEFWFromMemory()
{
    const int32_t size = platform_svc.catalogue_size();
    if (size < 1)
        return -1;
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    if (!image)
        return -1;
    if (platform_svc.catalogue_rewind() < 0)
        return -1;
    hcd_record_stream_restart(reader_state.catalogue_records);
    int32_t count = platform_svc.catalogue_read(static_cast<uint32_t>(size), image.get());
    return send_whole_image("readPCIEFWFromMemory", image.get(), size, count);
}

} // namespace

bool hcd_fits_a_pcie_image(long long bytes, const char *path)
{
    if (static_cast<unsigned long long>(bytes) <= ORVEX_CT_MAX_IMAGE)
        return true;
    os_log(strelkit_log, OS_LOG_ERROR,
           "Firmware file %s is %lld bytes, more than the %u bytes of a PCIe image: not loaded",
           path != nullptr && path[0] != '\0' ? path : "(unnamed)", bytes, ORVEX_CT_MAX_IMAGE);
    return false;
}

void hcd_file_source_start(int descriptor, const char *path)
{
    reader_state.file = descriptor;
    std::snprintf(reader_state.file_path, sizeof reader_state.file_path, "%s", path != nullptr ? path : "");
    reader_state.file_identity = hcd_file_identity_now(descriptor);
    hcd_record_stream_restart(reader_state.file_records);
}

void hcd_reset_state() { reader_state = initial_state; }

void hcd_catalogue_source_start()
{
    platform_svc.catalogue_rewind(); // no row: nothing to rewind, and no error
    hcd_record_stream_restart(reader_state.catalogue_records);
}

int bcm_read_hcd_record_file(uint8_t *record)
{
    if (hci_open_binding() == HCI_BINDING_PCIE)
        return download_config_fd_pcie();
    const int length = hcd_read_record(reader_state.file_records, file_rules, record);
    const hcd_file_identity &opened = reader_state.file_identity;
    if (length == 0 && !hcd_file_read_as_opened(reader_state.file, opened, reader_state.file_path))
        return -1;
    if (length > 0 && !hcd_file_record_may_go(reader_state.file, opened, reader_state.file_path, record))
        return -1;
    return length;
}

int bcm_read_hcd_record_catalogue(uint8_t *record)
{
    if (hci_open_binding() == HCI_BINDING_PCIE)
        return readPCIEFWFromMemory();
    if (record == nullptr)
        return 0;
    return hcd_read_record(reader_state.catalogue_records, broadcom_rules, record);
}
