// bcm -Q: the factory radio calibration, as the extended set in chunks or as
// the TX and RX sets.
#include "catalogue/release_traits.h"
#include "chips/bcm/bcm.h"
#include "chips/bcm/bcm_link.h"
#include "chips/bcm/bcm_services.h"
#include "chips/calibration_failures.h"
#include "os/log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <zlib.h>

namespace {

// Bytes of the set carried by one extended-calibration chunk; each chunk adds a three-byte header
// in front of them.
constexpr size_t QUINTA_CHUNK_DATA = 230;
// The RX set must be exactly this long and goes to the chip as one piece.
constexpr size_t RX_SIZE = 206;
constexpr size_t TX_PIECE = 20;
// BCM4355B3's extended TX set holds TX_EXT_PIECES pieces of this size, the first at byte
// TX_EXT_FIRST, after a piece count at byte 8.
constexpr size_t TX_EXT_PIECE = 42;
constexpr size_t TX_EXT_PIECES = 32;
constexpr size_t TX_EXT_FIRST = 12;
// The verdict value that gets the "Wrong MSF version" text in the CRC error line; any other
// nonzero verdict is logged without text.
constexpr uint8_t MSF_VERSION_WRONG = 5;

// One chip that takes the extended set; label is compared with the whole chip name, so a name with
// a suffix does not match.
struct cal_chip {
    std::string_view label;
    bool beamforming; // takes the beamforming form of the extended set
};

// Release 146 and later: ten chips, two of them in the beamforming form.
constexpr cal_chip extended_chips_current[] = {
    {"BCM4355B3", false}, {"BCM4355C0", false}, {"BCM43430B1", false}, {"BCM4357B1", false},
    {"BCM4355C1", false}, {"BCM4377B2", false}, {"BCM4377B3", false},  {"BCM4378B1", true},
    {"BCM4387C0", false}, {"BCM4387C2", true},
};
// Release 136 knows seven of them: BCM4377B3, BCM4387C0 and BCM4387C2 are missing, so those chips
// fall back to the TX and RX sets.
constexpr cal_chip extended_chips_release_136[] = {
    {"BCM4355B3", false}, {"BCM4355C0", false}, {"BCM43430B1", false}, {"BCM4357B1", false},
    {"BCM4355C1", false}, {"BCM4377B2", false}, {"BCM4378B1", true},
};

// The log lines that differ between releases.
void log_tx_rx_missing(int result)
{
    if (bcm_svc.release->bcm_newer_chips)
        os_log(strelkit_log, OS_LOG_ERROR, "No cal data found, move along: %d", result);
    else
        os_log(strelkit_log, OS_LOG_ERROR, "No cal data here, move along: %d", result);
}

// On a release without the newer chips a missing plain extended set logs nothing here; the
// caller's own line still follows.
void log_extended_missing(bool beamforming, int result)
{
    const bool newer = bcm_svc.release->bcm_newer_chips;
    if (beamforming && newer)
        os_log(strelkit_log, OS_LOG_ERROR, "No cal data for beamforming, error: %d", result);
    else if (beamforming)
        os_log(strelkit_log, OS_LOG_ERROR, "No cal data for beamforming on 4378B1, error: %d", result);
    else if (newer)
        os_log(strelkit_log, OS_LOG_ERROR, "No cal data, error: %d", result);
}

// Devices whose factory data may be made for the old output-power range.
// Deterministic stand-ins for the device-property service's identifiers.
constexpr std::string_view old_range_device_types[] = {"c3e8a1f04b7d", "5a92d6e0c1f3"};

// A linear map for one key: a row value r becomes lround(slope * r + intercept).
struct temp_compensation {
    int8_t key;
    float slope;
    float intercept;
};

// Keys are distinct, so the lookup in rewrite_old_range finds at most one row; a key not in the
// table leaves its value as it was, capped.
constexpr temp_compensation compensation[] = {
    {0, 0.9607f, 1.1257f},
    {5, 0.9570f, 1.2436f},
    {9, 0.9591f, 0.9132f},
    {10, 0.9601f, 0.7290f},
    {15, 0.9552f, 0.8650f},
    {16, 0.9520f, 1.2523f},
    {18, 0.9571f, 0.8269f},
    {24, 0.9593f, 0.6751f},
    {26, 0.9757f, -0.6444f},
    {33, 0.9633f, 0.6570f},
    {35, 0.9620f, 0.8137f},
    {36, 0.9603f, 1.0213f},
    {37, 0.9632f, 0.6924f},
    {39, 0.9635f, 0.9001f},
    {40, 0.9605f, 1.1623f},
    {45, 0.9713f, 0.3025f},
    {48, 0.9572f, 1.2787f},
    {50, 0.9638f, 0.8305f},
    {53, 0.9591f, 0.9149f},
    {54, 0.9558f, 1.3334f},
    {55, 0.9669f, 0.5775f},
    {59, 0.9581f, 1.0789f},
    {60, 0.9560f, 1.2613f},
    {64, 0.9630f, 0.7875f},
    {65, 0.9610f, 0.9004f},
    {68, 0.9578f, 1.0612f},
    {70, 0.9539f, 1.2826f},
    {73, 0.9634f, 0.6696f},
    {74, 0.9534f, 1.2045f},
    {76, 0.9608f, 0.9115f},
    {78, 0.9544f, 1.1030f},
};

// Layout of the extended set and its TX segment.
constexpr size_t SET_SEGMENT_OFFSET = 24;
// Offsets into the set: the TX segment's start and length are little-endian 32-bit words at bytes
// 24 and 28, the header check value at 32.
constexpr size_t SET_SEGMENT_LENGTH = 28;
constexpr size_t SET_HEADER_CRC = 32;
// A zero byte here marks a set made for the old power range, the only case in which
// bcm_load_calibration calls rewrite_old_range.
constexpr size_t SET_POWER_RANGE = 37;
constexpr size_t SEGMENT_KEYS = 11;
// The 15 rows start at segment byte 46, each 40 bytes; row k is at 46 + 40k. Byte 0 holds the
// power, byte 1 a setting, bytes 4 to 12 the nine values, whose keys sit at segment bytes 11 to
// 19.
constexpr size_t SEGMENT_ROWS = 46;
constexpr size_t ROW_SIZE = 40;
constexpr size_t ROWS = 15;
constexpr size_t ROW_VALUES = 4;
constexpr size_t VALUES = 9;
constexpr uint8_t POWER_9_5_DBM = 38;
constexpr uint8_t POWER_13_5_DBM = 54;
constexpr uint8_t ROW_SETTING = 10;
// No value written into a rewritten row exceeds this.
constexpr int PAD_CAP = 150;
// The rows and keys end at segment byte 618; its check value follows them.
constexpr uint32_t SEGMENT_MIN_LENGTH = SEGMENT_ROWS + ROW_SIZE * (ROWS - 1) + 13 + 4;

using blob = std::unique_ptr<uint8_t, decltype(&std::free)>;

// A set from a bcm_svc getter; data owns the getter's buffer and frees it with std::free, and
// result is 0 only when data is present.
struct cal_set {
    blob data{nullptr, std::free};
    uint16_t length = 0;
    int result = 0;
};

// The getter reports through its return value and out-parameters; a zero return with no buffer is
// turned into -1 so callers need look at result alone.
cal_set read_set(bcm_blob_getter getter)
{
    cal_set set;
    uint8_t *copy = nullptr;
    set.result = getter(&copy, &set.length);
    set.data.reset(copy);
    if (set.result == 0 && copy == nullptr)
        set.result = -1;
    return set;
}

// Picks the list by release and returns the entry whose label equals the chip name, or null for a
// null name or a chip not listed.
const cal_chip *find_chip(const char *label)
{
    if (label == nullptr)
        return nullptr;
    std::span<const cal_chip> rows = bcm_svc.release->bcm_newer_chips
                                         ? std::span<const cal_chip>(extended_chips_current)
                                         : std::span<const cal_chip>(extended_chips_release_136);
    for (const cal_chip &row : rows)
        if (row.label == label)
            return &row;
    return nullptr;
}

// One debug line per byte, each with the prefix; used for the 13 bytes of a row and the 4 bytes of
// each check value.
void log_bytes(const char *prefix, const uint8_t *bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        os_log(strelkit_log, OS_LOG_DEBUG, "%s%x", prefix, bytes[i]);
}

uint8_t capped(int value)
{
    // The comparison is unsigned, so a negative value also becomes 150: -3 as uint32_t is far
    // above 150.
    if (static_cast<uint32_t>(value) > static_cast<uint32_t>(PAD_CAP)) {
        os_log(strelkit_log, OS_LOG_DEBUG, "Capping pad value to 150 for Temp compensation");
        return PAD_CAP;
    }
    return static_cast<uint8_t>(value);
}

// Recomputes one row of a set made for the old power range at 13.5 dBm.
void rewrite_old_range(uint8_t *set, size_t length)
{
    // Refused before the rewrite is announced: a set out of bounds gets none.
    const uint64_t s = le_get32(set + SET_SEGMENT_OFFSET);
    // Both words are widened to 64 bits, so s + l cannot wrap before the bounds test; the caller
    // has already checked that the set is longer than 37 bytes, so these reads stay inside it.
    const uint64_t l = le_get32(set + SET_SEGMENT_LENGTH);
    // SEGMENT_MIN_LENGTH is 46 + 40 * 14 + 13 + 4 = 623: the last row must fit and four bytes of
    // check value must follow it.
    if (s + l > length || l < SEGMENT_MIN_LENGTH) {
        os_log(strelkit_log, OS_LOG_ERROR, "Cal data segment out of bounds, sent unchanged");
        return;
    }
    os_log(strelkit_log, OS_LOG_DEBUG, "Msf file with old power range detected. Generate cal data for 13.5dBm");
    uint8_t *segment = set + s;
    uint8_t *row = nullptr;
    size_t k = 0;
    // Only the first row whose power byte is POWER_9_5_DBM is rewritten; later rows with the same
    // byte are left alone.
    for (; k < ROWS; ++k) {
        if (segment[SEGMENT_ROWS + ROW_SIZE * k] == POWER_9_5_DBM) {
            row = segment + SEGMENT_ROWS + ROW_SIZE * k;
            break;
        }
    }
    // No such row: the set is sent as it was, with its old check values.
    if (row == nullptr) {
        os_log(strelkit_log, OS_LOG_ERROR, "Error in SW calibration : %d", 20);
        return;
    }
    os_log(strelkit_log, OS_LOG_DEFAULT, "9.5dBm found : %d at row : %d", POWER_9_5_DBM, static_cast<int>(k));
    os_log(strelkit_log, OS_LOG_DEBUG, "Updated calibration offset index : %d",
           static_cast<int>(s + SEGMENT_ROWS + ROW_SIZE * k));
    os_log(strelkit_log, OS_LOG_DEBUG, "old calibration EDR data");
    log_bytes("", row, 13);

    // The row is changed in place, so send_extended later sends the rewritten bytes.
    row[0] = POWER_13_5_DBM;
    row[1] = ROW_SETTING;
    for (size_t i = 0; i < VALUES; ++i) {
        const uint8_t old_byte = row[ROW_VALUES + i];
        // The stored byte is read as signed, so 0xF6 is -10 here.
        const int r = static_cast<int8_t>(old_byte);
        const uint8_t key = segment[SEGMENT_KEYS + i];
        const temp_compensation *match = nullptr;
        for (const temp_compensation &t : compensation)
            if (static_cast<uint8_t>(t.key) == key)
                match = &t;
        int taken = -1;
        bool refused = match == nullptr;
        if (match != nullptr) {
            // Worked example: key 10 and r = 40 give 0.9601 * 40 + 0.7290 = 39.133, rounded to 39;
            // since 39 is within 10 of 40 and below 150, 39 is stored.
            const float product = match->slope * static_cast<float>(r);
            const float sum = product + match->intercept;
            const int v = static_cast<int>(std::lround(sum));
            // A result more than 10 away from the old value is not used; the old byte, capped, is
            // kept instead.
            if (v - r > 10 || r - v > 10) {
                os_log(strelkit_log, OS_LOG_ERROR, "This should NEVER happen. Something went horribly wrong");
                refused = true;
            } else {
                taken = capped(v);
            }
        }
        // The old byte is capped as unsigned, so a stored negative such as 0xF6 (246) becomes 150.
        if (refused)
            taken = capped(old_byte);
        row[ROW_VALUES + i] = static_cast<uint8_t>(taken);
    }

    // The segment's check value covers every segment byte before its own last four and is stored
    // there little-endian.
    const uint32_t segment_crc = static_cast<uint32_t>(crc32(0L, segment, static_cast<uInt>(l - 4)));
    le_put32(segment + l - 4, segment_crc);
    // The header check value covers the whole segment, including the check value just written, so
    // it must be computed second.
    const uint32_t header_crc = static_cast<uint32_t>(crc32(0L, segment, static_cast<uInt>(l)));
    le_put32(set + SET_HEADER_CRC, header_crc);

    os_log(strelkit_log, OS_LOG_DEBUG, "Updated quinta cal data :");
    log_bytes("", row, 13);
    log_bytes("Updated crc in tx segment : ", segment + l - 4, 4);
    log_bytes("Updated header segment crc : ", set + SET_HEADER_CRC, 4);
}

void send_extended(const uint8_t *set, size_t length)
{
    calibration_failures failures;
    // Chunk count rounds up: a 500-byte set gives 3 chunks, of 230, 230 and 40 bytes.
    const size_t count = (length + QUINTA_CHUNK_DATA - 1) / QUINTA_CHUNK_DATA;
    for (size_t i = 0; i < count; ++i) {
        // Byte 0 is 3 and every byte after the copied data stays zero, so the last chunk is padded
        // with zeros.
        uint8_t chunk[3 + QUINTA_CHUNK_DATA] = {3};
        // Bytes 1 and 2 count down to 0: for 3 chunks they carry 2, 1 and 0, so the chunk carrying
        // 0 is the last.
        le_put16(chunk + 1, static_cast<uint16_t>(count - 1 - i));
        const size_t at = i * QUINTA_CHUNK_DATA;
        std::memcpy(chunk + 3, set + at, std::min(QUINTA_CHUNK_DATA, length - at));
        hci_event answer;
        // A failed chunk is recorded and sending goes on; all chunks are sent and the failures
        // reported together afterwards.
        if (hci_command_status(BCM_OP_WRITE_EXTENDED_CALIBRATION, chunk, answer) != 0)
            calibration_failure_add(failures, static_cast<unsigned>(i));
        // The check's verdict is the first byte after the status.
        const std::span<const uint8_t> verdict = answer.return_parameters();
        if (!verdict.empty() && verdict[0] != 0)
            os_log(strelkit_log, OS_LOG_ERROR, "CRC error in Cal data %s",
                   verdict[0] == MSF_VERSION_WRONG ? "Wrong MSF version" : "");
    }
    if (failures.count != 0)
        calibration_failures_report(failures, "Extended calibration");
}

// One piece of the TX or RX set; a piece without an answer or refused is
// one of `failures`.
void send_piece(uint16_t opcode, const uint8_t *bytes, size_t length, unsigned piece, calibration_failures &failures)
{
    hci_event answer;
    if (hci_command_status(opcode, std::span<const uint8_t>(bytes, length), answer) != 0)
        calibration_failure_add(failures, piece);
}

void send_tx_rx(std::string_view label)
{
    // The RX set is read first; if it is missing the TX set is never asked for.
    cal_set rx = read_set(bcm_svc.rx_calibration);
    if (rx.result != 0) {
        log_tx_rx_missing(rx.result);
        return;
    }
    // Only BCM4355B3 takes the extended TX set; every other chip, including one with no name,
    // takes the plain one.
    const bool extended_tx = label == "BCM4355B3";
    cal_set tx = read_set(extended_tx ? bcm_svc.tx_calibration_ext : bcm_svc.tx_calibration);
    if (tx.result != 0) {
        log_tx_rx_missing(tx.result);
        return;
    }
    // The accepted TX sizes are 20, 320 and 1360 bytes.
    if (tx.length != 20 && tx.length != 320 && tx.length != 1360) {
        os_log(strelkit_log, OS_LOG_ERROR, "Invalid TX calibration data size.");
        return;
    }
    if (rx.length != RX_SIZE) {
        os_log(strelkit_log, OS_LOG_ERROR, "Invalid RX calibration data size.");
        return;
    }
    const uint8_t *t = tx.data.get();
    calibration_failures tx_failures;
    if (extended_tx) {
        // The 32 pieces reach byte 1355.
        if (tx.length < TX_EXT_FIRST + TX_EXT_PIECE * TX_EXT_PIECES) {
            os_log(strelkit_log, OS_LOG_ERROR, "Invalid TX calibration data size.");
            return;
        }
        const uint32_t pieces = le_get32(t + 8);
        if (pieces != TX_EXT_PIECES) {
            os_log(strelkit_log, OS_LOG_ERROR, "Invalid calibration data size for 4355B3 : 0x%x", pieces);
            return;
        }
        for (unsigned j = 0; j < TX_EXT_PIECES; ++j)
            send_piece(BCM_OP_WRITE_TX_CALIBRATION, t + TX_EXT_FIRST + TX_EXT_PIECE * j, TX_EXT_PIECE, j, tx_failures);
    } else {
        // The plain set goes in 20-byte pieces: 1 for 20 bytes, 16 for 320, 68 for 1360.
        for (unsigned j = 0; j < tx.length / TX_PIECE; ++j)
            send_piece(BCM_OP_WRITE_TX_CALIBRATION, t + TX_PIECE * j, TX_PIECE, j, tx_failures);
    }
    calibration_failures rx_failures;
    // RX is sent after all TX pieces, and both failure reports come after RX, TX first.
    send_piece(BCM_OP_WRITE_RX_CALIBRATION, rx.data.get(), RX_SIZE, 0, rx_failures);
    if (tx_failures.count != 0)
        calibration_failures_report(tx_failures, "TX calibration");
    if (rx_failures.count != 0)
        calibration_failures_report(rx_failures, "RX calibration");
}

} // namespace

