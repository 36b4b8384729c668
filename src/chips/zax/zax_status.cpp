// The status block of ZAX_OP_SYSTEM_STATUS: platform query, MAC bin id and the
// system status report; the LMP subversion and the HCD choice by it.
#include "chips/zax/zax.h"
#include "chips/zax/zax_link.h"
#include "chips/zax/zax_services.h"
#include "firmware/hcd_file_choice.h"
#include "os/log.h"
#include "transport/hci_identity.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

constinit zax_sw_version_record zax_sw_version = {8, 32};

namespace {

constexpr auto STATUS_PACKET = h4_packet<4>(ZAX_OP_SYSTEM_STATUS);
// Return parameters that a whole answer carries: the two firmware versions
// (8 words).
constexpr size_t FW_VERSION_RETURNED = 16;
// Reported lengths from this one on carry the long form of the block.
constexpr uint64_t LONG_STATUS_LENGTH = 61;
// The MAC bin id's place in the long block, from the field base.
constexpr int MAC_BIN_ID_OFFSET = 27;

// The field base F of a status block from its software version: 9 when the
// block carries a patch byte (1.11 and later, but for 8.32), else 8.
int layout_base(uint8_t major, uint8_t minor)
{
    if (major == 8 && minor == 32)
        return 8;
    return (major > 1 || (major == 1 && minor >= 11)) ? 9 : 8;
}

constexpr const char *platform_names[] = {"FPGA", "BGA", "KELP"};

struct revision_row {
    uint8_t revision;
    int platform;
    const char *line;
};
constexpr revision_row revisions[] = {
    {0xFF, ZAX_PLATFORM_FPGA, "CHIP is: FPGA\n"},
    {0x20, ZAX_PLATFORM_BGA, "CHIP is: BGA\n"},
    {0x0F, ZAX_PLATFORM_KELP, "CHIP is: KELP\n"},
};

const revision_row *revision_of(uint8_t revision)
{
    for (const revision_row &row : revisions)
        if (row.revision == revision)
            return &row;
    return nullptr;
}

// Checks a status answer, remembers the software version and logs the
// layout: the field base F (8 or 9), or -1 for a bad answer.
int status_field_base(const hci_event &event)
{
    const uint8_t *b = event.bytes;
    if (!hci_event_confirms(event, ZAX_OP_SYSTEM_STATUS)) {
        errno = EBADMSG;
        os_log(strelkit_log, OS_LOG_ERROR,
               "EVNT: Invalid opcode Got:[0x%x 0x%x 0x%x 0x%x 0x%x 0x%x], waiting for [0x%x] !", b[2], b[3], b[4],
               b[5], b[6], b[7], ZAX_OP_SYSTEM_STATUS);
        return -1;
    }
    const uint8_t major = b[6];
    const uint8_t minor = b[7];
    zax_sw_version = {major, minor};
    const int base = layout_base(major, minor);
    if (major == 8 && minor == 32)
        os_log(strelkit_log, OS_LOG_INFO, "Default ZAX BGA SW version: %d.%d, chip revision: %d, chip mode=%d", b[6],
               b[7], b[8], b[9]);
    else if (base == 9)
        os_log(strelkit_log, OS_LOG_INFO, "SW version: %d.%d.%d, chip revision: %d, chip mode=%d", b[6], b[7], b[8],
               b[9], b[10]);
    else
        os_log(strelkit_log, OS_LOG_INFO, "SW version: %d.%d, chip revision: %d, chip mode=%d", b[6], b[7], b[8],
               b[9]);
    return base;
}

// Sends ZAX_OP_SYSTEM_STATUS as a raw packet and reads the first Command Complete, which
// status_field_base then checks.
bool request_status(hci_event &event)
{
    hci_exchange x;
    if (hci_exchange_send(x, {.packet = STATUS_PACKET}) != 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "FAILED");
        return false;
    }
    const hci_outcome outcome = hci_exchange_wait(x, {.foreign_ends = true});
    event = outcome.event;
    return outcome.how != HCI_ANSWER_NONE;
}

struct version4 {
    unsigned v[4];
};

// The status lines, one row each: the text and the block bytes, high byte first.
struct status_line {
    const char *label;
    uint8_t offset; // of the field's lowest byte, from F
    uint8_t size;
};
constexpr status_line short_lines[] = {
    {"Chip Revision:               ", 0, 1}, {"Chip mode:                   ", 1, 1},
    {"ROOT Clock:                  ", 2, 2}, {"Slow Clock used:             ", 4, 1},
    {"Process Type:                ", 5, 1}, {"ODP proccess:                ", 6, 1},
};
constexpr status_line long_lines[] = {
    {"Deep Sleep Mode:             ", 7, 1},  {"Whitening Mode:              ", 8, 1},
    {"CDC Mode:                    ", 9, 1},  {"Hopping Mode:                ", 10, 1},
    {"HCI UART Baud Rate:          ", 11, 4}, {"Temperature Index:           ", 15, 1},
    {"Detected Temperature:        ", 16, 1}, {"FREF/TCXO Clock:             ", 17, 2},
    {"PLL Sharing Running Mode:    ", 19, 1}, {"RF Type:                     ", 20, 1},
    {"RTL Version:                 ", 21, 2}, {"FPGA User Code:              ", 23, 4},
    {"MAC bin id:                  ", 27, 4}, {"PHY bin id:                  ", 31, 4},
};

