// The BCCMD exchange: header, channel byte, vendor command, reply check.
#include "chips/csr/bccmd.h"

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

    if (!wait)
        return hci_send_vendor_command(params, 1 + message_length, nullptr, nullptr) == 0 ? 0 : -1;

    uint8_t reply[BCCMD_REPLY_AREA] = {};
    size_t reply_length = 0;
    if (hci_send_vendor_command(params, 1 + message_length, reply, &reply_length) != 0)
        return -1;
    // A reply without a whole header cannot confirm the request.
    if (reply_length < BCCMD_REPLY_MIN)
        return -1;
    const size_t copied = std::min(std::min(reply_length, sizeof reply) - 1, BCCMD_MESSAGE_MAX);
    std::memcpy(message.bytes, reply + 1, copied);
    if (message.word_at(BCCMD_OFFSET_SEQUENCE) != sequence || message.word_at(BCCMD_OFFSET_STATUS) != 0)
        return -1;
    return 0;
}
