// autobaud: brings a chip whose speed the host does not know into step by
// resetting it and sending a sync pattern until it answers.
#include "interpreter/command_table.h"
#include "os/sleep.h"
#include "platform/control_lines.h"
#include "platform/device_tree.h"
#include "transport/hci_device.h"
#include "transport/hci_exchange.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint8_t AUTOBAUD_PATTERN[16] = {0xAA, 0x55, 0xA5, 0x5A, 0xA0, 0x50, 0xAF, 0x5F,
                                          0xFA, 0xF5, 0x8A, 0x85, 0x11, 0x66, 0x77, 0x99};

constexpr int AUTOBAUD_ATTEMPTS = 8;
constexpr int AUTOBAUD_PASSES = 11;
constexpr uint64_t RESET_HOLD_US = 250000;
constexpr uint64_t BEFORE_FLUSH_US = 250000;
constexpr uint64_t AFTER_BYTE_US = 1000;
constexpr uint64_t BETWEEN_DRAINED_US = 60000;
constexpr uint64_t BEFORE_RESET_US = 300000;
constexpr uint64_t BEFORE_READ_US = 20000;
constexpr long DEFAULT_BYTE_DELAY_US = 1000;
constexpr long NEGATIVE_BYTE_DELAY_US = 3000;

bool input_waiting() { return current_device.ops.poll(current_device.handle) != 0; }

void progress(const char *text) { std::printf("%s\n", text); }

enum sync_outcome { SYNC_ANSWERED, SYNC_SILENT, SYNC_LINE_STALLED };

// Sends the pattern until the chip answers; each byte goes through the
// exchange by its own deadline, and a line that does not take one ends the
// attempt as a silent chip does.
sync_outcome sync(uint64_t byte_delay)
{
    for (int pass = 0; pass < AUTOBAUD_PASSES; ++pass) {
        if (input_waiting())
            return SYNC_ANSWERED;
        for (uint8_t b : AUTOBAUD_PATTERN) {
            os_sleep_microseconds(byte_delay);
            hci_exchange x;
            const uint8_t byte[1] = {b};
            if (hci_exchange_send_raw(x, byte) != 0 && os_deadline_passed(x.deadline))
                return SYNC_LINE_STALLED;
            os_sleep_microseconds(AFTER_BYTE_US);
            if (input_waiting())
                break;
        }
    }
    return SYNC_SILENT;
}

bool attempt(uint64_t byte_delay)
{
    progress("strelkit_command_autobaud : reset ON");
    reset_assert();
    os_sleep_microseconds(RESET_HOLD_US);
    progress("strelkit_command_autobaud : reset OFF");
    reset_release();
    progress("strelkit_command_autobaud : flush");
    if (current_device.ops.flush != nullptr) {
        os_sleep_microseconds(BEFORE_FLUSH_US);
        current_device.ops.flush(current_device.handle);
    }
    if (sync(byte_delay) != SYNC_ANSWERED)
        return false;

    // The sleeps are autobaud's own; its reads are the exchange's, by the
    // chip's deadline, so an event that stops half-way or a reset that is
    // never answered ends the attempt.
    const hci_exchange drained = hci_exchange_listen();
    while (input_waiting()) {
        if (hci_exchange_wait(drained, {.any_event_ends = true}).how == HCI_ANSWER_NONE)
            return false;
        progress("strelkit_command_autobaud : sleep again");
        os_sleep_microseconds(BETWEEN_DRAINED_US);
    }
    os_sleep_microseconds(BEFORE_RESET_US);
    progress("strelkit_command_autobaud : HCI reset !");
    hci_exchange reset;
    if (hci_exchange_send(reset, {.opcode = HCI_OP_RESET}) != 0)
        return false; // nothing to wait for
    // Any Command Complete ends it, whatever its opcode and status; Command
    // Status events are read past.
    hci_outcome answer;
    const hci_event &event = answer.event;
    do {
        os_sleep_microseconds(BEFORE_READ_US);
        answer = hci_exchange_wait(reset, {.foreign_ends = true, .any_event_ends = true});
    } while (answer.how != HCI_ANSWER_NONE && event.code() == HCI_EVENT_COMMAND_STATUS);
    if (answer.how == HCI_ANSWER_NONE) {
        // Nothing came (the record says why): no packet code to show.
        progress("We got no packet");
        return false;
    }
    if (event.code() == HCI_EVENT_COMMAND_COMPLETE) {
        progress("autobaud complete!");
        return true;
    }
    std::printf("We got packet 0x%02x\n", event.code());
    return false;
}

} // namespace

int strelkit_command_autobaud(int argc, char **argv, char **)
{
    if (get_transport_kind() == TRANSPORT_ORVEXBT) {
        std::fputs("autobaud not supported for OrvexBT!\n", stderr);
        std::fflush(stderr);
        return 0;
    }
    progress("strelkit_command_autobaud");
    long delay = DEFAULT_BYTE_DELAY_US;
    if (argc >= 2 && argv[1] != nullptr) {
        delay = std::strtol(argv[1], nullptr, 10);
        if (delay < 0)
            delay = NEGATIVE_BYTE_DELAY_US;
    }
    if (current_device.is_open == 0) {
        std::fputs("Device not currently opened.\n", stderr);
        return 3;
    }
    for (int i = 0; i < AUTOBAUD_ATTEMPTS; ++i) {
        if (attempt(static_cast<uint64_t>(delay)))
            return 0;
    }
    std::fputs("Strelkit: ERROR -- unable to autobaud chip.\n", stderr);
    return 6;
}
