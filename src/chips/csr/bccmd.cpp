// The BCCMD exchange: header, channel byte, vendor command, reply check.
#include "chips/csr/bccmd.h"

#include "transport/h4.h"
#include "transport/hci_exchange.h"

#include <algorithm>
#include <cstring>

constinit uint16_t bccmd_sequence = 0;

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

    // The reply is a vendor event on the channel of the request.
    hci_exchange x;
    if (hci_exchange_send(x, CSR_OP_BCCMD, {params, 1 + message_length}, HCI_ANSWER_TIMEOUT_MS,
                          {.further_event = HCI_EVENT_VENDOR, .sub_event = BCCMD_CHANNEL}) != 0)
        return -1;
    if (!wait)
        return 0;
    for (;;) {
        hci_event event;
        if (hci_exchange_wait(x, event) != HCI_ANSWER_EVENT)
            return -1;
        const std::span<const uint8_t> reply = event.parameters();
        // A reply without a whole header cannot confirm the request.
        if (reply.size() < BCCMD_REPLY_MIN)
            return -1;
        const uint16_t answered = le_get16(reply, 1 + BCCMD_OFFSET_SEQUENCE);
        // The late reply of an earlier request (one sent without waiting, or
        // one whose wait ended) is not this one's: the wait goes on.
        if (static_cast<int16_t>(answered - sequence) < 0)
            continue;
        const size_t copied = std::min(reply.size() - 1, BCCMD_MESSAGE_MAX);
        std::memcpy(message.bytes, reply.data() + 1, copied);
        if (answered != sequence || message.word_at(BCCMD_OFFSET_STATUS) != 0)
            return -1;
        return 0;
    }
}
