// The Broadcom vendor commands (BCM_OP_* of the opcode dictionary) of the
// simulated chip: one row per command. The ROM takes the download (Download
// Minidriver, Write RAM, Launch RAM); a launched patch restarts the chip at
// 115200 baud with the identity of that patch.
#include "controller.h"

#include "os/little_endian.h"

#include <algorithm>
#include <cstdio>

namespace {

// Handles the Broadcom vendor commands of the simulated chip. Each handler checks its parameters,
// updates the chip's sim_bcm_state, answers with a Command Complete (Command Status for the power
// report) and writes a transcript note. A download runs Download Minidriver, then any number of
// Write RAM, then Launch RAM. Launch RAM digests the gathered records, switches the line speed and
// schedules a restart whose callback rebuilds the state around the kept RAM and records.
// Regulatory and calibration uploads gather chunks across commands in the state's rx buffers, and
// the rows table ties each opcode to its handler.
constexpr uint32_t RESTART_SPEED = 115200;
// Delay that launch_ram passes to chip.restart before the restart callback runs.
constexpr auto RESTART_TIME = std::chrono::milliseconds(20);
// Bounds for Update UART Baud Rate: a speed outside 9600 to 4000000, inclusive, is refused with
// invalid parameters.
constexpr uint32_t LOWEST_SPEED = 9600;
constexpr uint32_t HIGHEST_SPEED = 4000000;
// Data bytes per regulatory chunk after its 2-byte count, so a chunk command must carry exactly
// 209 bytes.
constexpr size_t PTB_CHUNK_DATA = 207;
// Data bytes per extended calibration chunk after a selector byte and a 2-byte count, so 233 bytes
// in all.
constexpr size_t QUINTA_CHUNK_DATA = 230;
// Sent as four little-endian bytes at offset 3 of the power report event.
constexpr uint32_t POWER_REPORT_VALUE = 45; // the host reports ten times this

// Returns true when the command was refused, so callers write if (refuse_unless(...)) return; on
// refusal the Command Complete carrying status has already been sent.
bool refuse_unless(sim_command_context &c, bool ok, uint8_t status = SIM_HCI_INVALID_PARAMETERS)
{
    if (!ok)
        c.chip.command_complete_status(c.opcode, status);
    return !ok;
}

void succeed(sim_command_context &c)
{
    c.chip.command_complete_status(c.opcode, SIM_HCI_SUCCESS);
}

sim_bcm_state &bcm(sim_command_context &c)
{
    return c.chip.state().bcm;
}

// Prints the stored bytes last to first, so the byte at index 5 leads the text.
std::string address_text(const std::array<uint8_t, 6> &a)
{
    char text[24];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[5], a[4], a[3], a[2], a[1], a[0]);
    return text;
}

// ---- download: minidriver, Write RAM, Launch RAM -------------------------

// The chips whose minidriver announces itself with two ASCII digits.
bool announces_launch(uint16_t lmp_subversion)
{
    switch (lmp_subversion) {
    case 0x8107: // BCM4325
    case 0x4217: // BCM4329B1
    case 0x610D: // BCM4329C0
    case 0x2118: // BCM20710
        return true;
    default:
        return false;
    }
}

// Takes no parameters. It drops the records of any earlier download but keeps RAM, whose contents
// only a later Write RAM overwrites.
void download_minidriver(sim_command_context &c)
{
    if (refuse_unless(c, c.params.empty()))
        return;
    sim_bcm_state &s = bcm(c);
    s.download_mode = true;
    s.records.clear();
    s.record_bytes = 0;
    succeed(c);
    c.chip.note("BCM", "download mode");
    // The announcement follows the Command Complete as raw bytes outside any HCI packet, and is
    // sent only for the subversions that announces_launch lists.
    if (announces_launch(c.chip.identity().lmp_subversion)) {
        static constexpr uint8_t announcement[] = {'0', '0'};
        c.chip.note("BCM", "launch announcement \"00\"");
        c.chip.send_raw(announcement);
    }
}

