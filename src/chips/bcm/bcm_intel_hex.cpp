// The Intel-hex loader of the releases that have one: every data record of
// the file sent with Write RAM, the first one last; its address is the launch
// address.
#include "catalogue/release_traits.h"
#include "chips/bcm/bcm.h"
#include "chips/bcm/bcm_services.h"
#include "os/little_endian.h"
#include "os/log.h"
#include "transport/bd_address.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Parses the hexadecimal field at text of the given digit count.
bool hex_field(const char *text, int digits, uint32_t &value)
{
    // Digits accumulate most significant first: "1A" gives 0x1, then 0x1A (26). On a non-hex digit
    // it returns false, and value keeps the digits read so far.
    value = 0;
    for (int i = 0; i < digits; ++i) {
        int d = hci_hex_digit(text[i]);
        if (d < 0)
            return false;
        value = value << 4 | static_cast<uint32_t>(d);
    }
    return true;
}

// The address goes little-endian into parameter bytes 0-3 and the data follows it. length must
// stay at most 251 so that length + 4 fits the 255-byte buffer. The command's status is discarded,
// so a refused write does not stop the load.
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

// Returns -1 only when the release has no loader, the path is null or the file cannot be opened.
// Otherwise it returns 0, even if lines were skipped or writes were refused. A line is skipped
// when it does not start with ':' or its count, offset or type field is not hex.
int bcm_load_intel_hex(const char *path, uint32_t *launch_address)
{
    if (!bcm_svc.release->bcm_intel_hex_loader || path == nullptr)
        return -1;
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path, "re"), std::fclose);
    if (!file)
        return -1;
    // Write RAM carries the 4-byte address and at most 251 data bytes.
    constexpr size_t max_data = 251;
    // The upper 16 address bits come from the latest type-4 record. Data records before any type-4
    // record therefore land in the low 64 KiB.
    uint32_t upper = 0;
    bool have_first = false;
    uint32_t first_address = 0;
    uint8_t first_data[max_data] = {};
    size_t first_length = 0;
    // A line longer than 127 characters comes back in pieces. A later piece is skipped unless it
    // happens to start with ':'.
    char line[128];
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        uint32_t count = 0, offset = 0, type = 0;
        if (line[0] != ':' || !hex_field(line + 1, 2, count) || !hex_field(line + 3, 4, offset) ||
            !hex_field(line + 7, 2, type))
            continue;
        os_log(strelkit_log, OS_LOG_DEBUG, "count = 0x%02X addressOffset = 0x%04X type = 0x%02X", count, offset,
               type);
        const char *digits = line + 9;
        // Type 4 sets the extended linear address. If its four digits are not hex, the previous
        // base stays.
        if (type == 4) {
            uint32_t base = 0;
            if (hex_field(digits, 4, base))
                upper = base;
            os_log(strelkit_log, OS_LOG_DEBUG, " addressOffset = 0x%04X addressBase = 0x%04X inAddress = 0x%08X",
                   offset, upper, upper << 16);
            continue;
        }
        // Every other record type, including end-of-file, is ignored, and reading goes on to the
        // end of the file.
        if (type != 0)
            continue;
        // The data digits, in pairs, less the last pair (the checksum); an odd
        // digit left over is dropped.
        size_t pairs = 0;
        // The record's count field is not used and the checksum is not checked. For
        // ":0400100001020304F0", the digits "01020304F0" make 5 pairs, so length is 4.
        while (hci_hex_digit(digits[pairs * 2]) >= 0 && hci_hex_digit(digits[pairs * 2 + 1]) >= 0)
            ++pairs;
        const size_t length = pairs > 0 ? std::min(pairs - 1, max_data) : 0;
        uint8_t data[max_data] = {};
        for (size_t i = 0; i < length; ++i)
            data[i] = static_cast<uint8_t>(hci_hex_digit(digits[i * 2]) << 4 | hci_hex_digit(digits[i * 2 + 1]));
        // For example, an upper value of 0x0021 and an offset of 0x0010 give 0x00210010.
        const uint32_t address = (upper << 16) + offset;
        os_log(strelkit_log, OS_LOG_DEBUG, " inAddress = 0x%08X inLength = 0x%08X inData[0-3] = 0x%02X%02X%02X%02X...",
               address, static_cast<uint32_t>(length), data[0], data[1], data[2], data[3]);
        // The first data record is held back and written after all the others. Its address becomes
        // the launch address.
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
        // After a record at or above 0x01000000 is written, reading stops. The held first record
        // is still sent.
        if ((address >> 24) != 0)
            break;
    }
    if (have_first) {
        os_log(strelkit_log, OS_LOG_DEBUG,
               " firstAddress = 0x%08X firstLength = 0x%08X firstData[0-3] = 0x%02X%02X%02X%02X...", first_address,
               static_cast<uint32_t>(first_length), first_data[0], first_data[1], first_data[2], first_data[3]);
        write_ram(first_address, first_data, first_length);
    }
    // Also returns 0 when the file held no data record. In that case *launch_address is left
    // untouched.
    return 0;
}
