#pragma once
// BCCMD, the BlueCore command protocol, carried in the vendor command
// CSR_OP_BCCMD on channel 0xC2: one message record and the operations the
// csr command uses.
#include "os/little_endian.h"

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr uint8_t BCCMD_CHANNEL = 0xC2;
inline constexpr size_t BCCMD_HEADER_SIZE = 10;
inline constexpr size_t BCCMD_MESSAGE_MAX = 216;
inline constexpr size_t BCCMD_PAYLOAD_MAX = BCCMD_MESSAGE_MAX - BCCMD_HEADER_SIZE;
// The reply area handed to the HCI exchange, and the shortest reply that
// holds a whole header after the channel byte.
inline constexpr size_t BCCMD_REPLY_AREA = 256;
inline constexpr size_t BCCMD_REPLY_MIN = 1 + BCCMD_HEADER_SIZE;
// A PSKEY message holds at most this many value words.
inline constexpr size_t CSR_PSKEY_WORDS_MAX = 100;

enum bccmd_type : uint16_t {
    BCCMD_GET_REQUEST = 0,
    BCCMD_GET_RESPONSE = 1,
    BCCMD_SET_REQUEST = 2,
};

enum bccmd_varid : uint16_t {
    BCCMD_VARID_BUILD = 0x2819,
    BCCMD_VARID_CHIP_VERSION = 0x281A,
    BCCMD_VARID_CHIP_REVISION = 0x281B,
    BCCMD_VARID_PSKEY_SIZE = 0x3006,
    BCCMD_VARID_COLD_RESET = 0x4001,
    BCCMD_VARID_WARM_RESET = 0x4002,
    BCCMD_VARID_COLD_HALT = 0x4003,
    BCCMD_VARID_WARM_HALT = 0x4004,
    BCCMD_VARID_RADIOTEST = 0x5004,
    BCCMD_VARID_PSKEY = 0x7003,
};

// First payload word of a radio-test request.
inline constexpr uint16_t BCCMD_RADIOTEST_DEEP_SLEEP = 10;
inline constexpr uint16_t BCCMD_RADIOTEST_PCM_LOOPBACK = 11;

enum csr_pskey : uint16_t {
    CSR_PSKEY_BDADDR = 1,
    CSR_PSKEY_LOCAL_NAME = 264,
    CSR_PSKEY_UART_SPEED = 446,
    CSR_PSKEY_HOST_TRANSPORT = 505,
};

// Offsets of the header words.
inline constexpr size_t BCCMD_OFFSET_TYPE = 0;
inline constexpr size_t BCCMD_OFFSET_LENGTH = 2;
inline constexpr size_t BCCMD_OFFSET_SEQUENCE = 4;
inline constexpr size_t BCCMD_OFFSET_VARID = 6;
inline constexpr size_t BCCMD_OFFSET_STATUS = 8;

// One message as it goes on the wire; every field is a little-endian word.
struct bccmd_message {
    uint8_t bytes[BCCMD_MESSAGE_MAX];

    uint16_t word_at(size_t offset) const { return le_get16(bytes + offset); }
    void set_word_at(size_t offset, uint16_t value) { le_put16(bytes + offset, value); }
    // Payload word i (0 is the first after the header).
    uint16_t payload_word(size_t i) const { return word_at(BCCMD_HEADER_SIZE + 2 * i); }
    void set_payload_word(size_t i, uint16_t value) { set_word_at(BCCMD_HEADER_SIZE + 2 * i, value); }
};

// The message counter, 0 at start; every message sent takes its value and
// moves it on (wrapping), whether or not its reply is awaited.
extern constinit uint16_t bccmd_sequence;

// Writes the header, sends the message and, with wait, takes the reply back
// into the record. 0, or -1 when the exchange failed, the reply is shorter
// than a header, or it carries a later sequence number or a non-zero status.
// Replies with an earlier sequence number are skipped.
int csr_bccmd(uint16_t type, uint16_t varid, bccmd_message &message, size_t payload_length, bool wait);

int csr_reset(bool cold);
int csr_halt(bool cold);
int csr_pcm_loopback(uint16_t mode);
int csr_deep_sleep();
int csr_read_version(uint16_t &version, uint16_t &revision, uint16_t &build);
int csr_pskey_size(uint16_t key, uint16_t &words);
// Both refuse more than CSR_PSKEY_WORDS_MAX words with 1 and send nothing.
int csr_pskey_read(uint16_t key, std::span<uint16_t> destination);
int csr_pskey_write(uint16_t key, std::span<const uint16_t> source);
