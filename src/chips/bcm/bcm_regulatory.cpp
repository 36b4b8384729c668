// bcm -x: the regulatory power table, in one command or in chunks.
#include "catalogue/release_traits.h"
#include "chips/bcm/bcm.h"
#include "chips/bcm/bcm_link.h"
#include "chips/bcm/bcm_services.h"
#include "firmware/regulatory.h"
#include "os/log.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace {

// Each chunk carries a 2-byte count of chunks still to come, then up to 207 table bytes.
constexpr size_t PTB_CHUNK_DATA = 207;
constexpr size_t PTB_WHOLE_MAX = 250; // larger tables go in chunks
// Used only for chips missing from the table. For those chips, bcm_load_regulatory returns before
// sending anything, so the value only reaches the log.
constexpr int32_t DEFAULT_SIZE = 210;
// Returned when the chip refuses the table or a chunk of it.
constexpr int REGULATORY_REFUSED = 23;

enum ptb_source { PTB_NONE, PTB_EMBEDDED, PTB_FILE };

constexpr std::string_view large_4377b2_boards[] = {"Brantle", "Quillet", "SorrelB"};
constexpr std::string_view large_4378b1_boards[] = {"Gavotte"};

// size is the table length in bytes. board_size replaces it when the current firmware file names
// one of boards.
struct ptb_chip {
    std::string_view label;
    int32_t size;
    std::span<const std::string_view> boards; // firmware names that need the larger table
    int32_t board_size;
    ptb_source source;
    // Applied only on releases with bcm_newer_chips; see bcm_load_regulatory.
    bool failure_is_success; // a chip that may run without a table
};

// This table is used when the release has bcm_newer_chips. chips_release_136 lacks BCM4377B3, both
// BCM4387 rows and the larger BCM4378B1 board.
constexpr ptb_chip chips_current[] = {
    {"BCM4377B2", 250, large_4377b2_boards, 378, PTB_FILE, false},
    {"BCM4377B3", 250, {}, 0, PTB_FILE, false},
    {"BCM4378B1", 520, large_4378b1_boards, 786, PTB_FILE, false},
    {"BCM4387C0", 260, {}, 0, PTB_FILE, true},
    {"BCM4387C2", 520, {}, 0, PTB_FILE, false},
    {"BCM4355C0", 210, {}, 0, PTB_EMBEDDED, false},
    {"BCM43430B1", 210, {}, 0, PTB_EMBEDDED, false},
    {"BCM4357B1", 210, {}, 0, PTB_EMBEDDED, false},
    {"BCM4355C1", 210, {}, 0, PTB_EMBEDDED, false},
};

constexpr ptb_chip chips_release_136[] = {
    {"BCM4377B2", 250, large_4377b2_boards, 378, PTB_FILE, false},
    {"BCM4378B1", 520, {}, 0, PTB_FILE, false},
    {"BCM4355C0", 210, {}, 0, PTB_EMBEDDED, false},
    {"BCM43430B1", 210, {}, 0, PTB_EMBEDDED, false},
    {"BCM4357B1", 210, {}, 0, PTB_EMBEDDED, false},
    {"BCM4355C1", 210, {}, 0, PTB_EMBEDDED, false},
};

// Exact match on the label; the first matching row wins.
const ptb_chip *find_chip(const char *label)
{
    if (label == nullptr)
        return nullptr;
    std::span<const ptb_chip> rows = bcm_svc.release->bcm_newer_chips ? std::span<const ptb_chip>(chips_current)
                                                                        : std::span<const ptb_chip>(chips_release_136);
    for (const ptb_chip &row : rows)
        if (row.label == label)
            return &row;
    return nullptr;
}

// Searches the first 1024 characters of the current file name for a board name, treating null as
// empty. For BCM4377B2, a name containing "Quillet" gives 378; otherwise the result is 250.
int32_t expected_size(const ptb_chip *chip, const char *current_file)
{
    if (chip == nullptr)
        return DEFAULT_SIZE;
    const std::string_view file(current_file != nullptr ? current_file : "");
    const std::string_view head = file.substr(0, std::min<size_t>(file.size(), 1024));
    for (std::string_view board : chip->boards)
        if (!board.empty() && head.find(board) != std::string_view::npos)
            return chip->board_size;
    return chip->size;
}

