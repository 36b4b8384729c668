// The BCCMD exchange: header, channel byte, vendor command, reply check.
#include "chips/csr/bccmd.h"

#include "transport/h4.h"
#include "transport/hci_exchange.h"

#include <algorithm>
#include <cstring>

constinit uint16_t bccmd_sequence = 0;

namespace {

// A reply is the vendor event on the channel of the request that carries the
// request's own number; one too short to hold a number is taken, and fails
// its check below.
bool is_reply_of(const hci_event &event, uint32_t sequence)
{
    constexpr size_t number_at = 3 + BCCMD_OFFSET_SEQUENCE; // code, length, channel, then the message
    if (!event.has(3) || event.bytes[2] != BCCMD_CHANNEL)
        return false;
    return !event.has(number_at + 2) || event.u16(number_at) == static_cast<uint16_t>(sequence);
}

} // namespace

int csr_bccmd(uint16_t type, uint16_t varid, bccmd_message &message, size_t payload_length, bool wait)
{
    if (payload_length > BCCMD_PAYLOAD_MAX)
        return -1;
    const size_t message_length = BCCMD_HEADER_SIZE + payload_length;
    const uint16_t sequence = bccmd_sequence++;
    message.set_word_at(BCCMD_OFFSET_TYPE, type);
    message.set_word_at(BCCMD_OFFSET_LENGTH, static_cast<uint16_t>(message_length / 2));
    message.set_word_at(BCCMD_OFFSET_SEQUENCE, sequence);
    message.set_word_at(BCCMD_OFFSET_VARID, varid);
    message.set_word_at(BCCMD_OFFSET_STATUS, 0);

    uint8_t params[1 + BCCMD_MESSAGE_MAX];
    params[0] = BCCMD_CHANNEL;
    std::memcpy(params + 1, message.bytes, message_length);

    // The reply of an earlier request (one sent without waiting, or one whose
    // wait ended) carries its own number: it is not this one's.
    const hci_request request{.opcode = CSR_OP_BCCMD,
                              .params = {params, 1 + message_length},
                              .form = {.further_event = HCI_EVENT_VENDOR, .is_answer = is_reply_of, .value = sequence}};
    hci_exchange x;
    if (hci_exchange_send(x, request) != 0)
        return -1;
    if (!wait)
        return 0;
    const hci_outcome outcome = hci_exchange_wait(x);
    if (outcome.how != HCI_ANSWER_EVENT)
        return -1;
    const std::span<const uint8_t> reply = outcome.event.parameters();
    // A reply without a whole header cannot confirm the request.
    if (reply.size() < BCCMD_REPLY_MIN)
        return -1;
    const size_t copied = std::min(reply.size() - 1, BCCMD_MESSAGE_MAX);
    std::memcpy(message.bytes, reply.data() + 1, copied);
    return message.word_at(BCCMD_OFFSET_STATUS) != 0 ? -1 : 0;
}