void write_ram(sim_command_context &c)
{
    // Bytes 0-3 are a little-endian address and the rest is data. Four bytes alone make an empty
    // write: RAM ignores it, but it is still recorded and answered.
    if (refuse_unless(c, c.params.size() >= 4))
        return;
    sim_bcm_state &s = bcm(c);
    const uint32_t address = le_get32(c.params, 0);
    const auto data = c.params.subspan(4);
    s.ram.write(address, data);
    // Only a download keeps the whole command as a record, so Launch RAM's digest covers exactly
    // this download's commands. record_bytes counts data bytes only, without the address.
    if (s.download_mode) {
        s.records.push_back({c.opcode, std::vector<uint8_t>(c.params.begin(), c.params.end())});
        s.record_bytes += data.size();
    } else {
        char text[64];
        snprintf(text, sizeof text, "RAM write of %zu bytes at %08x", data.size(), address);
        c.chip.note("BCM", text);
    }
    succeed(c);
}

void launch_ram(sim_command_context &c)
{
    if (refuse_unless(c, c.params.size() == 4))
        return;
    sim_bcm_state &s = bcm(c);
    // Launch RAM outside a download is disallowed, so a launch with no preceding Download
    // Minidriver changes nothing.
    if (refuse_unless(c, s.download_mode, SIM_HCI_COMMAND_DISALLOWED))
        return;
    // The launch record is appended before the digest is taken, so patch_crc covers it too, as in
    // an image that ends with Launch RAM.
    s.records.push_back({c.opcode, std::vector<uint8_t>(c.params.begin(), c.params.end())});
    s.download_mode = false;
    s.patched = true;
    s.launch_address = le_get32(c.params, 0);
    s.patch_crc = sim_bcm_records_crc(s.records);
    succeed(c);

    char text[160];
    snprintf(text, sizeof text, "patch launched at %08x: %zu records, %zu bytes, crc32 %08x; restarting at %u",
             s.launch_address, s.records.size(), s.record_bytes, s.patch_crc, RESTART_SPEED);
    c.chip.note("BCM", text);
    // The answer goes out at the old speed; the restarted chip listens at its default.
    c.chip.set_speed(RESTART_SPEED, "restart");
    // The callback captures the controller itself, not c, because it runs after this handler has
    // returned.
    sim_controller &chip = c.chip;
    chip.restart(RESTART_TIME, [&chip] {
        sim_chip_state &state = chip.state();
        // The new firmware starts from its own defaults; RAM and the records stay.
        sim_bcm_state kept;
        kept.ram = std::move(state.bcm.ram);
        kept.records = std::move(state.bcm.records);
        kept.record_bytes = state.bcm.record_bytes;
        kept.patched = true;
        kept.launch_address = state.bcm.launch_address;
        kept.patch_crc = state.bcm.patch_crc;
        // Anything not copied into kept is lost, such as sleep mode, GPIO, the regulatory table
        // and calibration. Speed becomes 115200 to match the line speed set before the restart.
        kept.speed = RESTART_SPEED;
        state.bcm = std::move(kept);
        // An address from Write BD ADDR is replaced by the identity's. Revision and name come from
        // the patch digest, so two different patches report different identities.
        state.bd_addr = chip.identity().bd_addr;
        state.hci_revision = sim_bcm_patched_revision(state.bcm.patch_crc);
        state.default_name = sim_bcm_patched_name(chip.identity().local_name, state.bcm.patch_crc);
        chip.hci_reset_state();
        char line[320];
        snprintf(line, sizeof line, "running the patch: revision 0x%04x, name \"%s\"", state.hci_revision,
                 state.default_name.c_str());
        chip.note("BCM", line);
    });
}

// ---- settings -------------------------------------------------------------

void write_bd_addr(sim_command_context &c)
{
    // Exactly six address bytes, stored in the order received.
    if (refuse_unless(c, c.params.size() == 6))
        return;
    std::copy(c.params.begin(), c.params.end(), c.chip.state().bd_addr.begin());
    succeed(c);
    c.chip.note("BCM", "address " + address_text(c.chip.state().bd_addr));
}

void update_uart_baud_rate(sim_command_context &c)
{
    // Bytes 0-1 would name an encoded rate; this chip takes only the explicit one.
    if (refuse_unless(c, c.params.size() == 6 && le_get16(c.params, 0) == 0))
        return;
    const uint32_t speed = le_get32(c.params, 2);
    if (refuse_unless(c, speed >= LOWEST_SPEED && speed <= HIGHEST_SPEED))
        return;
    bcm(c).speed = speed;
    succeed(c); // still at the old speed
    // Switching after the answer means the host reads the Command Complete at the old speed and
    // sends its next command at the new one.
    c.chip.set_speed(speed, "command");
    c.chip.note("BCM", "speed " + std::to_string(speed));
}

