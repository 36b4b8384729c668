// HCD records: a stream of commands back to back, each in H4 form (01,
// opcode, n, parameters) or with a 3-byte header (opcode, n, parameters).
#include "chips/bcm/bcm.h"
#include "chips/bcm/bcm_services.h"
#include "chips/bcm/hcd_records.h"
#include "os/fd_io.h"
#include "os/log.h"
#include "transport/h4.h"
#include "transport/hci_device.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A 3-byte-header record with no parameters has its 4-byte header read take
// the next record's first byte; that byte is held here for the next record.
struct hcd_lookahead {
    bool held;
    uint8_t byte;
};

struct hcd_reader_state {
    int file;
    hcd_lookahead file_ahead;
    hcd_lookahead catalogue_ahead;
};

constinit hcd_reader_state reader_state{-1, {false, 0}, {false, 0}};

// Reads up to length bytes: the count delivered, or negative on failure.
using byte_source = long (*)(uint8_t *destination, uint32_t length);

long file_source(uint8_t *destination, uint32_t length) { return os_read_all(reader_state.file, destination, length); }

// One catalogue read: a further read past the image's end would rewind it.
long catalogue_source(uint8_t *destination, uint32_t length)
{
    return bcm_svc.catalogue_read(length, destination);
}

long read_with_lookahead(hcd_lookahead &ahead, byte_source source, uint8_t *destination, uint32_t length)
{
    if (length == 0)
        return 0;
    if (!ahead.held)
        return source(destination, length);
    destination[0] = ahead.byte;
    ahead.held = false;
    long rest = source(destination + 1, length - 1);
    return rest < 0 ? 1 : rest + 1;
}

void set_ebadmsg_unless_failed(long count)
{
    if (count >= 0)
        errno = EBADMSG;
}

// The record rules shared by both readers, for Broadcom vendor records only.
int read_record(hcd_lookahead &ahead, byte_source source, uint8_t *record)
{
    long got = read_with_lookahead(ahead, source, record, 4);
    if (got == 0)
        return 0;
    // A parameterless 3-byte-header record may end the stream.
    const bool last_bare_record = got == 3 && record[0] != H4_COMMAND && record[2] == 0;
    if (got != 4 && !last_bare_record) {
        set_ebadmsg_unless_failed(got);
        os_log(strelkit_log, OS_LOG_ERROR, "HCD file corrupt!");
        return -1;
    }
    uint32_t present = 4;
    if (record[0] != H4_COMMAND) {
        std::memmove(record + 1, record, 4);
        record[0] = H4_COMMAND;
        present = 5;
    }
    if (record[2] != 0xFC) {
        errno = EBADMSG;
        os_log(strelkit_log, OS_LOG_ERROR, "HCI command is messed up: %d", errno);
        return -1;
    }
    const uint32_t total = record[3] + 4u;
    if (last_bare_record) {
        record[4] = 0;
        return static_cast<int>(total);
    }
    if (present > total) {
        // No parameters: the fifth byte starts the next record.
        ahead.held = true;
        ahead.byte = record[4];
        record[4] = 0;
        return static_cast<int>(total);
    }
    const uint32_t rest = total - present;
    long more = read_with_lookahead(ahead, source, record + present, rest);
    if (more != static_cast<long>(rest)) {
        set_ebadmsg_unless_failed(more);
        os_log(strelkit_log, OS_LOG_ERROR, "Packet read FAILED");
        return -1;
    }
    return static_cast<int>(total);
}

int send_whole_image(const char *what, const uint8_t *image, long size, long count)
{
    if (count != size) {
        os_log(strelkit_log, OS_LOG_ERROR, "%s: expected: %d, returned: %d\n", what, static_cast<int>(size),
               static_cast<int>(count));
        return -1;
    }
    return bcm_svc.pcie_send_image(image, static_cast<size_t>(size));
}

// On PCIe the whole file goes to the chip in one transfer.
int download_config_fd_pcie()
{
    struct stat st {};
    if (::fstat(reader_state.file, &st) != 0 || st.st_size < 1)
        return -1;
    const long size = static_cast<long>(st.st_size);
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    if (!image)
        return -1;
    const ssize_t count = os_read_all(reader_state.file, image.get(), static_cast<size_t>(size));
    return send_whole_image("download_config_fd_pcie", image.get(), size, count);
}

// On PCIe the whole catalogue image (or checked firmware file) goes at once.
int readPCIEFWFromMemory()
{
    const int32_t size = bcm_svc.catalogue_size();
    if (size < 1)
        return -1;
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    if (!image)
        return -1;
    if (bcm_svc.catalogue_rewind() < 0)
        return -1;
    reader_state.catalogue_ahead = {false, 0};
    int32_t count = bcm_svc.catalogue_read(static_cast<uint32_t>(size), image.get());
    return send_whole_image("readPCIEFWFromMemory", image.get(), size, count);
}

} // namespace

void hcd_file_source_start(int descriptor)
{
    reader_state.file = descriptor;
    reader_state.file_ahead = {false, 0};
}

void hcd_reset_state() { reader_state = {-1, {false, 0}, {false, 0}}; }

void hcd_catalogue_source_start()
{
    bcm_svc.catalogue_rewind(); // no row: nothing to rewind, and no error
    reader_state.catalogue_ahead = {false, 0};
}

int bcm_read_hcd_record_file(uint8_t *record)
{
    if (current_device.pcie_open != 0)
        return download_config_fd_pcie();
    return read_record(reader_state.file_ahead, file_source, record);
}

int bcm_read_hcd_record_catalogue(uint8_t *record)
{
    if (current_device.pcie_open != 0)
        return readPCIEFWFromMemory();
    if (record == nullptr)
        return 0;
    return read_record(reader_state.catalogue_ahead, catalogue_source, record);
}
