// The regulatory power tables of the maker's chips: the product's blob of H4
// command records, written one by one, then the country code.
#include "chips/zax/zax.h"
#include "chips/zax/zax_link.h"
#include "chips/zax/zax_services.h"
#include "os/log.h"
#include "transport/hci_device.h"

#include <cerrno>
#include <cstring>

namespace {

// Bytes of the table that walk_records sends; load_tables picks this one unless the chip name is
// ORVEX_VS1.
constexpr uint16_t TABLE_LENGTH = 187;
constexpr uint16_t TABLE_LENGTH_VS1 = 98;

// These codes are what zax_download_power_tables returns; only DONE is zero.
enum power_table_result {
    POWER_TABLES_DONE = 0,
    POWER_TABLES_SEND_FAILED = 3,
    POWER_TABLES_NO_DATA = 22,
    POWER_TABLES_BAD_RECORD = 24,
    POWER_TABLES_NO_LABEL = 30,
    POWER_TABLES_NOT_CONFIRMED = 255,
};

// Writes the records from the start of the table until `expected` bytes are
// used up; never reads past the table.
int walk_records(const uint8_t (&table)[ZAX_POWER_TABLE_CAPACITY], uint16_t expected)
{
    // Counts down by each record's whole length; only an exact sum to zero ends the walk with
    // DONE.
    uint16_t left = expected;
    size_t at = 0;
    for (;;) {
        // A record spans its 4 header bytes plus the payload length at byte 3, so both must fit: a
        // record at byte 180 with length 10 needs 194 bytes of table.
        if (at + 4 > sizeof table || at + 4 + table[at + 3] > sizeof table) {
            errno = EBADMSG;
            os_log(strelkit_log, OS_LOG_ERROR,
                   "zax_download_power_tables: record at byte %zu reaches past the %zu-byte table", at, sizeof table);
            return POWER_TABLES_BAD_RECORD;
        }
        const uint8_t *record = table + at;
        // The table is zero-filled, so running into unused space stops here with BAD_RECORD.
        if (record[0] != H4_COMMAND) {
            errno = EBADMSG;
            os_log(strelkit_log, OS_LOG_ERROR,
                   "zax_download_power_tables: No HCI command at first byte-0x01, first byte=0x%x", record[0]);
            return POWER_TABLES_BAD_RECORD;
        }
        // A payload length byte of 6 gives a 10-byte packet.
        const size_t length = record[3] + 4u;
        hci_exchange x;
        if (hci_exchange_send(x, {.packet = {record, length}}) != 0) {
            os_log(strelkit_log, OS_LOG_ERROR, "zax_download_power_tables: FAILED to send Raw Bytes to Device IO");
            return POWER_TABLES_SEND_FAILED;
        }
        const uint16_t opcode = x.opcode;
        os_log(strelkit_log, OS_LOG_INFO, "zax_download_power_tables: Handle opcode 0x%04x", opcode);
        // No event is waited for this opcode; a 3 ms pause takes its place.
        if (opcode == ZAX_OP_UNANSWERED_RECORD) {
            platform_svc.pause_ms(3);
        } else if (zax_wait_command_complete(x) != 0) {
            os_log(strelkit_log, OS_LOG_ERROR, "zax_download_power_tables: Command result code was hosed!");
            return POWER_TABLES_NOT_CONFIRMED;
        } else {
            os_log(strelkit_log, OS_LOG_INFO, "zax_download_power_tables: opcode 0x%04x pass", opcode);
        }
        at += length;
        // A record that overshoots what is left makes this wrap, and the walk goes on until one of
        // the checks above stops it.
        left = static_cast<uint16_t>(left - length);
        if (left == 0) {
            os_log(strelkit_log, OS_LOG_DEFAULT, "Power tables download Done!");
            return POWER_TABLES_DONE;
        }
    }
}

int load_tables()
{
    uint8_t table[ZAX_POWER_TABLE_CAPACITY] = {};
    const char *hash = platform_svc.product_hash();
    const char *label = platform_svc.chip_name();
    // A null chip name also takes the full length.
    const uint16_t expected = label != nullptr && std::strcmp(label, "ORVEX_VS1") == 0 ? TABLE_LENGTH_VS1
                                                                                        : TABLE_LENGTH;
    // The table is looked up by the product hash; the device is flushed on both outcomes.
    if (platform_svc.regulatory_get(hash, table, sizeof table) != 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "Failed to find platform specific Regulatory Data");
        current_device.ops.flush(current_device.handle);
        return POWER_TABLES_NO_DATA;
    }
    // Only the expected bytes are dumped, not the whole capacity.
    os_log_hex(strelkit_log, OS_LOG_INFO, "Regulatory Data", {table, expected});
    current_device.ops.flush(current_device.handle);
    os_log(strelkit_log, OS_LOG_INFO, "Power tables exist for this device");
    // Checked only after the fetch and dump, so a nameless chip still logs its table but sends
    // none of it.
    if (platform_svc.chip_name() == nullptr) {
        errno = EBADMSG;
        return POWER_TABLES_NO_LABEL;
    }
    return walk_records(table, expected);
}

} // namespace

int zax_download_power_tables()
{
    const int result = load_tables();
    if (result != POWER_TABLES_DONE)
        os_log(strelkit_log, OS_LOG_ERROR, "Power tables download failed!!!");

    // The country code goes out after every download, a failed one too.
    const uint8_t country[] = {0x00};
    hci_event answer;
    // The country code byte goes out whatever load_tables returned, and its own failure is only
    // logged; the caller gets the table result.
    if (hci_command_status(ZAX_OP_SET_COUNTRY_CODE, country, answer) != 0)
        os_log(strelkit_log, OS_LOG_ERROR, "Unable to set country code");
    else
        os_log(strelkit_log, OS_LOG_DEBUG, "CC0 set successfully");
    return result;
}