void set_sleep_mode(sim_command_context &c)
{
    if (refuse_unless(c, c.params.size() == 12))
        return;
    // The size check guarantees that the 12 bytes fill fields exactly. The summary reads byte 0 to
    // tell whether the chip may sleep.
    std::array<uint8_t, 12> fields{};
    std::copy(c.params.begin(), c.params.end(), fields.begin());
    bcm(c).sleep_mode = fields;
    succeed(c);
    c.chip.note("BCM", "sleep mode " + sim_bcm_hex(fields));
}

void write_sco_pcm(sim_command_context &c)
{
    // Routing 0 PCM, 1 transport, 2 codec, 3 I2S.
    if (refuse_unless(c, c.params.size() == 5 && c.params[0] <= 3))
        return;
    std::array<uint8_t, 5> fields{};
    std::copy(c.params.begin(), c.params.end(), fields.begin());
    bcm(c).sco_pcm = fields;
    succeed(c);
    c.chip.note("BCM", "sco routing " + sim_bcm_hex(fields));
}

void write_pcm_config(sim_command_context &c)
{
    if (refuse_unless(c, c.params.size() == 5))
        return;
    std::array<uint8_t, 5> fields{};
    std::copy(c.params.begin(), c.params.end(), fields.begin());
    bcm(c).pcm_format = fields;
    succeed(c);
    c.chip.note("BCM", "pcm format " + sim_bcm_hex(fields));
}

void set_gpio(sim_command_context &c)
{
    if (refuse_unless(c, c.params.size() == 3))
        return;
    // Byte 0 picks the pin, and a later command for the same pin replaces its function and value.
    bcm(c).gpio[c.params[0]] = {c.params[1], c.params[2]};
    succeed(c);
    c.chip.note("BCM", "gpio " + sim_bcm_hex(c.params));
}

void audio_pins_inactive(sim_command_context &c)
{
    // Five bytes are required, but only the fact that the command came is kept.
    if (refuse_unless(c, c.params.size() == 5))
        return;
    bcm(c).audio_pins_inactive = true;
    succeed(c);
    c.chip.note("BCM", "i2s/pcm and gpio pins inactive");
}

void power_report(sim_command_context &c)
{
    // Sub-command F0 03 asks for the power report; its answer is a vendor event.
    if (c.params.size() != 2 || c.params[0] != 0xF0 || c.params[1] != 0x03) {
        c.chip.command_status(c.opcode, SIM_HCI_INVALID_PARAMETERS);
        return;
    }
    c.chip.command_status(c.opcode, SIM_HCI_SUCCESS);
    // Bytes 0-2 are fixed, bytes 3-6 hold the value little-endian and bytes 7-14 stay zero.
    uint8_t report[15] = {0xF0, 0x00, 0x03};
    for (int i = 0; i < 4; ++i)
        report[3 + i] = static_cast<uint8_t>(POWER_REPORT_VALUE >> (8 * i));
    c.chip.send_event(HCI_EVENT_VENDOR, report);
}

// ---- uploads: regulatory table, calibration -------------------------------

void note_blob(sim_command_context &c, const char *what, const std::vector<uint8_t> &bytes, const char *extra = "")
{
    char text[128];
    // snprintf cuts longer lines to 127 characters.
    snprintf(text, sizeof text, "%s %zu bytes, crc32 %08x%s", what, bytes.size(), sim_bcm_crc(bytes), extra);
    c.chip.note("BCM", text);
}

void write_regulatory_table(sim_command_context &c)
{
    // A whole table sent at once replaces the stored one and abandons any chunked upload in
    // progress.
    if (refuse_unless(c, !c.params.empty()))
        return;
    sim_bcm_state &s = bcm(c);
    s.regulatory.assign(c.params.begin(), c.params.end());
    s.regulatory_rx.clear();
    s.regulatory_chunks_left = -1;
    succeed(c);
    note_blob(c, "regulatory table", s.regulatory);
}

