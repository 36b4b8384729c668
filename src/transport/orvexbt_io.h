#pragma once
// The kernel HCI driver binding: the driver client behind hci_transport_ops,
// numbering records in both directions.
#include <cstdint>

// Opens the kernel HCI driver connection and fills current_device; 0, or
// the driver client's status (current_device untouched on failure).
int orvexbt_io_open();

int32_t orvexbt_io_send_bytes(uint64_t handle, const uint8_t *data, uint64_t length);
int32_t orvexbt_io_write_packet(uint64_t handle, const uint8_t *packet, uint64_t length);
int32_t orvexbt_io_poll(uint64_t handle);
int32_t orvexbt_io_send_hci_command(uint64_t handle, const uint8_t *command, uint64_t length);
int32_t orvexbt_io_get_hci_event(uint64_t handle, uint8_t *buffer, uint64_t capacity, uint64_t *length_out);
int32_t orvexbt_io_set_speed(uint64_t handle, uint32_t baud);
int32_t orvexbt_io_close(uint64_t handle);
void orvexbt_io_flush(uint64_t handle);
void orvexbt_io_spam(uint64_t handle);
// The binding's drop_held: the driver's queued events go (its transport reset).
void orvexbt_io_drop_held(uint64_t handle);

// Tests only: the two sequence counters (next written, next expected).
struct orvexbt_io_counters {
    uint8_t transmit;
    uint8_t receive;
};
orvexbt_io_counters orvexbt_io_counters_for_tests();
void orvexbt_io_set_counters_for_tests(orvexbt_io_counters counters);
