// The commands of the maker's own chips: one row per command.
#include "controller.h"

#include "os/little_endian.h"

#include <cstdio>
#include <string>

namespace {

// The HCI Command Disallowed code. It answers Apply SCO Path when no route is set and Launch RAM
// when no image records are pending.
constexpr uint8_t COMMAND_DISALLOWED = 0x0C;
// Inclusive bounds for Set UART Speed: 1200 and 4000000 are accepted, 1199 and 4000001 are
// refused.
constexpr uint32_t MIN_SPEED = 1200;
constexpr uint32_t MAX_SPEED = 4000000;

// The record keeps the opcode and every parameter byte, so sim_zax_records_h4 can write the record
// back out in H4 form.
sim_zax_record record_of(const sim_command_context &c)
{
    return {c.opcode, {c.params.begin(), c.params.end()}};
}

// On a size mismatch it answers Invalid Parameters and returns true, so the caller only has to
// return. On a match it sends nothing and returns false.
bool answer_if_not_size(sim_command_context &c, size_t size)
{
    if (c.params.size() == size)
        return false;
    c.chip.command_complete_status(c.opcode, SIM_HCI_INVALID_PARAMETERS);
    return true;
}

// ---- identity and status ---------------------------------------------------

void read_status(sim_command_context &c)
{
    // The answer is the success status followed by the block, so its length follows the software
    // version's layout: 10 bytes for 1.10 and 61 for a long block.
    std::vector<uint8_t> answer{SIM_HCI_SUCCESS};
    const std::vector<uint8_t> block = sim_zax_status_block(c.chip.zax_identity(), c.chip.zax());
    answer.insert(answer.end(), block.begin(), block.end());
    c.chip.command_complete(c.opcode, answer);
}

void read_versions(sim_command_context &c)
{
    // After the success status comes every MAC version number and then every PHY number, each as
    // 16-bit little-endian. Each number adds two bytes.
    std::vector<uint8_t> answer{SIM_HCI_SUCCESS};
    for (uint16_t v : c.chip.zax_identity().mac_version)
        le_append16(answer, v);
    for (uint16_t v : c.chip.zax_identity().phy_version)
        le_append16(answer, v);
    c.chip.command_complete(c.opcode, answer);
}

// ---- settings --------------------------------------------------------------

void write_bd_addr(sim_command_context &c)
{
    // Exactly six bytes are needed. For parameters 11 22 33 44 55 66, the loop below stores
    // bd_addr as 66 55 44 33 22 11.
    if (answer_if_not_size(c, 6))
        return;
    // Sent most significant byte first; held as Read BD_ADDR reports it.
    for (size_t i = 0; i < 6; ++i)
        c.chip.state().bd_addr[i] = c.params[5 - i];
    c.chip.command_complete_status(c.opcode, SIM_HCI_SUCCESS);
}

void set_uart_speed(sim_command_context &c)
{
    if (answer_if_not_size(c, 4))
        return;
    // The speed is four little-endian bytes, so 60 E3 16 00 reads as 1500000.
    const uint32_t speed = le_get32(c.params, 0);
    if (speed < MIN_SPEED || speed > MAX_SPEED) {
        c.chip.command_complete_status(c.opcode, SIM_HCI_INVALID_PARAMETERS);
        return;
    }
    // The new speed is kept in the state, and the status block's UART speed field then reports it.
    c.chip.zax().uart_speed = speed;
    // Answered at the old speed; the line follows afterwards.
    c.chip.command_complete_status(c.opcode, SIM_HCI_SUCCESS);
    c.chip.set_speed(speed);
}

void set_sleep_mode(sim_command_context &c)
{
    if (answer_if_not_size(c, 12))
        return;
    // Exactly twelve bytes are copied. They are kept whole, but the summary only reports that a
    // mode was set.
    std::array<uint8_t, 12> values{};
    std::copy(c.params.begin(), c.params.end(), values.begin());
    c.chip.zax().sleep_mode = values;
    c.chip.command_complete_status(c.opcode, SIM_HCI_SUCCESS);
}

void sco_routing(sim_command_context &c)
{
    // Route (0 PCM, 1 the transport), then four bytes of codec settings.
    if (c.params.size() != 5 || c.params[0] > 1) {
        c.chip.command_complete_status(c.opcode, SIM_HCI_INVALID_PARAMETERS);
        return;
    }
    c.chip.zax().sco_route = c.params[0];
    // A new route clears the applied flag, so Apply SCO Path has to follow each SCO Routing again.
    c.chip.zax().sco_path_applied = false;
    c.chip.command_complete_status(c.opcode, SIM_HCI_SUCCESS);
}

void apply_sco_path(sim_command_context &c)
{
    if (answer_if_not_size(c, 0))
        return;
    // Apply SCO Path only needs some route from SCO Routing to exist; which route it is does not
    // matter here.
    if (!c.chip.zax().sco_route) {
        c.chip.command_complete_status(c.opcode, COMMAND_DISALLOWED);
        return;
    }
    c.chip.zax().sco_path_applied = true;
    c.chip.command_complete_status(c.opcode, SIM_HCI_SUCCESS);
}

void random_seed(sim_command_context &c)
{
    // Exactly 24 bytes are required; each accepted command only raises the count.
    if (answer_if_not_size(c, 24))
        return;
    ++c.chip.zax().seeds; // the bytes themselves are not kept
    c.chip.command_complete_status(c.opcode, SIM_HCI_SUCCESS);
}

// ---- images ----------------------------------------------------------------

bool in_ram(uint32_t address, size_t length)
{
    // The length is checked against the window before anything is subtracted. The offset is
    // compared with size minus length instead of adding address and length, so no sum can wrap.
    // Traced: 0x0023FFFF passes with length 1 and fails with length 2.
    return address >= SIM_ZAX_RAM_BASE && length <= SIM_ZAX_RAM_SIZE &&
           address - SIM_ZAX_RAM_BASE <= SIM_ZAX_RAM_SIZE - length;
}

void write_ram(sim_command_context &c)
{
    // Address, then at least one data byte, all inside the RAM window.
    if (c.params.size() < 5 || !in_ram(le_get32(c.params, 0), c.params.size() - 4)) {
        c.chip.command_complete_status(c.opcode, SIM_HCI_INVALID_PARAMETERS);
        return;
    }
    // The whole record, address included, joins the pending image; nothing is written to any
    // memory model.
    c.chip.zax().image.push_back(record_of(c));
    c.chip.command_complete_status(c.opcode, SIM_HCI_SUCCESS);
}

void launch_ram(sim_command_context &c)
{
    // Only a 4-byte address is accepted; extra or missing bytes are refused before the image is
    // touched.
    if (c.params.size() != 4) {
        c.chip.command_complete_status(c.opcode, SIM_HCI_INVALID_PARAMETERS);
        return;
    }
    const uint32_t address = le_get32(c.params, 0);
    // The default launch address skips the window check. Any other address must have its one byte
    // inside the RAM window.
    if (address != SIM_ZAX_LAUNCH_DEFAULT && !in_ram(address, 1)) {
        c.chip.command_complete_status(c.opcode, SIM_HCI_INVALID_PARAMETERS);
        return;
    }
    sim_zax_state &zax = c.chip.zax();
    // A launch with no pending records is refused and keeps nothing, so every launched image holds
    // at least one record besides the launch.
    if (zax.image.empty()) {
        c.chip.command_complete_status(c.opcode, COMMAND_DISALLOWED);
        return;
    }
    // The launch record is part of the image: three Write RAM records followed by a launch make a
    // 4-record image.
    zax.image.push_back(record_of(c));
    zax.launched.push_back(std::move(zax.image));
    // The moved-from vector is cleared, so the next image starts empty whatever state the move
    // left it in.
    zax.image.clear();
    const auto &image = zax.launched.back();
    c.chip.note("ZAX", "image " + std::to_string(zax.launched.size()) + " launched: " +
                                      std::to_string(image.size()) + " records, " +
                                      std::to_string(sim_zax_records_h4(image).size()) + " bytes");
    c.chip.command_complete_status(c.opcode, SIM_HCI_SUCCESS);
}

// No Command Complete is sent. The record only joins the pending image and is counted at the next
// launch.
void unanswered_record(sim_command_context &c)
{
    // Part of the image; the host pauses instead of waiting for an answer.
    c.chip.zax().image.push_back(record_of(c));
}

// ---- calibration -----------------------------------------------------------

// One chunk of a calibration download: offset, length, last-chunk flag and
// the bytes. Answered with status 0 and a reason; a refused chunk is dropped.
void take_calibration_chunk(sim_command_context &c, uint8_t type, size_t header)
{
    // header is the parameter count before the data: 4 for the first generation and 7 by type.
    // Offset, length and last flag sit in its last four bytes, at 0, 2 and 3 for the first
    // generation and at 3, 5 and 6 by type.
    const std::span<const uint8_t> p = c.params;
    const uint16_t offset = le_get16(p, header - 4);
    const uint8_t length = p[header - 2];
    const bool last = p[header - 1] != 0;
    // operator[] creates an empty entry for a type not seen before. The refusal branch below
    // removes that entry again.
    sim_zax_calibration &cal = c.chip.zax().calibration[type];
    uint8_t reason = SIM_ZAX_CAL_OK;
    // Length is checked before order. Any chunk without the last flag must be exactly 240 bytes,
    // so a 500-byte download arrives as 240 bytes at offset 0, 240 at offset 240, and 20 with the
    // last flag at offset 480.
    if (length != p.size() - header || length > SIM_ZAX_CAL_CHUNK || length == 0 ||
        (!last && length != SIM_ZAX_CAL_CHUNK))
        reason = SIM_ZAX_CAL_BAD_LENGTH;
    else if (offset != 0 && (cal.complete || offset != cal.data.size()))
        reason = SIM_ZAX_CAL_OUT_OF_ORDER;
    // Offset 0 always restarts the type, even after a finished download. Any other offset must
    // continue an unfinished download exactly at its current end.
    if (reason == SIM_ZAX_CAL_OK) {
        if (offset == 0)
            cal = {}; // a new download of this type
        cal.data.insert(cal.data.end(), p.begin() + static_cast<std::ptrdiff_t>(header), p.end());
        ++cal.chunks;
        cal.complete = last;
        if (last)
            c.chip.note("ZAX", "calibration type " + std::to_string(type) + ": " +
                                              std::to_string(cal.data.size()) + " bytes in " +
                                              std::to_string(cal.chunks) + " chunks");
    } else if (cal.data.empty() && !cal.complete) {
        // Only an entry with no data that is not complete is removed, which is the one just
        // created. A refused chunk therefore leaves no empty type in the summary, while a running
        // download keeps the chunks it already took.
        c.chip.zax().calibration.erase(type);
    }
    // Every chunk that gets this far is answered with success status; a refusal shows only in the
    // reason byte.
    const uint8_t answer[] = {SIM_HCI_SUCCESS, reason};
    c.chip.command_complete(c.opcode, answer);
}

void calibration_chunk(sim_command_context &c)
{
    // First generation: offset (2), length, last flag, bytes.
    if (c.params.size() < 4) {
        // Too short to hold the header. The answer keeps its two-byte shape but carries Invalid
        // Parameters as the status.
        const uint8_t answer[] = {SIM_HCI_INVALID_PARAMETERS, 0};
        c.chip.command_complete(c.opcode, answer);
        return;
    }
    take_calibration_chunk(c, 0, 4);
}

void calibration_chunk_by_type(sim_command_context &c)
{
    // Type, two zero bytes, offset (2), length, last flag, bytes.
    if (c.params.size() < 7) {
        const uint8_t answer[] = {SIM_HCI_INVALID_PARAMETERS, 0};
        c.chip.command_complete(c.opcode, answer);
        return;
    }
    const uint8_t type = c.params[0];
    // Only types 6 and 7 followed by two zero bytes are taken. Others are refused through the
    // reason byte with success status, unlike a command that is too short.
    if ((type != 6 && type != 7) || c.params[1] != 0 || c.params[2] != 0) {
        const uint8_t answer[] = {SIM_HCI_SUCCESS, SIM_ZAX_CAL_UNKNOWN_TYPE};
        c.chip.command_complete(c.opcode, answer);
        return;
    }
    // The type byte keys the calibration map, so types 6 and 7 keep downloads separate from each
    // other and from the first generation's type 0.
    take_calibration_chunk(c, type, 7);
}

// ---- power tables ----------------------------------------------------------

void power_table_record(sim_command_context &c, size_t size, bool first)
{
    if (answer_if_not_size(c, size))
        return;
    sim_zax_state &zax = c.chip.zax();
    // Only a header clears the table and the country code, so a code set before a new header does
    // not carry over to it. Entries and limits append without checking that a header came first.
    if (first) {
        zax.power_table.clear(); // the first record begins a new table
        zax.country_code.reset();
    }
    zax.power_table.push_back(record_of(c));
    c.chip.command_complete_status(c.opcode, SIM_HCI_SUCCESS);
}

void power_table_header(sim_command_context &c)
{
    // Headers are 18 bytes, entries 17 and limits 9. Any other size is refused and leaves the
    // table unchanged.
    power_table_record(c, 18, true);
}

void power_table_entry(sim_command_context &c)
{
    power_table_record(c, 17, false);
}

void power_table_limit(sim_command_context &c)
{
    power_table_record(c, 9, false);
}

void set_country_code(sim_command_context &c)
{
    if (answer_if_not_size(c, 1))
        return;
    sim_zax_state &zax = c.chip.zax();
    // Any earlier code is replaced. The note reports how many power-table records exist at this
    // moment.
    zax.country_code = c.params[0];
    char text[80];
    snprintf(text, sizeof text, "country code 0x%02x over %zu power-table records", c.params[0],
             zax.power_table.size());
    c.chip.note("ZAX", text);
    c.chip.command_complete_status(c.opcode, SIM_HCI_SUCCESS);
}

// Each row pairs an opcode with a display name and its handler. sim_zax_commands hands out the
// whole table as a span.
constexpr sim_command_row rows[] = {
    {ZAX_OP_WRITE_BD_ADDR, "Write BD_ADDR", write_bd_addr},
    {BCM_OP_SET_SLEEP_MODE, "Set Sleep Mode", set_sleep_mode},
    {BCM_OP_WRITE_RAM, "Write RAM", write_ram},
    {BCM_OP_LAUNCH_RAM, "Launch RAM", launch_ram},
    {ZAX_OP_CALIBRATION_CHUNK, "Write Calibration Chunk", calibration_chunk},
    {ZAX_OP_CALIBRATION_CHUNK_BY_TYPE, "Write Calibration Chunk By Type", calibration_chunk_by_type},
    {ZAX_OP_POWER_TABLE_HEADER, "Power Table Header", power_table_header},
    {ZAX_OP_POWER_TABLE_ENTRY, "Power Table Entry", power_table_entry},
    {ZAX_OP_POWER_TABLE_LIMIT, "Power Table Limit", power_table_limit},
    {ZAX_OP_SET_COUNTRY_CODE, "Set Country Code", set_country_code},
    {ZAX_OP_SCO_ROUTING, "SCO Routing", sco_routing},
    {ZAX_OP_APPLY_SCO_PATH, "Apply SCO Path", apply_sco_path},
    {ZAX_OP_SYSTEM_STATUS, "Read System Status", read_status},
    {ZAX_OP_RANDOM_SEED, "Random Seed", random_seed},
    {ZAX_OP_SET_UART_SPEED, "Set UART Speed", set_uart_speed},
    {ZAX_OP_UNANSWERED_RECORD, "Image Record Without Answer", unanswered_record},
    {ZAX_OP_FIRMWARE_VERSIONS, "Read Firmware Versions", read_versions},
};

} // namespace

std::span<const sim_command_row> sim_zax_commands()
{
    return rows;
}