void print_lines(std::span<const status_line> lines, const hci_event &event, int base)
{
    for (const status_line &line : lines) {
        std::fputs(line.label, stdout);
        for (int i = line.size - 1; i >= 0; --i)
            std::printf("%02x", event.bytes[base + line.offset + i]);
        std::fputc('\n', stdout);
    }
}

} // namespace

const char *zax_platform_name(int platform)
{
    if (platform >= 0 && platform < static_cast<int>(std::size(platform_names)))
        return platform_names[platform];
    return "UNKNOWN";
}

int zax_get_platform()
{
    hci_event event;
    if (!request_status(event))
        return ZAX_PLATFORM_FAILED;
    const int base = status_field_base(event);
    if (base < 0)
        return ZAX_PLATFORM_FAILED;
    const revision_row *row = revision_of(event.bytes[base]);
    return row != nullptr ? row->platform : ZAX_PLATFORM_FPGA;
}

uint32_t zax_read_mac_bin_id()
{
    hci_event event;
    if (!hci_query(ZAX_OP_SYSTEM_STATUS, event, 0) || event.reported < LONG_STATUS_LENGTH)
        return 0;
    // The MAC bin id at F+27 of the long layout that the chip's own software
    // version gives.
    const int at = layout_base(event.bytes[6], event.bytes[7]) + MAC_BIN_ID_OFFSET;
    if (static_cast<size_t>(at) + 4 > event.whole().size())
        return 0;
    const uint32_t id = event.u32(static_cast<size_t>(at));
    os_log(strelkit_log, OS_LOG_INFO, "MAC bin id: 0x%08x.\n", id);
    return id;
}

int zax_print_system_status()
{
    constexpr int FAILED = 0xFFFF;
    char text[1024] = {};
    const char *label = platform_svc.chip_name();

    hci_event event;
    if (!hci_query(ZAX_OP_FIRMWARE_VERSIONS, event, FW_VERSION_RETURNED))
        return FAILED;
    version4 mac{{event.u16(6), event.u16(8), event.u16(10), event.u16(12)}};
    version4 phy{{0, 0, 0, 0}};
    if (label != nullptr) {
        if (std::strcmp(label, "ORVEX_VS1") == 0)
            phy = {{event.u16(14), event.u16(16), event.u16(18), event.u16(20)}};
        else if (std::strcmp(label, "ORVEX_VS2") == 0 || std::strcmp(label, "ORVEX_VS2_5") == 0)
            phy = {{event.u16(14), event.u16(18), event.u16(16), event.u16(20)}};
        else
            label = nullptr;
    }
    if (label != nullptr)
        std::snprintf(text, sizeof text, "MAC FW Version: %u.%u.%u.%u, PHY FW Version: %u.%u.%u.%u", mac.v[0],
                      mac.v[1], mac.v[2], mac.v[3], phy.v[0], phy.v[1], phy.v[2], phy.v[3]);
    platform_svc.current_file_set(text);

    if (!request_status(event))
        return FAILED;
    std::printf("pktlen %lu\n", static_cast<unsigned long>(event.reported));
    const int base = status_field_base(event);
    if (base < 0)
        return FAILED;
    if (const revision_row *row = revision_of(event.bytes[base]))
        std::fputs(row->line, stdout);
    std::printf("MAC FW Version:              %u.%u.%u.%u\n", mac.v[0], mac.v[1], mac.v[2], mac.v[3]);
    std::printf("PHY FW Version:              %u.%u.%u.%u\n", phy.v[0], phy.v[1], phy.v[2], phy.v[3]);
    print_lines(short_lines, event, base);
    if (event.reported >= LONG_STATUS_LENGTH)
        print_lines(long_lines, event, base);

    if (!hci_query(HCI_OP_READ_BD_ADDR, event, HCI_BD_ADDR_RETURNED))
        return FAILED;
    const uint8_t *b = event.bytes + HCI_BD_ADDR_AT;
    std::printf("Bluetooth Address:           %02x:%02x:%02x:%02x:%02x:%02x\n", b[5], b[4], b[3], b[2], b[1], b[0]);
    return 0;
}

uint16_t zax_read_lmp_subversion()
{
    const int32_t subversion = hci_read_lmp_subversion();
    return subversion < 0 ? 0 : static_cast<uint16_t>(subversion);
}

std::optional<std::string> zax_select_hcd_by_subversion(const char *choice)
{
    return hcd_choose_by_subversion(choice);
}
