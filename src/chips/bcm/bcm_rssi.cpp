// bcm -R: a received-signal-strength sweep run by manufacturing firmware.
#include "chips/bcm/bcm.h"
#include "chips/bcm/bcm_link.h"
#include "os/log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Each later frequency's value sits in the next reply byte.
constexpr size_t SWEEP_VALUES_AT = 7; // reply byte of the start frequency

// The chip measures every frequency of the range once per iteration before it
// answers: the wait grows with that work (hci_deadline.h).
uint32_t sweep_timeout_ms(int iterations, int start, int stop)
{
    // If stop is below start, one frequency is counted. For example, 10 iterations from 2402 to
    // 2480 give 79 frequencies, so 790 samples of HCI_SWEEP_SAMPLE_US are added to the base wait.
    // The result is clamped to UINT32_MAX.
    const uint64_t frequencies = stop >= start ? static_cast<uint64_t>(stop - start) + 1 : 1;
    const uint64_t ms = HCI_ANSWER_TIMEOUT_MS +
                        static_cast<uint64_t>(iterations) * frequencies * HCI_SWEEP_SAMPLE_US / 1000u;
    return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

} // namespace

// Pieces are split on ", " and read with strtoll, so a non-numeric piece gives 0. Fewer than four
// pieces leave the rest at 0 and are accepted. More than four are rejected, and each value must
// lie in 0..65535.
int bcm_rssi_sweep(const char *text)
{
    std::string_view rest = text != nullptr ? text : "";
    long long numbers[4] = {};
    size_t pieces = 0;
    for (;;) {
        const size_t separator = rest.find(", ");
        const std::string piece(rest.substr(0, separator));
        if (pieces < 4)
            numbers[pieces] = std::strtoll(piece.c_str(), nullptr, 10);
        ++pieces;
        if (separator == std::string_view::npos)
            break;
        rest.remove_prefix(separator + 2);
    }
    if (pieces >= 5) {
        std::printf("RSSI Sweep requires 4 arguments -- iterations, F_start F_stop Gain\n");
        return -1;
    }
    for (long long n : numbers) {
        if (n < 0 || n > 65535) {
            std::printf("Parameter out of range\n");
            return -1;
        }
    }
    const int iterations = static_cast<int>(numbers[0]);
    const int start = static_cast<int>(numbers[1]);
    const int stop = static_cast<int>(numbers[2]);
    const int gain = static_cast<int>(numbers[3]);
    std::fprintf(stderr,
                 "RSSI Sweep Results:\n# Iteration: %d\nStart Frequency: %d MHz \nStop Frequency: %d MHz \nGain: %d\n",
                 iterations, start, stop, gain);

    // Byte 0 is 1 and bytes 1-2 hold the iterations. Bytes 3-4 stay 0, bytes 5-6 hold the start
    // and bytes 7-8 the stop. Byte 9 keeps only the low 8 bits of gain.
    uint8_t params[10] = {0x01};
    le_put16(params + 1, static_cast<uint16_t>(iterations));
    le_put16(params + 5, static_cast<uint16_t>(start));
    le_put16(params + 7, static_cast<uint16_t>(stop));
    params[9] = static_cast<uint8_t>(gain);
    hci_event answer;
    const int status = hci_command_status(BCM_OP_RSSI_SWEEP, params, answer, sweep_timeout_ms(iterations, start, stop));
    // A negative status means no answer arrived; a positive one is the chip's error code.
    if (status < 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "RSSI Sweep got no answer");
        return -1;
    }
    if (status != 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "RSSI Sweep failed! Error code %02X", status);
        std::printf("RSSI Sweep failed! Error code %02X", status);
        return -1;
    }
    // Only the frequencies whose byte the answer holds.
    const std::span<const uint8_t> reply = answer.parameters();
    // A short answer prints fewer lines.
    for (int f = start; f <= stop; ++f) {
        const size_t at = SWEEP_VALUES_AT + static_cast<size_t>(f - start);
        if (at >= reply.size())
            break;
        // The byte minus 256 gives dBm: 0xB0 (176) prints -80.
        std::fprintf(stderr, "%d MHz: %d dBm \n", f, reply[at] - 256);
    }
    std::fputc('\n', stderr);
    return 0;
}
