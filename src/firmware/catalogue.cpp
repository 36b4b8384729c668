/*
 * Keeps a process-wide table of firmware rows, registered through fw_catalogue_add, and picks the
 * row that fits the running device by product hash, chip name and vendor label. The lookup
 * functions recompute the device identity from platform_svc on each call. Once a lookup that was
 * given a chip name succeeds, its index is cached in fw_catalogue_state and is returned for every
 * later lookup. current_entry, rewind, default_file and size all work on that current row. The
 * name of the firmware last chosen is kept apart in a fixed buffer.
 */
#include "firmware/catalogue.h"

#include "catalogue/release_traits.h"
#include "os/log.h"
#include "platform/device_tree.h"
#include "platform/platform_services.h"
#include "platform/product_identity.h"

#include <cstdlib>
#include <cstring>

// Starts with no table, no rows, no cached index (-1) and no refusal logged yet.
constinit fw_catalogue fw_catalogue_state{nullptr, 0, -1, false};

namespace {

// Holds at most 1023 characters plus the terminator, so longer text is cut by fw_current_file_set.
constinit char current_file[1024] = "";

// Maps a vendor code to its short label. Rows marked dev_prod_stat count only when the release
// traits enable those labels.
struct vendor_row {
    int32_t code;
    const char *label;
    bool dev_prod_stat; // absent from the tables that lack these codes
};

// Searched in order by fw_vendor_label, so the first row that qualifies decides the label.
constexpr vendor_row vendor_rows[] = {
    {vendor_code("  ty"), "TY", false},   {vendor_code(" dev"), "DEV", true},
    {vendor_code(" tdk"), "TDK", false},  {vendor_code(" usi"), "USI", false},
    {vendor_code("mits"), "MIT", false},  {vendor_code("mura"), "MUR", false},
    {vendor_code("prod"), "PROD", true},  {vendor_code("smco"), "SMC", false},
    {vendor_code("stat"), "STA", true},
};

// A null on either side never matches, not even two nulls, so a row with a null field never equals
// any query.
bool same_text(const char *a, const char *b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// Gives a writable row so that rewind can reset its cursor. It is null whenever the device's row
// cannot be found.
firmware_entry *current_entry()
{
    int32_t index = fw_catalogue_current_index();
    if (index < 0)
        return nullptr;
    return &fw_catalogue_state.entries[index];
}

} // namespace

// Stores the caller's pointers as they are, so the strings and the image must stay valid as long
// as the catalogue.
int32_t fw_catalogue_add(const char *hash, const char *chip, const char *vendor, start_sequence boot,
                         start_sequence init, start_sequence deepsleep, const char *file, const char *ptb_pattern,
                         int32_t size, const uint8_t *image, const char *sha256)
{
    fw_catalogue &catalogue = fw_catalogue_state;
    if (catalogue.entries == nullptr) {
        // Lives for the whole process; calloc runs no constructor before main.
        catalogue.entries = static_cast<firmware_entry *>(std::calloc(FW_CATALOGUE_CAPACITY, sizeof(firmware_entry)));
        if (catalogue.entries == nullptr)
            return FW_CATALOGUE_FULL;
    }
    // The table is fixed at FW_CATALOGUE_CAPACITY rows. A failed allocation above returns the same
    // FW_CATALOGUE_FULL code.
    if (catalogue.count >= FW_CATALOGUE_CAPACITY) {
        os_log(strelkit_log, OS_LOG_ERROR, "Out of memory, can't add %s_%s_%s.", hash, chip, vendor);
        return FW_CATALOGUE_FULL;
    }
    // cursor 0 makes the first embedded read start at the beginning of the image.
    catalogue.entries[catalogue.count] = firmware_entry{
        .hash = hash,
        .chip = chip,
        .vendor = vendor,
        .file = file,
        .ptb_pattern = ptb_pattern,
        .size = size,
        .image = image,
        .sha256 = sha256,
        .boot = boot,
        .init = init,
        .deepsleep = deepsleep,
        .cursor = 0,
    };
    ++catalogue.count;
    return 0;
}

// For example, a code that matches only a dev_prod_stat row, under traits whose flag is false,
// falls through to "ALL".
const char *fw_vendor_label(int32_t code, const release_traits &traits)
{
    for (const vendor_row &row : vendor_rows) {
        if (row.code == code && (!row.dev_prod_stat || traits.vendor_labels_dev_prod_stat))
            return row.label;
    }
    return "ALL";
}

const char *fw_module_vendor_label() { return fw_vendor_label(platform_svc.manufacturer(), strelkit_release); }

// The first row in registration order that matches wins. The hash must be equal, the chip must be
// equal when one is given, and the row's vendor must be the label or "ALL".
int32_t fw_catalogue_find(const char *hash, const char *chip, const char *vendor_label)
{
    fw_catalogue &catalogue = fw_catalogue_state;
    // A cached index ignores the arguments entirely, so the first lookup that had a chip fixes the
    // answer for the rest of the run.
    if (catalogue.current_index != -1)
        return catalogue.current_index;
    for (uint32_t i = 0; i < catalogue.count; ++i) {
        const firmware_entry &row = catalogue.entries[i];
        if (!same_text(row.hash, hash))
            continue;
        if (chip != nullptr && !same_text(row.chip, chip))
            continue;
        if (!same_text(row.vendor, vendor_label) && !same_text(row.vendor, "ALL"))
            continue;
        const auto index = static_cast<int32_t>(i);
        // A lookup without a chip is not cached, so it is tried again once a chip name becomes
        // available.
        if (chip != nullptr)
            catalogue.current_index = index;
        return index;
    }
    return -1;
}

namespace {

// On PCIe a missing chip label is missing for good: its composition failed.
// Where the product's rows for the vendor name several chips, the first of
// them may be another chip's firmware, which the file's digest cannot tell.
bool chip_label_needed(const char *hash, const char *chip, const char *vendor_label)
{
    const fw_catalogue &catalogue = fw_catalogue_state;
    // A known chip, an already cached row, or a transport other than PCIe needs no refusal. For
    // example, if the product's rows for the vendor name chips A then B, this returns true, while
    // A then A returns false.
    if (chip != nullptr || catalogue.current_index != -1 || platform_svc.transport_kind() != TRANSPORT_PCIE)
        return false;
    const char *first_chip = nullptr;
    for (uint32_t i = 0; i < catalogue.count; ++i) {
        const firmware_entry &row = catalogue.entries[i];
        if (!same_text(row.hash, hash) || (!same_text(row.vendor, vendor_label) && !same_text(row.vendor, "ALL")))
            continue;
        if (first_chip == nullptr)
            first_chip = row.chip;
        else if (!same_text(row.chip, first_chip))
            return true;
    }
    return false;
}

} // namespace

int32_t fw_catalogue_find_for_device(const char *hash, const char *chip, const char *vendor_label)
{
    if (chip_label_needed(hash, chip, vendor_label)) {
        // Every lookup of the run meets the same missing label: once is enough.
        if (!fw_catalogue_state.label_refusal_said)
            os_log(strelkit_log, OS_LOG_ERROR,
                   "Chip label missing for product %s, whose rows name several chips: no firmware row taken", hash);
        // Set on every refusal, so only the first one is logged.
        fw_catalogue_state.label_refusal_said = true;
        return -1;
    }
    return fw_catalogue_find(hash, chip, vendor_label);
}

const firmware_entry *fw_catalogue_entry(int32_t index)
{
    // Rejects negatives and indices at or past count, including -1 from a failed lookup.
    if (index < 0 || static_cast<uint32_t>(index) >= fw_catalogue_state.count)
        return nullptr;
    return &fw_catalogue_state.entries[index];
}

// Queries the platform afresh on each call. A cached index still short-circuits inside
// fw_catalogue_find.
int32_t fw_catalogue_current_index()
{
    const char *hash = platform_svc.product_hash();
    if (hash == nullptr)
        return -1;
    const char *chip = platform_svc.chip_name();
    const char *vendor = fw_module_vendor_label();
    const int32_t index = fw_catalogue_find_for_device(hash, chip, vendor);
    // Returns -1 both for a failed lookup and for an index outside the rows.
    return fw_catalogue_entry(index) != nullptr ? index : -1;
}

int32_t fw_catalogue_rewind()
{
    firmware_entry *row = current_entry();
    if (row == nullptr)
        return -1;
    // Only embedded images use the cursor; file reads ignore it.
    row->cursor = 0;
    return 0;
}

const char *fw_catalogue_default_file()
{
    const firmware_entry *row = current_entry();
    return row != nullptr ? row->file : nullptr;
}

int32_t fw_catalogue_size()
{
    const firmware_entry *row = current_entry();
    return row != nullptr ? row->size : -1;
}

void fw_current_file_set(const char *text)
{
    if (text == nullptr)
        text = "";
    // A text of 2000 characters keeps its first 1023, and null is stored as the empty string.
    const size_t length = strnlen(text, sizeof current_file - 1);
    std::memmove(current_file, text, length); // the text may be this very buffer
    current_file[length] = '\0';
}

const char *fw_current_file_get() { return current_file; }
