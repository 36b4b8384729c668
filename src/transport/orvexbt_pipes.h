#pragma once
// The records and descriptors exchanged with the kernel HCI driver
// "OrvexBTHci" (little-endian, fixed layouts). Shared with the simulated
// driver, which reads and writes the caller's records by address.
#include <cstddef>
#include <cstdint>

// User-client methods of the driver.
enum orvexbt_hci_method : uint32_t {
    ORVEXBT_HCI_OPEN = 0,
    ORVEXBT_HCI_CLOSE = 1,
    ORVEXBT_HCI_WRITE = 2,
    ORVEXBT_HCI_READ = 3,
    ORVEXBT_HCI_TRANSPORT_RESET = 4,
};

inline constexpr uint8_t ORVEXBT_PIPE_COMMANDS = 0;
inline constexpr uint8_t ORVEXBT_PIPE_EVENTS = 5;

// 4 header bytes plus the largest command (1 + 2 + 1 + 255) and event (1 + 1 + 1 + 255).
inline constexpr uint32_t ORVEXBT_WRITE_CAPACITY = 263;
inline constexpr uint32_t ORVEXBT_READ_CAPACITY = 262;
inline constexpr size_t ORVEXBT_RECORD_HEADER = 4;
// The largest packet the binding writes (indicator included).
inline constexpr size_t ORVEXBT_MAX_WRITE_PACKET = 1030;

struct orvexbt_pipe_descriptor {
    uint8_t pipe;
    uint8_t packet_count;
    uint16_t reserved;
    uint32_t capacity;
    uint64_t record_address;
};

// Followed by `length` bytes: the H4 packet, indicator included.
struct orvexbt_pipe_record_header {
    uint16_t length;
    uint8_t sequence;
    uint8_t flags; // 0 when written by the tool
};

struct orvexbt_pipe_result {
    int32_t status;
    uint8_t packets_done;
    uint8_t reserved[3];
};

static_assert(sizeof(orvexbt_pipe_descriptor) == 16 && offsetof(orvexbt_pipe_descriptor, capacity) == 4 &&
              offsetof(orvexbt_pipe_descriptor, record_address) == 8);
static_assert(sizeof(orvexbt_pipe_record_header) == ORVEXBT_RECORD_HEADER);
static_assert(sizeof(orvexbt_pipe_result) == 8 && offsetof(orvexbt_pipe_result, packets_done) == 4);
