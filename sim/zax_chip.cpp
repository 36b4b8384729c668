// The maker's chip: its identities, the status block layouts and its summary.
#include "zax_chip.h"

#include "os/little_endian.h"

#include <cstdio>
#include <map>

// Stand-in values of a second-generation BGA chip.
const sim_zax_identity sim_zax_identity_hci = {
    .sw_major = 1, .sw_minor = 12, .sw_patch = 3,
    .revision = 0x20, .mode = 0x01, .root_clock = 0x0140, .slow_clock = 0x01, .process_type = 0x02,
    .odp_process = 0x00, .deep_sleep_mode = 0x01, .whitening_mode = 0x01, .cdc_mode = 0x00,
    .hopping_mode = 0x01, .temperature_index = 0x03, .detected_temperature = 0x19, .fref_clock = 0x0026,
    .pll_sharing = 0x00, .rf_type = 0x02, .rtl_version = 0x0315, .fpga_user_code = 0,
    .mac_bin_id = 0x00A7C351, .phy_bin_id = 0x0031B7E2,
    .mac_version = {3, 1, 20, 7}, .phy_version = {2, 0, 14, 1},
};

// An older BGA chip on the UART: software 1.10, so no patch byte and the short block.
const sim_zax_identity sim_zax_identity_uart = {
    .sw_major = 1, .sw_minor = 10, .sw_patch = 0,
    .revision = 0x20, .mode = 0x02, .root_clock = 0x00F0, .slow_clock = 0x00, .process_type = 0x01,
    .odp_process = 0x01, .deep_sleep_mode = 0x00, .whitening_mode = 0x01, .cdc_mode = 0x01,
    .hopping_mode = 0x01, .temperature_index = 0x02, .detected_temperature = 0x1C, .fref_clock = 0x001A,
    .pll_sharing = 0x01, .rf_type = 0x01, .rtl_version = 0x0207, .fpga_user_code = 0,
    .mac_bin_id = 0x00058E20, .phy_bin_id = 0x00021A6F,
    .mac_version = {2, 4, 9, 1}, .phy_version = {1, 3, 6, 2},
};

namespace {

const char *platform_name(uint8_t revision)
{
    switch (revision) {
    case 0xFF: return "FPGA";
    case 0x20: return "BGA";
    case 0x0F: return "KELP";
    default: return "unknown";
    }
}

} // namespace

// Software 8.32 is handled before the general rule, which would otherwise give it a patch byte
// because its major number exceeds 1. Traced: 1.10 gives false, 1.11 and 1.12 give true, 2.0 gives
// true, and 8.32 gives false.
bool sim_zax_has_patch(uint8_t major, uint8_t minor)
{
    if (major == 8 && minor == 32)
        return false; // the default BGA software keeps the old layout
    return major > 1 || (major == 1 && minor >= 11);
}

bool sim_zax_has_long_block(uint8_t major, uint8_t minor)
{
    // The long block is every layout that has a patch byte, plus 8.32. So 8.32 gets the long block
    // without a patch byte, and 1.10 gets neither.
    return sim_zax_has_patch(major, minor) || (major == 8 && minor == 32);
}

// Fields are appended in a fixed order, with multi-byte fields little-endian. The identity
// supplies every field except the UART speed, which comes from the state so that a Set UART Speed
// shows up here.
std::vector<uint8_t> sim_zax_status_block(const sim_zax_identity &id, const sim_zax_state &state)
{
    std::vector<uint8_t> out{id.sw_major, id.sw_minor};
    if (sim_zax_has_patch(id.sw_major, id.sw_minor))
        out.push_back(id.sw_patch);
    out.insert(out.end(), {id.revision, id.mode});
    le_append16(out, id.root_clock);
    out.insert(out.end(), {id.slow_clock, id.process_type, id.odp_process});
    // The short layout ends after the ODP process byte, which makes 9 bytes for software 1.10.
    if (!sim_zax_has_long_block(id.sw_major, id.sw_minor))
        return out;
    out.insert(out.end(), {id.deep_sleep_mode, id.whitening_mode, id.cdc_mode, id.hopping_mode});
    le_append32(out, state.uart_speed);
    out.insert(out.end(), {id.temperature_index, id.detected_temperature});
    le_append16(out, id.fref_clock);
    out.insert(out.end(), {id.pll_sharing, id.rf_type});
    le_append16(out, id.rtl_version);
    le_append32(out, id.fpga_user_code);
    le_append32(out, id.mac_bin_id);
    le_append32(out, id.phy_bin_id);
    // Reserved bytes: the parameter length counts packets, opcode and status too.
    out.resize(SIM_ZAX_STATUS_LONG_LENGTH - 4, 0);
    // With a patch byte the fields fill 38 bytes and the resize adds 22 zeros. For 8.32 they fill
    // 37 bytes and 23 zeros are added. Either way 60 bytes are returned.
    return out;
}

