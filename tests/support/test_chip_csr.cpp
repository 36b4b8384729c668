// The rows of a CSR BlueCore: BCCMD requests in vendor commands, one row per
// varid, answered in vendor events; the standard rows for the rest, and an
// unknown command refused with status 0x01. A halted chip answers nothing.
#include "test_chip.h"

#include <algorithm>
#include <span>

namespace {

// The first parameter byte of every BCCMD vendor command and reply; a command with any other first
// byte gets no answer.
constexpr uint8_t bccmd_channel = 0xC2;
constexpr uint16_t bccmd_get_response = 1;
constexpr uint16_t bccmd_set_request = 2;
constexpr uint8_t hci_unknown_command = 0x01;

// What a varid row does: changes the payload for the answer and gives the
// status; answers false for a request the chip takes without a word.
struct varid_outcome {
    uint16_t status;
    bool answers;
};
using varid_handler = varid_outcome (*)(test_csr_state &chip, const bccmd_seen &request,
                                        std::vector<uint16_t> &payload);

// Shared by the three identity rows: a set request is refused as read-only, an empty payload is a
// bad request, and otherwise the value replaces the first payload word, which the reply then
// carries.
varid_outcome identity_value(uint16_t value, const bccmd_seen &request, std::vector<uint16_t> &payload)
{
    if (request.type == bccmd_set_request)
        return {FAKE_BCCMD_READ_ONLY, true};
    if (payload.empty())
        return {FAKE_BCCMD_BAD_REQ, true};
    payload[0] = value;
    return {FAKE_BCCMD_OK, true};
}

varid_outcome chip_version(test_csr_state &chip, const bccmd_seen &r, std::vector<uint16_t> &p)
{
    return identity_value(chip.chip_version, r, p);
}
varid_outcome chip_revision(test_csr_state &chip, const bccmd_seen &r, std::vector<uint16_t> &p)
{
    return identity_value(chip.chip_revision, r, p);
}
varid_outcome chip_build(test_csr_state &chip, const bccmd_seen &r, std::vector<uint16_t> &p)
{
    return identity_value(chip.build, r, p);
}

// Looks up the key in the first payload word and writes its stored word count into the second;
// e.g. key 5 holding three words gives payload {5, 3}, while a key never stored answers no value.
varid_outcome pskey_size(test_csr_state &chip, const bccmd_seen &, std::vector<uint16_t> &p)
{
    if (p.size() < 2)
        return {FAKE_BCCMD_BAD_REQ, true};
    const auto key = chip.pskeys.find(p[0]);
    if (key == chip.pskeys.end())
        return {FAKE_BCCMD_NO_VALUE, true};
    p[1] = static_cast<uint16_t>(key->second.size());
    return {FAKE_BCCMD_OK, true};
}

// Payload: key, word count, store, then the values.
varid_outcome pskey(test_csr_state &chip, const bccmd_seen &request, std::vector<uint16_t> &p)
{
    // The request must hold the three header words and at least `count` values after them; e.g.
    // count 4 needs seven words or more.
    if (p.size() < 3 || p.size() - 3 < p[1])
        return {FAKE_BCCMD_BAD_REQ, true};
    const uint16_t key = p[0];
    const uint16_t count = p[1];
    if (request.type == bccmd_set_request) {
        if (chip.read_only_keys.count(key) != 0)
            return {FAKE_BCCMD_READ_ONLY, true};
        chip.pskeys[key].assign(p.begin() + 3, p.begin() + 3 + count);
        return {FAKE_BCCMD_OK, true};
    }
    const auto stored = chip.pskeys.find(key);
    if (stored == chip.pskeys.end())
        return {FAKE_BCCMD_NO_VALUE, true};
    // A read fills at most `count` words; when fewer are stored, the rest keep what the request
    // carried, e.g. count 4 with two stored words changes only the first two values.
    const size_t n = std::min<size_t>(count, stored->second.size());
    std::copy_n(stored->second.begin(), n, p.begin() + 3);
    return {FAKE_BCCMD_OK, true};
}

// Both resets count themselves, clear deep sleep and set the loopback mode back to -1, and answer
// nothing.
varid_outcome cold_reset(test_csr_state &chip, const bccmd_seen &, std::vector<uint16_t> &)
{
    ++chip.cold_resets;
    chip.deep_sleep = false;
    chip.pcm_loopback_mode = -1;
    return {FAKE_BCCMD_OK, false};
}
varid_outcome warm_reset(test_csr_state &chip, const bccmd_seen &, std::vector<uint16_t> &)
{
    ++chip.warm_resets;
    chip.deep_sleep = false;
    chip.pcm_loopback_mode = -1;
    return {FAKE_BCCMD_OK, false};
}
varid_outcome halt(test_csr_state &chip, const bccmd_seen &, std::vector<uint16_t> &)
{
    // From now on test_csr_family answers no command at all, BCCMD or standard.
    chip.halted = true;
    return {FAKE_BCCMD_OK, false};
}

varid_outcome radiotest(test_csr_state &chip, const bccmd_seen &, std::vector<uint16_t> &p)
{
    if (p.size() < 2)
        return {FAKE_BCCMD_BAD_REQ, true};
    // The first word picks what happens: 10 sets deep sleep, 11 sets the loopback mode to the
    // second word, and any other value is a bad request.
    if (p[0] == 10) {
        chip.deep_sleep = true;
        return {FAKE_BCCMD_OK, true};
    }
    if (p[0] == 11) {
        chip.pcm_loopback_mode = p[1];
        return {FAKE_BCCMD_OK, true};
    }
    return {FAKE_BCCMD_BAD_REQ, true};
}

struct varid_row {
    uint16_t varid;
    varid_handler handler;
};

// Searched in order for the request's varid; a varid absent here answers no such varid. Two varids
// map to halt.
constexpr varid_row varid_rows[] = {
    {0x2819, chip_build},  {0x281A, chip_version}, {0x281B, chip_revision}, {0x3006, pskey_size},
    {0x4001, cold_reset},  {0x4002, warm_reset},   {0x4003, halt},          {0x4004, halt},
    {0x5004, radiotest},   {0x7003, pskey},
};

// One BCCMD message: the request decoded, its row run, the reply (spoiled
// as the next reply fault says) as the vendor event's parameters.
void bccmd(test_csr_state &chip, const test_chip_packet &command, test_answer &answer)
{
    // Cleared first so that every early return leaves the command without an event.
    answer.event = 0;
    const octets &bytes = command.bytes;
    // The parameter length byte is capped at the bytes that follow the four-byte command header.
    const size_t length = std::min<size_t>(bytes[3], bytes.size() - 4);
    const std::span<const uint8_t> params(bytes.data() + 4, length);
    // A BCCMD message is the channel byte and at least a header.
    if (params.size() < 11 || params[0] != bccmd_channel)
        return;
    const std::span<const uint8_t> message = params.subspan(1);
    bccmd_seen request{le_get16(message, 0), le_get16(message, 2), le_get16(message, 4), le_get16(message, 6),
                       le_get16(message, 8), {}};
    // Words are read in pairs from offset 10; an odd last byte is left out of the payload but
    // copied back at the end of the reply.
    for (size_t offset = 10; offset + 1 < message.size(); offset += 2)
        request.payload.push_back(le_get16(message, offset));
    chip.requests.push_back(request);

    std::vector<uint16_t> payload = request.payload;
    varid_outcome outcome{FAKE_BCCMD_NO_SUCH_VARID, true};
    // The header's length counts 16-bit words of the whole message, header included: an 18-byte
    // message must say 9, else no row is looked up at all.
    if (request.length != message.size() / 2) {
        outcome.status = FAKE_BCCMD_BAD_REQ;
    } else {
        for (const varid_row &row : varid_rows) {
            if (row.varid == request.varid) {
                outcome = row.handler(chip, request, payload);
                break;
            }
        }
    }
    // Rows that return answers false (resets, halt) send nothing, and they take no reply fault
    // from the queue.
    if (!outcome.answers)
        return;

    uint16_t sequence = request.sequence;
    uint16_t status = outcome.status;
    csr_reply_fault fault = csr_reply_fault::none;
    // One queued fault is consumed per reply actually built; an empty queue means the true reply.
    if (!chip.reply_faults.empty()) {
        fault = chip.reply_faults.front();
        chip.reply_faults.pop_front();
    }
    if (fault == csr_reply_fault::next_sequence)
        sequence = static_cast<uint16_t>(sequence + 1);
    if (fault == csr_reply_fault::status)
        status = chip.status_fault;

    octets reply{bccmd_channel};
    le_append16(reply, bccmd_get_response);
    le_append16(reply, request.length);
    le_append16(reply, sequence);
    le_append16(reply, request.varid);
    le_append16(reply, status);
    for (uint16_t word : payload)
        le_append16(reply, word);
    if (message.size() % 2 != 0)
        reply.push_back(message.back());

    // Faults that change the size come last, so they act on the finished reply: short keeps 10
    // bytes, oversized pads with 0xEE up to 255.
    if (fault == csr_reply_fault::short_reply)
        reply.resize(10);
    else if (fault == csr_reply_fault::empty_reply)
        reply.clear();
    else if (fault == csr_reply_fault::oversized_reply)
        reply.resize(255, 0xEE);
    answer.event = HCI_EVENT_VENDOR;
    answer.returned = reply;
}

} // namespace

void test_csr_family(test_chip &chip, const test_chip_packet &command, test_answer &answer)
{
    if (chip.csr.halted) {
        answer.event = 0;
        return;
    }
    if (command.opcode() == CSR_OP_BCCMD) {
        bccmd(chip.csr, command, answer);
        return;
    }
    // Commands that are neither BCCMD nor in the standard rows are refused with the unknown
    // command status.
    if (!test_standard_rows(chip, command, answer))
        answer.status = hci_unknown_command;
}
