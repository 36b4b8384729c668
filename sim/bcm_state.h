#pragma once
// What a simulated Broadcom chip holds: patch RAM filled by Write RAM
// records, the records of the last download, and the configuration that the
// host's vendor commands set (speed, sleep mode, audio routing, regulatory
// table, calibration). Lost when power or the reset line is applied; an HCI
// Reset keeps it.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Sparse RAM: contiguous segments by start address; later writes overwrite.
class sim_patch_ram {
public:
    void write(uint32_t address, std::span<const uint8_t> bytes);
    // The bytes at [address, address + length) when every one was written.
    std::optional<std::vector<uint8_t>> read(uint32_t address, size_t length) const;
    size_t bytes() const;
    size_t segments() const { return segments_.size(); }
    void clear() { segments_.clear(); }

private:
    std::map<uint64_t, std::vector<uint8_t>> segments_; // 64-bit keys: a segment may end at 2^32
};

// One record of a download as received: opcode and parameters.
struct sim_bcm_record {
    uint16_t opcode = 0;
    std::vector<uint8_t> params;
};

// The digest of a record stream: CRC-32 over every record in the 3-byte-header
// form (opcode low, opcode high, length, parameters), the form of the
// catalogue's images, so that a test compares it with the image it sent.
uint32_t sim_bcm_records_crc(std::span<const sim_bcm_record> records);

struct sim_bcm_state {
    bool download_mode = false;
    sim_patch_ram ram;
    std::vector<sim_bcm_record> records; // Write RAM and Launch RAM of the current or last download
    size_t record_bytes = 0;             // Write RAM data bytes among them
    bool patched = false;                // running a launched patch
    uint32_t launch_address = 0;
    uint32_t patch_crc = 0;

    uint32_t speed = 0; // last speed agreed with BCM_OP_UPDATE_UART_BAUD_RATE; 0 before any
    std::optional<std::array<uint8_t, 12>> sleep_mode;
    std::optional<std::array<uint8_t, 5>> sco_pcm;    // routing, clock, frame, sync, clock mode
    std::optional<std::array<uint8_t, 5>> pcm_format; // Write PCM Config
    std::map<uint8_t, std::array<uint8_t, 2>> gpio;   // pin -> function, value
    bool audio_pins_inactive = false;

    std::vector<uint8_t> regulatory;     // the last whole table
    std::vector<uint8_t> regulatory_rx;  // chunks still arriving
    int regulatory_chunks_left = -1;     // chunks still to come; -1: none announced

    std::vector<uint8_t> tx_calibration;  // Write TX Calibration pieces, in order
    bool tx_gathering = false;            // pieces arriving; the RX set closes the TX set
    std::vector<uint8_t> rx_calibration;  // Write RX Calibration
    std::vector<uint8_t> quinta;          // the last whole extended set (230-byte chunks)
    std::vector<uint8_t> quinta_rx;
    int quinta_chunks_left = -1;
    bool quinta_valid = false;            // its check values matched
};

// The identity a patch reports: its build number and the name suffix come
// from the patch's digest, so another patch gives another identity.
uint16_t sim_bcm_patched_revision(uint32_t patch_crc);
std::string sim_bcm_patched_name(std::string_view rom_name, uint32_t patch_crc);

// Checks an extended calibration set as the chip does: the segment's own
// check value and the header's check value over the segment.
bool sim_bcm_quinta_check(std::span<const uint8_t> set);

// Lines that say what the chip holds, for the summary.
std::string sim_bcm_describe(const sim_bcm_state &state, bool wake_asserted);
// "01 00 ..." for the transcript.
std::string sim_bcm_hex(std::span<const uint8_t> bytes);
uint32_t sim_bcm_crc(std::span<const uint8_t> bytes);