std::vector<uint8_t> sim_zax_records_h4(std::span<const sim_zax_record> records)
{
    // Each record becomes packet type 0x01, then the opcode low byte and high byte, then one byte
    // for the parameter count, then the parameters. A record with 10 parameter bytes therefore
    // takes 14 bytes.
    std::vector<uint8_t> out;
    for (const auto &r : records) {
        out.insert(out.end(), {0x01, static_cast<uint8_t>(r.opcode), static_cast<uint8_t>(r.opcode >> 8),
                               static_cast<uint8_t>(r.params.size())});
        out.insert(out.end(), r.params.begin(), r.params.end());
    }
    return out;
}

std::string sim_zax_summary(const sim_zax_identity &id, const sim_zax_state &state)
{
    // Every formatted line goes through this fixed 200-byte buffer before it is appended to text.
    char line[200];
    std::string text;
    // The patch number is shown only under the same rule the status block uses: the HCI identity
    // prints 1.12.3, the UART one prints 1.10.
    std::string version = std::to_string(id.sw_major) + "." + std::to_string(id.sw_minor);
    if (sim_zax_has_patch(id.sw_major, id.sw_minor))
        version += "." + std::to_string(id.sw_patch);
    snprintf(line, sizeof line, "zax: software %s, revision 0x%02x (%s), MAC bin id 0x%08x, UART %u\n",
             version.c_str(), id.revision, platform_name(id.revision), id.mac_bin_id, state.uart_speed);
    text += line;
    // Images are numbered from 1 in launch order. The byte count is the length of the image's H4
    // form, including the launch record.
    for (size_t i = 0; i < state.launched.size(); ++i) {
        snprintf(line, sizeof line, "zax: image %zu launched: %zu records, %zu bytes\n", i + 1,
                 state.launched[i].size(), sim_zax_records_h4(state.launched[i]).size());
        text += line;
    }
    // These are the records written since the last launch, which no launch has taken yet.
    if (!state.image.empty()) {
        snprintf(line, sizeof line, "zax: image records not launched: %zu, %zu bytes\n", state.image.size(),
                 sim_zax_records_h4(state.image).size());
        text += line;
    }
    // std::map visits calibration types in ascending order. ", incomplete" is added while the
    // chunk with the last flag has not been taken.
    for (const auto &[type, cal] : state.calibration) {
        snprintf(line, sizeof line, "zax: calibration type %u: %zu bytes in %u chunks%s\n", type, cal.data.size(),
                 cal.chunks, cal.complete ? "" : ", incomplete");
        text += line;
    }
    if (!state.power_table.empty()) {
        // Counting into a std::map lists each opcode once, in ascending order, with its count,
        // separated by single blanks, as in "0x0001 x1 0x0002 x3".
        std::map<uint16_t, unsigned> counts;
        for (const auto &r : state.power_table)
            ++counts[r.opcode];
        std::string list;
        for (const auto &[opcode, count] : counts) {
            snprintf(line, sizeof line, "%s0x%04x x%u", list.empty() ? "" : " ", opcode, count);
            list += line;
        }
        text += "zax: power table: " + std::to_string(state.power_table.size()) + " records (" + list + ")\n";
    }
    if (state.country_code) {
        snprintf(line, sizeof line, "zax: country code 0x%02x\n", *state.country_code);
        text += line;
    }
    // Route 0 prints PCM and any other stored value prints the transport. The applied note follows
    // only after Apply SCO Path.
    if (state.sco_route)
        text += std::string("zax: sco over ") + (*state.sco_route == 0 ? "PCM" : "the transport") +
                (state.sco_path_applied ? ", path applied" : "") + "\n";
    // Only the number of seeds is known here, since the seed bytes are never stored.
    if (state.seeds != 0)
        text += "zax: random seeds taken: " + std::to_string(state.seeds) + "\n";
    if (state.sleep_mode)
        text += "zax: sleep mode set\n";
    return text;
}
