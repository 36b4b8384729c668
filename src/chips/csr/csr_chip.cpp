// The chip operations of the csr command, each one BCCMD request.
#include "chips/csr/bccmd.h"

#include <cstring>
#include <initializer_list>

namespace {

// A request whose payload is all zero but for its leading words.
int send_words(uint16_t type, uint16_t varid, std::initializer_list<uint16_t> words, size_t payload_length,
               bool wait)
{
    // Value-initialized, so every payload byte past the given words, up to payload_length, goes
    // out as zero.
    bccmd_message message{};
    size_t i = 0;
    for (uint16_t word : words)
        message.set_payload_word(i++, word);
    return csr_bccmd(type, varid, message, payload_length, wait);
}

} // namespace

int csr_reset(bool cold)
{
    // Reset and halt send eight zero payload bytes without waiting, so csr_bccmd returns 0 as soon
    // as the send succeeds; a chip that resets without replying still counts as done.
    return send_words(BCCMD_SET_REQUEST, cold ? BCCMD_VARID_COLD_RESET : BCCMD_VARID_WARM_RESET, {}, 8, false);
}

int csr_halt(bool cold)
{
    return send_words(BCCMD_SET_REQUEST, cold ? BCCMD_VARID_COLD_HALT : BCCMD_VARID_WARM_HALT, {}, 8, false);
}

int csr_pcm_loopback(uint16_t mode)
{
    // Radio-test payload: the sub-command word first, then the loopback mode.
    return send_words(BCCMD_SET_REQUEST, BCCMD_VARID_RADIOTEST, {BCCMD_RADIOTEST_PCM_LOOPBACK, mode}, 8, false);
}

int csr_deep_sleep()
{
    return send_words(BCCMD_SET_REQUEST, BCCMD_VARID_RADIOTEST, {BCCMD_RADIOTEST_DEEP_SLEEP}, 8, true);
}

int csr_read_version(uint16_t &version, uint16_t &revision, uint16_t &build)
{
    struct step {
        uint16_t varid;
        uint16_t *value;
    };
    const step steps[] = {
        {BCCMD_VARID_CHIP_VERSION, &version},
        {BCCMD_VARID_CHIP_REVISION, &revision},
        {BCCMD_VARID_BUILD, &build},
    };
    for (const step &s : steps) {
        bccmd_message message{};
        // The first four value words start as 0xFFFF, so a reply too short to overwrite them
        // leaves 0xFFFF, which the check below refuses.
        std::memset(message.bytes + BCCMD_HEADER_SIZE, 0xFF, 8);
        if (csr_bccmd(BCCMD_GET_REQUEST, s.varid, message, 8, true) != 0)
            return -1;
        *s.value = message.payload_word(0);
    }
    // All three steps must succeed before this check; a 0xFFFF in any value fails the whole read,
    // though the values are still written out.
    return (version == 0xFFFF || revision == 0xFFFF || build == 0xFFFF) ? -1 : 0;
}

int csr_pskey_size(uint16_t key, uint16_t &words)
{
    bccmd_message message{};
    message.set_payload_word(0, key);
    // Payload word 0 carries the key; the reply's word 1 is the size in words. On failure `words`
    // keeps the caller's value.
    const int result = csr_bccmd(BCCMD_GET_REQUEST, BCCMD_VARID_PSKEY_SIZE, message, 8, true);
    if (result == 0)
        words = message.payload_word(1);
    return result;
}

int csr_pskey_read(uint16_t key, std::span<uint16_t> destination)
{
    // The request and its values must fit one message.
    if (destination.size() > CSR_PSKEY_WORDS_MAX)
        return 1;
    const auto count = static_cast<uint16_t>(destination.size());
    bccmd_message message{};
    message.set_payload_word(0, key);
    message.set_payload_word(1, count);
    message.set_payload_word(2, 0);
    // Payload layout: key, word count, a zero word, then the values. That is 6 bytes plus 2 per
    // word: 3 words give 12, and 100 words give 206, exactly BCCMD_PAYLOAD_MAX.
    const int result = csr_bccmd(BCCMD_GET_REQUEST, BCCMD_VARID_PSKEY, message, 6 + 2 * size_t{count}, true);
    if (result == 0) {
        for (size_t i = 0; i < count; ++i)
            destination[i] = message.payload_word(3 + i);
    }
    return result;
}

int csr_pskey_write(uint16_t key, std::span<const uint16_t> source)
{
    if (source.size() > CSR_PSKEY_WORDS_MAX)
        return 1;
    const auto count = static_cast<uint16_t>(source.size());
    bccmd_message message{};
    message.set_payload_word(0, key);
    message.set_payload_word(1, count);
    message.set_payload_word(2, 0);
    for (size_t i = 0; i < count; ++i)
        message.set_payload_word(3 + i, source[i]);
    // Same layout as the read, with the values filled in before sending.
    return csr_bccmd(BCCMD_SET_REQUEST, BCCMD_VARID_PSKEY, message, 6 + 2 * size_t{count}, true);
}
