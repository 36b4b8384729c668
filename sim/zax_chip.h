#pragma once
// What the maker's own chip holds: the image records it took, the calibration
// and power tables, and the settings the host gave it. Kept in RAM: power and
// the reset line clear it, an HCI Reset does not.
#include "sim_profile.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct sim_zax_record {
    uint16_t opcode = 0;
    std::vector<uint8_t> params;
};

struct sim_zax_calibration {
    std::vector<uint8_t> data;
    unsigned chunks = 0;
    bool complete = false; // the last chunk arrived
};

struct sim_zax_state {
    std::vector<sim_zax_record> image;                       // records since the last launch
    std::vector<std::vector<sim_zax_record>> launched;       // images run, oldest first
    std::map<uint8_t, sim_zax_calibration> calibration;      // by type; 0 for the first generation's chunks
    std::vector<sim_zax_record> power_table;                 // records of the last table
    std::optional<uint8_t> country_code;
    uint32_t uart_speed = 0;                                 // what the chip says its UART runs at
    std::optional<uint8_t> sco_route;                        // 0 PCM, 1 the transport
    bool sco_path_applied = false;
    unsigned seeds = 0;
    std::optional<std::array<uint8_t, 12>> sleep_mode;
};

// The chip's UART speed after power-on.
inline constexpr uint32_t SIM_ZAX_DEFAULT_SPEED = 115200;

// The chip's RAM window for Write RAM records.
inline constexpr uint32_t SIM_ZAX_RAM_BASE = 0x00200000;
inline constexpr uint32_t SIM_ZAX_RAM_SIZE = 0x00040000;
inline constexpr uint32_t SIM_ZAX_LAUNCH_DEFAULT = 0xFFFFFFFF;

// Return-parameter reasons of the calibration chunks (status stays 0).
inline constexpr uint8_t SIM_ZAX_CAL_OK = 0x00;
inline constexpr uint8_t SIM_ZAX_CAL_UNKNOWN_TYPE = 0x01;
inline constexpr uint8_t SIM_ZAX_CAL_OUT_OF_ORDER = 0x02;
inline constexpr uint8_t SIM_ZAX_CAL_BAD_LENGTH = 0x03;
inline constexpr size_t SIM_ZAX_CAL_CHUNK = 240;

// Parameter length of the long status block, reserved bytes included.
inline constexpr size_t SIM_ZAX_STATUS_LONG_LENGTH = 64;

// Status block layout by software version: a patch byte after the minor
// number, and the long block with clocks, modes and bin ids.
bool sim_zax_has_patch(uint8_t major, uint8_t minor);
bool sim_zax_has_long_block(uint8_t major, uint8_t minor);
// The ZAX_OP_SYSTEM_STATUS return parameters after the status byte.
std::vector<uint8_t> sim_zax_status_block(const sim_zax_identity &id, const sim_zax_state &state);

// The records in H4 form, one after another: what an image file holds.
std::vector<uint8_t> sim_zax_records_h4(std::span<const sim_zax_record> records);

// Lines for the device summary.
std::string sim_zax_summary(const sim_zax_identity &id, const sim_zax_state &state);

// The identity of the maker's chip behind the kernel HCI driver (a BGA chip
// of the second generation) and of the one on the UART.
extern const sim_zax_identity sim_zax_identity_hci;
extern const sim_zax_identity sim_zax_identity_uart;
