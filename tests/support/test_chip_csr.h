#pragma once
// What a CSR BlueCore keeps and saw, for its BCCMD rows (test_chip_csr.cpp):
// requests in vendor commands, answered in vendor events that carry the
// request's sequence number, a status and the PSKEYs it keeps.
#include <cstdint>
#include <deque>
#include <map>
#include <set>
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

// How the chip spoils the BCCMD message of its next reply. These are faults
// of the message inside the vendor event; a missing answer or another event
// first are the chip's own faults (test_fault).
enum class csr_reply_fault {
    none,            // the true reply
    next_sequence,   // the sequence number one more than the request's
    status,          // status_fault instead of the real status
    short_reply,     // a vendor event of the channel byte and 9 message bytes
    empty_reply,     // a vendor event without parameters
    oversized_reply, // the reply padded to 255 parameter bytes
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

struct test_csr_state {
    // Identity: Read Local Version gives manufacturer 10; BCCMD the rest.
    uint16_t chip_version = 0x0031;
    uint16_t chip_revision = 0x0022;
    uint16_t build = 0x0C5C;
    std::map<uint16_t, std::vector<uint16_t>> pskeys;
    std::set<uint16_t> read_only_keys;

    // What the chip saw and did.
    std::vector<bccmd_seen> requests;
    int warm_resets = 0;
    int cold_resets = 0;
    bool halted = false; // a halted chip answers nothing
    bool deep_sleep = false;
    int pcm_loopback_mode = -1;

    // Faults for the next replies, one taken per reply.
    std::deque<csr_reply_fault> reply_faults;
    uint16_t status_fault = FAKE_BCCMD_ERROR;
};
