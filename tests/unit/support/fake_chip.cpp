/*
 * Plugs a scripted controller into current_device. install points the file's one active pointer at
 * the caller's chip and fills the device's ops with this file's functions. Those functions append
 * what is sent to the chip's records and serve reads from its event queue. The sending, polling
 * and reading ops dereference active without a check, so install must come before the tool's first
 * call and uninstall after its last.
 */
#include "fake_chip.h"

#include "transport/hci_device.h"
#include "transport/hci_exchange.h"
#include "transport/hci_opcodes.h"

#include <cstring>

namespace {

fake_chip *active = nullptr;

int32_t fake_send_bytes(uint64_t, const uint8_t *data, uint64_t length)
{
    for (uint64_t i = 0; i < length; ++i) {
        active->raw.push_back(data[i]);
        if (active->on_byte)
            active->on_byte(*active, data[i]);
    }
    return 0;
}

int32_t fake_write_packet(uint64_t, const uint8_t *, uint64_t) { return 0; }

int32_t fake_poll(uint64_t) { return active->events.empty() ? 0 : 1; }

// A refused send is neither recorded nor answered; with failed_write_reached set it first notes
// that the chip may still have got the command.
int32_t fake_send_command(uint64_t, const uint8_t *command, uint64_t length)
{
    octets sent(command, command + length);
    if (active->send_result != 0) {
        if (active->failed_write_reached)
            hci_io_note_may_have_reached();
        return active->send_result;
    }
    active->commands.push_back(sent);
    if (active->respond)
        active->respond(*active, sent);
    return 0;
}

int32_t fake_read_event(uint64_t, uint8_t *buffer, uint64_t capacity, uint64_t *length_out)
{
    ++active->reads;
    if (active->events.empty())
        return -1;
    octets event = active->events.front();
    active->events.pop_front();
    // Copies at most capacity bytes but reports the length from the event's second byte, as the
    // UART does, e.g. an event 0E 04 ... reports 4 even when the copy was shorter.
    const size_t n = event.size() < capacity ? event.size() : capacity;
    std::memcpy(buffer, event.data(), n);
    if (length_out != nullptr)
        *length_out = event.size() >= 2 ? event[1] : 0; // as the UART reports it
    return 0;
}

int32_t fake_set_speed(uint64_t, uint32_t) { return 0; }
// Only marks current_device closed; the chip's records and queued events stay as they were.
int32_t fake_close(uint64_t)
{
    current_device.is_open = 0;
    return 0;
}
void fake_nothing(uint64_t) {}

// Positional, so the functions must stay in the field order of hci_transport_ops.
constexpr hci_transport_ops fake_ops = {
    fake_send_bytes, fake_write_packet, fake_poll,  fake_send_command, fake_read_event,
    fake_set_speed,  fake_close,        fake_nothing, fake_nothing,
};

} // namespace

void fake_chip_install(fake_chip &chip)
{
    active = &chip;
    hci_device_reset(current_device);
    hci_owed_answers_forget(); // a chip of its own owes nothing
    std::strcpy(current_device.name, "FAKE");
    current_device.ops = fake_ops;
    current_device.is_open = 1;
}

void fake_chip_uninstall()
{
    hci_device_reset(current_device);
    active = nullptr;
}
