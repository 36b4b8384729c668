// The CSR BlueCore commands of the simulated chip: BCCMD messages in the vendor
// command CSR_OP_BCCMD on channel 0xC2, answered in a vendor event with the
// request's sequence number and a status. One row per varid, the tool's own.
#include "controller.h"

#include "chips/csr/bccmd.h"
#include "os/little_endian.h"

#include <algorithm>

namespace {

// The statuses a BlueCore answers with.
enum : uint16_t {
    BCCMD_OK = 0,
    BCCMD_NO_SUCH_VARID = 1,
    BCCMD_NO_VALUE = 3,
    BCCMD_BAD_REQ = 4,
    BCCMD_READ_ONLY = 6,
};

// The chip's own version words; the build is the firmware's, reported as the HCI revision too.
constexpr uint16_t CHIP_VERSION = 0x0020;
constexpr uint16_t CHIP_REVISION = 0x0060;

struct bccmd_request {
    uint16_t type;
    uint16_t varid;
    std::vector<uint16_t> payload; // changed in place for the answer
};

// A varid row gives the status, or answers false for a request that the chip
// acts on without a word (resets and halts).
struct bccmd_outcome {
    uint16_t status;
    bool answers = true;
};

struct bccmd_row {
    uint16_t varid;
    std::string_view name;
    bccmd_outcome (*handler)(sim_controller &chip, bccmd_request &request);
};

bccmd_outcome read_only_word(bccmd_request &r, uint16_t value)
{
    if (r.type == BCCMD_SET_REQUEST)
        return {BCCMD_READ_ONLY};
    if (r.payload.empty())
        return {BCCMD_BAD_REQ};
    r.payload[0] = value;
    return {BCCMD_OK};
}

bccmd_outcome chip_version(sim_controller &, bccmd_request &r) { return read_only_word(r, CHIP_VERSION); }
bccmd_outcome chip_revision(sim_controller &, bccmd_request &r) { return read_only_word(r, CHIP_REVISION); }
bccmd_outcome build_id(sim_controller &chip, bccmd_request &r)
{
    return read_only_word(r, chip.identity().hci_revision);
}

// Payload: key, then its length in words.
bccmd_outcome pskey_size(sim_controller &chip, bccmd_request &r)
{
    if (r.payload.size() < 2)
        return {BCCMD_BAD_REQ};
    const auto &keys = chip.store().pskeys;
    const auto key = keys.find(r.payload[0]);
    if (key == keys.end())
        return {BCCMD_NO_VALUE};
    r.payload[1] = static_cast<uint16_t>(key->second.size());
    return {BCCMD_OK};
}

// Payload: key, word count, store, the values.
bccmd_outcome pskey(sim_controller &chip, bccmd_request &r)
{
    if (r.payload.size() < 3 || r.payload.size() - 3 < r.payload[1])
        return {BCCMD_BAD_REQ};
    auto &keys = chip.store().pskeys;
    const uint16_t key = r.payload[0];
    const uint16_t count = r.payload[1];
    if (r.type == BCCMD_SET_REQUEST) {
        keys[key].assign(r.payload.begin() + 3, r.payload.begin() + 3 + count);
        return {BCCMD_OK};
    }
    const auto stored = keys.find(key);
    if (stored == keys.end())
        return {BCCMD_NO_VALUE};
    std::copy_n(stored->second.begin(), std::min<size_t>(count, stored->second.size()), r.payload.begin() + 3);
    return {BCCMD_OK};
}

// A reset loses the running state and keeps the persistent store.
bccmd_outcome reset(sim_controller &chip, bccmd_request &)
{
    chip.power_cycle_state();
    return {BCCMD_OK, false};
}

bccmd_outcome halt(sim_controller &chip, bccmd_request &)
{
    chip.state().halted = true;
    return {BCCMD_OK, false};
}

bccmd_outcome radiotest(sim_controller &chip, bccmd_request &r)
{
    if (r.payload.size() < 2)
        return {BCCMD_BAD_REQ};
    if (r.payload[0] == BCCMD_RADIOTEST_DEEP_SLEEP) {
        chip.state().deep_sleep = true;
        return {BCCMD_OK};
    }
    if (r.payload[0] == BCCMD_RADIOTEST_PCM_LOOPBACK) {
        chip.state().pcm_loopback_mode = r.payload[1];
        return {BCCMD_OK};
    }
    return {BCCMD_BAD_REQ};
}

constexpr bccmd_row bccmd_rows[] = {
    {BCCMD_VARID_BUILD, "build id", build_id},
    {BCCMD_VARID_CHIP_VERSION, "chip version", chip_version},
    {BCCMD_VARID_CHIP_REVISION, "chip revision", chip_revision},
    {BCCMD_VARID_PSKEY_SIZE, "PS size", pskey_size},
    {BCCMD_VARID_COLD_RESET, "cold reset", reset},
    {BCCMD_VARID_WARM_RESET, "warm reset", reset},
    {BCCMD_VARID_COLD_HALT, "cold halt", halt},
    {BCCMD_VARID_WARM_HALT, "warm halt", halt},
    {BCCMD_VARID_RADIOTEST, "radio test", radiotest},
    {BCCMD_VARID_PSKEY, "PS", pskey},
};

void bccmd(sim_command_context &c)
{
    // Anything but a whole header on the BCCMD channel goes unanswered.
    if (c.params.size() < 1 + BCCMD_HEADER_SIZE || c.params[0] != BCCMD_CHANNEL)
        return;
    const std::span<const uint8_t> message = c.params.subspan(1);
    const uint16_t length = le_get16(message, 2);
    const uint16_t sequence = le_get16(message, 4);
    bccmd_request request{le_get16(message, 0), le_get16(message, 6), {}};
    for (size_t offset = BCCMD_HEADER_SIZE; offset + 1 < message.size(); offset += 2)
        request.payload.push_back(le_get16(message, offset));

    bccmd_outcome outcome{BCCMD_NO_SUCH_VARID};
    if (length != message.size() / 2) {
        outcome.status = BCCMD_BAD_REQ;
    } else {
        for (const bccmd_row &row : bccmd_rows) {
            if (row.varid == request.varid) {
                outcome = row.handler(c.chip, request);
                break;
            }
        }
    }
    if (!outcome.answers)
        return;

    std::vector<uint8_t> reply{BCCMD_CHANNEL};
    le_append16(reply, BCCMD_GET_RESPONSE);
    le_append16(reply, length);
    le_append16(reply, sequence);
    le_append16(reply, request.varid);
    le_append16(reply, outcome.status);
    for (uint16_t word : request.payload)
        le_append16(reply, word);
    if (message.size() % 2 != 0)
        reply.push_back(message.back());
    c.chip.send_event(HCI_EVENT_VENDOR, reply);
}

constexpr sim_command_row csr_rows[] = {
    {CSR_OP_BCCMD, "BCCMD", bccmd},
};

} // namespace

std::span<const sim_command_row> sim_csr_commands()
{
    return csr_rows;
}
