// HCD records: a firmware file or catalogue image of any bytes, read record
// by record as the Broadcom download reads it (and whole, as PCIe takes it).
// Each record must be a vendor command in H4 form within its buffer.
#include "fuzz_env.h"

#include "chips/bcm/bcm.h"
#include "chips/bcm/bcm_services.h"
#include "chips/bcm/hcd_records.h"
#include "transport/hci_device.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// The catalogue image of this input.
struct image_source {
    const uint8_t *bytes;
    size_t size;
    size_t cursor;
};
constinit image_source image{nullptr, 0, 0};

int32_t image_read(uint32_t length, uint8_t *destination)
{
    const size_t count = std::min<size_t>(length, image.size - image.cursor);
    if (count != 0)
        std::memcpy(destination, image.bytes + image.cursor, count);
    image.cursor += count;
    return static_cast<int32_t>(count);
}
int32_t image_rewind()
{
    image.cursor = 0;
    return 0;
}
int32_t image_size() { return static_cast<int32_t>(image.size); }

// The whole image handed to PCIe must be the file's bytes.
constinit const uint8_t *expected_image = nullptr;
constinit size_t expected_size = 0;
int check_image(const uint8_t *bytes, size_t size)
{
    if (size != expected_size || (size != 0 && std::memcmp(bytes, expected_image, size) != 0))
        std::abort();
    return 0;
}

constexpr int RECORD_LIMIT = 4096;

void read_all(bcm_record_reader reader)
{
    for (int i = 0; i < RECORD_LIMIT; ++i) {
        // Exactly the reader's room, so that a write past it is reported.
        auto record = std::make_unique<uint8_t[]>(HCD_RECORD_MAX);
        const int length = reader(record.get());
        if (length <= 0)
            return;
        if (static_cast<size_t>(length) > HCD_RECORD_MAX || record[0] != 0x01 || record[2] != 0xFC ||
            length != record[3] + 4)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_env_init();
    platform_svc.catalogue_read = image_read;
    platform_svc.catalogue_rewind = image_rewind;
    platform_svc.catalogue_size = image_size;
    bcm_svc.pcie_send_image = check_image;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const bool pcie = (data[0] & 0x80) != 0;
    const bool from_file = (data[0] & 0x01) != 0;
    const uint8_t *bytes = data + 1;
    const size_t length = size - 1;
    expected_image = bytes;
    expected_size = length;
    // An open PCIe transport takes the whole image; anything else reads records.
    current_device.is_open = pcie ? 1 : 0;
    current_device.pcie_open = pcie ? 1 : 0;

    if (from_file) {
        const int fd = memfd_create("hcd", MFD_CLOEXEC);
        if (fd < 0)
            std::abort();
        if (length != 0 && write(fd, bytes, length) != static_cast<ssize_t>(length))
            std::abort();
        lseek(fd, 0, SEEK_SET);
        hcd_file_source_start(fd);
        read_all(bcm_read_hcd_record_file);
        close(fd);
    } else {
        image = {bytes, length, 0};
        hcd_catalogue_source_start();
        read_all(bcm_read_hcd_record_catalogue);
        if (bcm_read_hcd_record_catalogue(nullptr) != 0 && !pcie)
            std::abort();
    }
    hcd_reset_state();
    current_device.is_open = 0;
    current_device.pcie_open = 0;
    return 0;
}