// A chunked upload: the first chunk announces how many follow, each next one
// counts down to 0. A chunk out of turn drops what was gathered.
bool take_chunk(sim_command_context &c, std::vector<uint8_t> &gathered, int &left, uint16_t to_come,
                std::span<const uint8_t> data, const char *what)
{
    // With none announced (left is -1), any count is accepted and starts a new upload; otherwise
    // the count must be one less than the last. Example: counts 2, 1, 0 are accepted, but 2
    // followed by 0 drops the gathered bytes and answers invalid parameters.
    if (left >= 0 && to_come != left - 1) {
        char text[96];
        snprintf(text, sizeof text, "%s chunk out of turn: %u to come, %d expected", what, to_come, left - 1);
        c.chip.note("BCM", text);
        gathered.clear();
        left = -1;
        c.chip.command_complete_status(c.opcode, SIM_HCI_INVALID_PARAMETERS);
        return false;
    }
    // A first chunk always starts from an empty buffer.
    if (left < 0)
        gathered.clear();
    gathered.insert(gathered.end(), data.begin(), data.end());
    // The caller treats left 0 as complete. A refusal has already been answered here, so on false
    // the caller only returns.
    left = to_come;
    return true;
}

void write_regulatory_chunk(sim_command_context &c)
{
    if (refuse_unless(c, c.params.size() == 2 + PTB_CHUNK_DATA))
        return;
    sim_bcm_state &s = bcm(c);
    if (!take_chunk(c, s.regulatory_rx, s.regulatory_chunks_left, le_get16(c.params, 0), c.params.subspan(2),
                    "regulatory"))
        return;
    // The table replaces the stored one only when the last chunk arrives; a first chunk with count
    // 0 makes a one-chunk table.
    if (s.regulatory_chunks_left == 0) {
        s.regulatory = std::move(s.regulatory_rx);
        s.regulatory_rx.clear();
        s.regulatory_chunks_left = -1;
        note_blob(c, "regulatory table", s.regulatory, " (chunks)");
    }
    succeed(c);
}

void write_quinta_chunk(sim_command_context &c)
{
    // Byte 0 must be 3, bytes 1-2 hold the count and the remaining 230 bytes are data.
    if (refuse_unless(c, c.params.size() == 3 + QUINTA_CHUNK_DATA && c.params[0] == 3))
        return;
    sim_bcm_state &s = bcm(c);
    if (!take_chunk(c, s.quinta_rx, s.quinta_chunks_left, le_get16(c.params, 1), c.params.subspan(3), "calibration"))
        return;
    // Every accepted chunk gets success. The second byte is 0 except on the last chunk of a set
    // whose check values fail.
    uint8_t check = 0;
    if (s.quinta_chunks_left == 0) {
        s.quinta = std::move(s.quinta_rx);
        s.quinta_rx.clear();
        s.quinta_chunks_left = -1;
        s.quinta_valid = sim_bcm_quinta_check(s.quinta);
        check = s.quinta_valid ? 0 : 1; // 1: a check value does not match
        note_blob(c, "quinta calibration", s.quinta, s.quinta_valid ? "" : " (check values wrong)");
    }
    const uint8_t answer[] = {SIM_HCI_SUCCESS, check};
    c.chip.command_complete(c.opcode, answer);
}

void write_tx_calibration(sim_command_context &c)
{
    // 20-byte pieces, or the 42-byte pieces of the extended form.
    if (refuse_unless(c, c.params.size() == 20 || c.params.size() == 42))
        return;
    sim_bcm_state &s = bcm(c);
    // A piece arriving after an RX set starts a new TX set; other pieces append, so 20- and
    // 42-byte pieces can end up in one set.
    if (!s.tx_gathering) {
        s.tx_calibration.clear();
        s.tx_gathering = true;
    }
    s.tx_calibration.insert(s.tx_calibration.end(), c.params.begin(), c.params.end());
    succeed(c);
}

void write_rx_calibration(sim_command_context &c)
{
    if (refuse_unless(c, c.params.size() == 206))
        return;
    sim_bcm_state &s = bcm(c);
    s.rx_calibration.assign(c.params.begin(), c.params.end());
    // The 206-byte RX set closes the TX set, so the next TX piece starts over. Both sets are noted
    // only here.
    s.tx_gathering = false;
    succeed(c);
    note_blob(c, "tx calibration", s.tx_calibration);
    note_blob(c, "rx calibration", s.rx_calibration);
}

// ---- RSSI sweep -------------------------------------------------------------

// The level the chip measures at a frequency: a steady, made-up landscape.
uint8_t rssi_at(uint32_t mhz, uint8_t gain)
{
    // Example: 2402 MHz at gain 0 gives 16814 % 50 = 14, so -54 dBm, sent as 202. Levels stay
    // between -89 and -40 dBm.
    const int dbm = -40 - static_cast<int>((mhz * 7 + gain) % 50);
    return static_cast<uint8_t>(256 + dbm);
}

