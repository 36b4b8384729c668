#pragma once
// An in-process CSR BlueCore: a chip model that answers BCCMD requests in
// vendor commands with vendor events (sequence numbers, statuses, the PSKEYs
// it keeps), and a transport that installs it in current_device. The model
// only sees commands and gives events, so any transport can carry it.
#include "transport/hci_device.h"

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <vector>

// The statuses a BlueCore answers BCCMD requests with.
enum fake_bccmd_status : uint16_t {
    FAKE_BCCMD_OK = 0,
    FAKE_BCCMD_NO_SUCH_VARID = 1,
    FAKE_BCCMD_TOO_BIG = 2,
    FAKE_BCCMD_NO_VALUE = 3,
    FAKE_BCCMD_BAD_REQ = 4,
    FAKE_BCCMD_READ_ONLY = 6,
    FAKE_BCCMD_ERROR = 8,
};

// How the chip spoils its next reply.
enum class csr_reply_fault {
    none,             // the true reply
    next_sequence,    // the sequence number one more than the request's
    status,           // status_fault instead of the real status
    short_reply,      // a vendor event of the channel byte and 9 message bytes
    empty_reply,      // a vendor event without parameters
    oversized_reply,  // the reply padded to 255 parameter bytes
    silent,           // no answer at all
    other_event_first // a Command Complete of another command before the reply
};

// One BCCMD request as the chip decoded it.
struct bccmd_seen {
    uint16_t type;
    uint16_t length;
    uint16_t sequence;
    uint16_t varid;
    uint16_t status;
    std::vector<uint16_t> payload;
};

struct csr_chip_model {
    // Identity: Read Local Version gives manufacturer 10; BCCMD the rest.
    uint16_t chip_version = 0x0031;
    uint16_t chip_revision = 0x0022;
    uint16_t build = 0x0C5C;
    std::map<uint16_t, std::vector<uint16_t>> pskeys;
    std::set<uint16_t> read_only_keys;

    // What the chip saw and did.
    std::vector<std::vector<uint8_t>> commands; // opcode, length, parameters
    std::vector<bccmd_seen> requests;
    int warm_resets = 0;
    int cold_resets = 0;
    bool halted = false; // a halted chip answers nothing
    bool deep_sleep = false;
    int pcm_loopback_mode = -1;

    // Faults for the next replies, one taken per reply.
    std::deque<csr_reply_fault> faults;
    uint16_t status_fault = FAKE_BCCMD_ERROR;

    // Takes one command (opcode, length, parameters) and queues its answer.
    void receive_command(std::span<const uint8_t> command);
    // The next queued event (code, length, parameters); false when none.
    bool next_event(std::vector<uint8_t> &event);

    std::deque<std::vector<uint8_t>> events;
};

// Installs a chip as current_device's open transport for its own lifetime;
// read_event fails when the chip has nothing queued, so no test can hang.
class fake_csr_transport {
public:
    explicit fake_csr_transport(csr_chip_model &chip);
    ~fake_csr_transport();
    fake_csr_transport(const fake_csr_transport &) = delete;
    fake_csr_transport &operator=(const fake_csr_transport &) = delete;

private:
    hci_device saved_;
};