// Always returns 0: missing or refused data is only logged. An unlisted chip goes straight to the
// TX and RX sets; a listed chip without an extended set falls back to them.
int bcm_load_calibration()
{
    const char *label = platform_svc.chip_name();
    os_log(strelkit_log, OS_LOG_DEBUG, "Chipset is %s", label != nullptr ? label : "(none)");
    const cal_chip *chip = find_chip(label);
    if (chip == nullptr) {
        os_log(strelkit_log, OS_LOG_DEBUG, "Chipset does not support quinta cal");
        send_tx_rx(label != nullptr ? label : "");
        return 0;
    }
    // The beamforming form of the set is read only for chips so marked in the list.
    cal_set set = read_set(chip->beamforming ? bcm_svc.quinta_calibration_bf : bcm_svc.quinta_calibration);
    if (set.result != 0) {
        log_extended_missing(chip->beamforming, set.result);
        os_log(strelkit_log, OS_LOG_DEFAULT, "No quinta cal data. Load extended calibration for Corvo");
        send_tx_rx(chip->label);
        return 0;
    }
    const std::span<const uint8_t> bytes(set.data.get(), set.length);
    char title[96];
    // The set is dumped before it is sent for beamforming chips always, and for other chips only
    // on releases with the newer chips.
    if (chip->beamforming) {
        std::snprintf(title, sizeof title, "Cal data for beamforming to be loaded (%d bytes)", set.length);
        os_log_hex(strelkit_log, OS_LOG_INFO, title, bytes);
    } else if (bcm_svc.release->bcm_newer_chips) {
        std::snprintf(title, sizeof title, "Cal data to be loaded (%d bytes)", set.length);
        os_log_hex(strelkit_log, OS_LOG_INFO, title, bytes);
    }
    // Only BCM4355C0 on one of old_range_device_types is checked for the old power range; on any
    // other chip or device the set is sent as read.
    if (chip->label == "BCM4355C0" &&
        platform_svc.device_is_one_of(std::span<const std::string_view>(old_range_device_types))) {
        if (set.length <= SET_POWER_RANGE)
            os_log(strelkit_log, OS_LOG_ERROR, "Cal data segment out of bounds, sent unchanged");
        else if (set.data.get()[SET_POWER_RANGE] == 0)
            rewrite_old_range(set.data.get(), set.length);
    }
    send_extended(set.data.get(), set.length);
    return 0;
}