void rssi_sweep(sim_command_context &c)
{
    if (refuse_unless(c, c.params.size() == 10 && c.params[0] == 0x01))
        return;
    // A ROM or a chip in download mode runs no sweep.
    if (refuse_unless(c, bcm(c).patched && !bcm(c).download_mode, SIM_HCI_COMMAND_DISALLOWED))
        return;
    // Bytes 1-2 hold the iteration count, which is only noted. Bytes 5-6 and 7-8 are the first and
    // last MHz, and byte 9 is the gain.
    const uint16_t start = le_get16(c.params, 5);
    const uint16_t stop = le_get16(c.params, 7);
    if (refuse_unless(c, stop >= start))
        return;
    // Status, sub-command, count, then one byte per MHz as far as one event holds.
    const size_t count = std::min<size_t>(static_cast<size_t>(stop - start) + 1, 252 - 4);
    // The count goes out as two little-endian bytes.
    std::vector<uint8_t> answer{SIM_HCI_SUCCESS, 0x01, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
    for (size_t i = 0; i < count; ++i)
        answer.push_back(rssi_at(static_cast<uint32_t>(start + i), c.params[9]));
    c.chip.command_complete(c.opcode, answer);
    char text[96];
    snprintf(text, sizeof text, "rssi sweep %u-%u MHz, %u iterations: %zu values", start, stop, le_get16(c.params, 1),
             count);
    c.chip.note("BCM", text);
}

// Each row ties an opcode to its transcript name and handler; sim_bcm_commands returns this table.
constexpr sim_command_row rows[] = {
    {BCM_OP_POWER_REPORT, "Broadcom Power Report", power_report},
    {BCM_OP_WRITE_BD_ADDR, "Broadcom Write BD ADDR", write_bd_addr},
    {BCM_OP_UPDATE_UART_BAUD_RATE, "Broadcom Update UART Baud Rate", update_uart_baud_rate},
    {BCM_OP_SET_GPIO, "Broadcom Set GPIO", set_gpio},
    {BCM_OP_WRITE_SCO_PCM_INT_PARAM, "Broadcom Write SCO PCM Int Param", write_sco_pcm},
    {BCM_OP_SET_SLEEP_MODE, "Broadcom Set Sleepmode Param", set_sleep_mode},
    {BCM_OP_DOWNLOAD_MINIDRIVER, "Broadcom Download Minidriver", download_minidriver},
    {BCM_OP_WRITE_RAM, "Broadcom Write RAM", write_ram},
    {BCM_OP_LAUNCH_RAM, "Broadcom Launch RAM", launch_ram},
    {BCM_OP_WRITE_PCM_CONFIG, "Broadcom Write PCM Config", write_pcm_config},
    {BCM_OP_RSSI_SWEEP, "Broadcom RSSI Sweep", rssi_sweep},
    {BCM_OP_WRITE_TX_CALIBRATION, "Broadcom Write TX Calibration", write_tx_calibration},
    {BCM_OP_WRITE_RX_CALIBRATION, "Broadcom Write RX Calibration", write_rx_calibration},
    {BCM_OP_WRITE_EXTENDED_CALIBRATION, "Broadcom Write Extended Calibration", write_quinta_chunk},
    {BCM_OP_WRITE_REGULATORY_TABLE, "Broadcom Write Regulatory Table", write_regulatory_table},
    {BCM_OP_WRITE_REGULATORY_CHUNK, "Broadcom Write Regulatory Chunk", write_regulatory_chunk},
    {BCM_OP_AUDIO_PINS_INACTIVE, "Broadcom Audio Pins Inactive", audio_pins_inactive},
};

} // namespace

std::span<const sim_command_row> sim_bcm_commands()
{
    return rows;
}

namespace {

// What bcm -l writes byte by byte on the UART.
constexpr uint8_t raw_transport_bytes[] = {0x07, 0xF0, 0x01, 0x07, 0x00};
// Pairs the bytes with the label the transcript shows for them.
constexpr sim_raw_unit raw_units[] = {{raw_transport_bytes, "raw bytes 07 f0 01 07 00"}};

} // namespace

std::span<const sim_raw_unit> sim_bcm_raw_units() { return raw_units; }