int send_whole(std::span<const uint8_t> table)
{
    hci_event answer;
    if (hci_command_status(BCM_OP_WRITE_REGULATORY_TABLE, table, answer) != 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "Error in sending regulatory data");
        return REGULATORY_REFUSED;
    }
    return 0;
}

// count rounds up: 520 bytes make 3 chunks of 207, 207 and 106 bytes, headed 2, 1 and 0. Each
// chunk is sent as the full 209-byte buffer, so the last one is zero-padded. A failed chunk does
// not stop the rest, but any failure makes the result REGULATORY_REFUSED.
int send_chunks(std::span<const uint8_t> table)
{
    const size_t count = (table.size() + PTB_CHUNK_DATA - 1) / PTB_CHUNK_DATA;
    bool failed = false;
    for (size_t k = 1; k <= count; ++k) {
        const size_t sent = (k - 1) * PTB_CHUNK_DATA;
        const size_t remaining = table.size() - sent;
        os_log(strelkit_log, OS_LOG_INFO, "Now sending ptb chunk %u of %u, %u bytes remaining",
               static_cast<unsigned>(k), static_cast<unsigned>(count), static_cast<unsigned>(remaining));
        uint8_t chunk[2 + PTB_CHUNK_DATA] = {};
        const size_t bytes = std::min(remaining, PTB_CHUNK_DATA);
        le_put16(chunk, static_cast<uint16_t>(count - k));
        std::memcpy(chunk + 2, table.data() + sent, bytes);
        char title[64];
        std::snprintf(title, sizeof title, "Loading %u bytes of ptb data", static_cast<unsigned>(bytes));
        os_log_hex(strelkit_log, OS_LOG_INFO, title, chunk);
        hci_event answer;
        if (hci_command_status(BCM_OP_WRITE_REGULATORY_CHUNK, chunk, answer) != 0) {
            os_log(strelkit_log, OS_LOG_ERROR, "Error in sending regulatory data in chunk %u", static_cast<unsigned>(k));
            failed = true;
        }
    }
    return failed ? REGULATORY_REFUSED : 0;
}

} // namespace

// Embedded tables come from the platform store by product hash. File tables come from the PTB
// loader, which is given the expected size.
int bcm_load_regulatory()
{
    const char *label = platform_svc.chip_name();
    const char *hash = platform_svc.product_hash();
    const ptb_chip *chip = find_chip(label);
    const int32_t size = expected_size(chip, platform_svc.current_file_get());
    os_log(strelkit_log, OS_LOG_INFO, "Expected ptb size is %d", size);
    // The table is allocated and the size logged before the early return for unknown or PTB_NONE
    // chips.
    std::vector<uint8_t> table(static_cast<size_t>(size), 0);

    int32_t result = 0;
    if (chip == nullptr || chip->source == PTB_NONE)
        return 0;
    if (chip->source == PTB_EMBEDDED) {
        result = platform_svc.regulatory_get(hash, table.data(), table.size());
    } else {
        os_log(strelkit_log, OS_LOG_DEBUG, "Chipset is %s, load regulatory data from file system", label);
        result = bcm_svc.regulatory_load_ptb(size, table.data());
    }
    if (result != 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "Unable to get regulatory data");
        // Only rows marked failure_is_success, now BCM4387C0, turn a failure into 0, and only on
        // newer-chip releases.
        return chip->failure_is_success && bcm_svc.release->bcm_newer_chips ? 0 : result;
    }
    os_log_hex(strelkit_log, OS_LOG_INFO, "Regulatory data ", table);

    // A 250-byte table goes whole. A 260-byte table goes as 2 chunks, of 207 and 53 bytes.
    int sent = table.size() > PTB_WHOLE_MAX ? send_chunks(table) : send_whole(table);
    if (sent != 0)
        return sent;
    os_log(strelkit_log, OS_LOG_INFO, "Regulatory data loaded successfully");
    return 0;
}
