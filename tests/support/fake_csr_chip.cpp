/*
 * Simulates a CSR BlueCore answering HCI commands. receive_command records each command and
 * decodes the BCCMD request carried in the vendor command. It then dispatches on varid through a
 * table of handlers that read and change the model, and queues the answer as an event that
 * next_event hands out in order. Faults queued on the model spoil one answered reply each. The
 * file-local transport functions reach the model through the handle, which holds its address.
 * fake_csr_transport installs them in current_device for its lifetime and restores the previous
 * device afterwards.
 */
#include "fake_csr_chip.h"

#include "test_packets.h"

#include "os/little_endian.h"
#include "transport/hci_exchange.h"
#include "transport/hci_opcodes.h"

#include <algorithm>
#include <cstring>

namespace {

// The channel byte that leads every BCCMD request and reply.
constexpr uint8_t bccmd_channel = 0xC2;
// Replies always go out as get-response; a request of the set type asks the chip to write.
constexpr uint16_t bccmd_get_response = 1;
constexpr uint16_t bccmd_set_request = 2;
// HCI status given to any opcode the chip does not handle.
constexpr uint8_t hci_unknown_command = 0x01;

// What a varid row does: changes the payload for the answer and gives the
// status; answers false for a request the chip takes without a word.
struct varid_outcome {
    uint16_t status;
    bool answers;
};
using varid_handler = varid_outcome (*)(csr_chip_model &chip, const bccmd_seen &request,
                                        std::vector<uint16_t> &payload);

// Shared by the three identity varids: a set is refused with READ_ONLY, an empty payload gets
// BAD_REQ, and otherwise the first payload word becomes the value.
varid_outcome identity_value(uint16_t value, const bccmd_seen &request, std::vector<uint16_t> &payload)
{
    if (request.type == bccmd_set_request)
        return {FAKE_BCCMD_READ_ONLY, true};
    if (payload.empty())
        return {FAKE_BCCMD_BAD_REQ, true};
    payload[0] = value;
    return {FAKE_BCCMD_OK, true};
}

varid_outcome chip_version(csr_chip_model &chip, const bccmd_seen &r, std::vector<uint16_t> &p)
{
    return identity_value(chip.chip_version, r, p);
}
varid_outcome chip_revision(csr_chip_model &chip, const bccmd_seen &r, std::vector<uint16_t> &p)
{
    return identity_value(chip.chip_revision, r, p);
}
varid_outcome chip_build(csr_chip_model &chip, const bccmd_seen &r, std::vector<uint16_t> &p)
{
    return identity_value(chip.build, r, p);
}

// Word 0 names the key and word 1 receives its stored length in words; for example a key holding
// {1, 2, 3} answers 3.
varid_outcome pskey_size(csr_chip_model &chip, const bccmd_seen &, std::vector<uint16_t> &p)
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
varid_outcome pskey(csr_chip_model &chip, const bccmd_seen &request, std::vector<uint16_t> &p)
{
    // The count in p[1] must fit in the words after the 3-word header; a 5-word payload allows
    // counts up to 2. The size check comes first, so the subtraction cannot wrap.
    if (p.size() < 3 || p.size() - 3 < p[1])
        return {FAKE_BCCMD_BAD_REQ, true};
    const uint16_t key = p[0];
    const uint16_t count = p[1];
    if (request.type == bccmd_set_request) {
        if (chip.read_only_keys.count(key) != 0)
            return {FAKE_BCCMD_READ_ONLY, true};
        // A set replaces the stored value with exactly count words and creates the key if it was
        // absent.
        chip.pskeys[key].assign(p.begin() + 3, p.begin() + 3 + count);
        return {FAKE_BCCMD_OK, true};
    }
    const auto stored = chip.pskeys.find(key);
    if (stored == chip.pskeys.end())
        return {FAKE_BCCMD_NO_VALUE, true};
    // A get copies at most count words and no more than are stored; any payload words beyond those
    // stay as the request sent them.
    const size_t n = std::min<size_t>(count, stored->second.size());
    std::copy_n(stored->second.begin(), n, p.begin() + 3);
    return {FAKE_BCCMD_OK, true};
}

// Both resets are taken without a reply and clear deep sleep and the PCM loopback mode.
varid_outcome cold_reset(csr_chip_model &chip, const bccmd_seen &, std::vector<uint16_t> &)
{
    ++chip.cold_resets;
    chip.deep_sleep = false;
    chip.pcm_loopback_mode = -1;
    return {FAKE_BCCMD_OK, false};
}
varid_outcome warm_reset(csr_chip_model &chip, const bccmd_seen &, std::vector<uint16_t> &)
{
    ++chip.warm_resets;
    chip.deep_sleep = false;
    chip.pcm_loopback_mode = -1;
    return {FAKE_BCCMD_OK, false};
}
// Once halted, the chip ignores every later command except for recording it.
varid_outcome halt(csr_chip_model &chip, const bccmd_seen &, std::vector<uint16_t> &)
{
    chip.halted = true;
    return {FAKE_BCCMD_OK, false};
}

varid_outcome radiotest(csr_chip_model &chip, const bccmd_seen &, std::vector<uint16_t> &p)
{
    if (p.size() < 2)
        return {FAKE_BCCMD_BAD_REQ, true};
    // Only radiotest sub-commands 10 and 11 are known: 10 sets deep_sleep, and 11 stores p[1] as
    // the loopback mode.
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

// Rows are searched in order by varid; two varids lead to halt, and a varid not listed keeps the
// NO_SUCH_VARID outcome.
constexpr varid_row varid_rows[] = {
    {0x2819, chip_build},  {0x281A, chip_version}, {0x281B, chip_revision}, {0x3006, pskey_size},
    {0x4001, cold_reset},  {0x4002, warm_reset},   {0x4003, halt},          {0x4004, halt},
    {0x5004, radiotest},   {0x7003, pskey},
};

} // namespace

void csr_chip_model::receive_command(std::span<const uint8_t> command)
{
    // Every command is recorded, even one ignored because the chip is halted or the command is too
    // short.
    commands.emplace_back(command.begin(), command.end());
    if (halted || command.size() < 3)
        return;
    const uint16_t opcode = le_get16(command, 0);
    // The length byte is believed only as far as bytes are present; a declared 20 with 10 bytes
    // after the header gives 10 parameter bytes.
    const std::span<const uint8_t> params = command.subspan(3, std::min<size_t>(command[2], command.size() - 3));

    if (opcode == HCI_OP_READ_LOCAL_VERSION) {
        // HCI 4.0, revision 0x0C5C, LMP 4.0, manufacturer 10, subversion 0x0C5C.
        events.push_back(command_complete(opcode, 0x00, {0x06, 0x5C, 0x0C, 0x06, 0x0A, 0x00, 0x5C, 0x0C}));
        return;
    }
    if (opcode != CSR_OP_BCCMD) {
        events.push_back(command_complete(opcode, hci_unknown_command));
        return;
    }
    // A BCCMD message is the channel byte and at least a header.
    if (params.size() < 11 || params[0] != bccmd_channel)
        return;
    const std::span<const uint8_t> message = params.subspan(1);
    bccmd_seen request{le_get16(message, 0), le_get16(message, 2), le_get16(message, 4), le_get16(message, 6),
                       le_get16(message, 8), {}};
    // Payload words start after the 10-byte header; an odd trailing byte is not part of the
    // payload and is only echoed in the reply.
    for (size_t offset = 10; offset + 1 < message.size(); offset += 2)
        request.payload.push_back(le_get16(message, offset));
    requests.push_back(request);

    std::vector<uint16_t> payload = request.payload;
    varid_outcome outcome{FAKE_BCCMD_NO_SUCH_VARID, true};
    // The header length counts 16-bit words of the whole message, header included; a 3-word
    // payload needs length 8.
    if (request.length != message.size() / 2) {
        outcome.status = FAKE_BCCMD_BAD_REQ;
    } else {
        for (const varid_row &row : varid_rows) {
            if (row.varid == request.varid) {
                outcome = row.handler(*this, request, payload);
                break;
            }
        }
    }
    // Replies that are never sent take no fault from the queue.
    if (!outcome.answers)
        return;

    uint16_t sequence = request.sequence;
    uint16_t status = outcome.status;
    csr_reply_fault fault = csr_reply_fault::none;
    // Faults are used in queue order, one per answered reply; with an empty queue the reply is
    // true.
    if (!faults.empty()) {
        fault = faults.front();
        faults.pop_front();
    }
    const bool spoiled = fault != csr_reply_fault::none;
    if (spoiled && fault == csr_reply_fault::next_sequence)
        sequence = static_cast<uint16_t>(sequence + 1);
    if (spoiled && fault == csr_reply_fault::status)
        status = status_fault;

    std::vector<uint8_t> reply{bccmd_channel};
    le_append16(reply, bccmd_get_response);
    le_append16(reply, request.length);
    le_append16(reply, sequence);
    le_append16(reply, request.varid);
    le_append16(reply, status);
    for (uint16_t word : payload)
        le_append16(reply, word);
    // Echoing an odd last byte keeps the reply the same byte length as the request.
    if (message.size() % 2 != 0)
        reply.push_back(message.back());

    if (!spoiled) {
        events.push_back(event_of(HCI_EVENT_VENDOR, reply));
        return;
    }
    switch (fault) {
    case csr_reply_fault::short_reply:
        // Ten bytes keep the channel byte and the header up to the varid, so the status word is
        // cut.
        reply.resize(10);
        break;
    case csr_reply_fault::empty_reply:
        reply.clear();
        break;
    case csr_reply_fault::oversized_reply:
        // Pads to 255 bytes with 0xEE; a reply already longer would be cut to 255.
        reply.resize(255, 0xEE);
        break;
    case csr_reply_fault::silent:
        return;
    case csr_reply_fault::other_event_first:
        // The stray Command Complete is queued ahead of the real reply.
        events.push_back(command_complete(HCI_OP_READ_LOCAL_VERSION, 0x00));
        break;
    default:
        break;
    }
    events.push_back(event_of(HCI_EVENT_VENDOR, reply));
}

bool csr_chip_model::next_event(std::vector<uint8_t> &event)
{
    if (events.empty())
        return false;
    event = std::move(events.front());
    events.pop_front();
    return true;
}

namespace {

// The handle holds the model's address, set by fake_csr_transport.
csr_chip_model &chip_of(uint64_t handle) { return *reinterpret_cast<csr_chip_model *>(handle); }

int32_t fake_send_command(uint64_t handle, const uint8_t *command, uint64_t length)
{
    chip_of(handle).receive_command(std::span<const uint8_t>(command, length));
    return 0;
}

int32_t fake_read_event(uint64_t handle, uint8_t *buffer, uint64_t capacity, uint64_t *length_out)
{
    std::vector<uint8_t> event;
    if (!chip_of(handle).next_event(event)) {
        if (length_out != nullptr)
            *length_out = 0;
        // An empty queue fails at once with length 0 instead of waiting.
        return -1;
    }
    // An event longer than capacity is cut to fit the buffer.
    std::memcpy(buffer, event.data(), std::min<uint64_t>(event.size(), capacity));
    // The UART's meaning: the parameter length.
    if (length_out != nullptr)
        *length_out = event[1];
    return 0;
}

// fake_fail fills the first two slots of the ops table, so those calls always fail and commands
// reach the chip only through fake_send_command.
int32_t fake_fail(uint64_t, const uint8_t *, uint64_t) { return -1; }
// Reports 1 while any event is queued.
int32_t fake_poll(uint64_t handle) { return chip_of(handle).events.empty() ? 0 : 1; }
int32_t fake_set_speed(uint64_t, uint32_t) { return 0; }
int32_t fake_close(uint64_t) { return 0; }
void fake_nothing(uint64_t) {}

constexpr hci_transport_ops fake_csr_ops = {
    fake_fail, fake_fail, fake_poll, fake_send_command, fake_read_event,
    fake_set_speed, fake_close, fake_nothing, fake_nothing,
};

} // namespace

// The whole previous device is copied into saved_ before any field changes, so the destructor can
// put it back as it was.
fake_csr_transport::fake_csr_transport(csr_chip_model &chip) : saved_(current_device)
{
    std::strcpy(current_device.name, "fake CSR");
    hci_owed_answers_forget(); // a chip of its own owes nothing
    // chip_of turns this handle back into the model, so the chip must outlive this object.
    current_device.handle = reinterpret_cast<uint64_t>(&chip);
    current_device.ops = fake_csr_ops;
    current_device.is_open = 1;
}

// Restoring the copy also removes the ops and handle that point at the chip.
fake_csr_transport::~fake_csr_transport() { current_device = saved_; }
