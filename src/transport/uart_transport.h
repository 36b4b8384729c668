#pragma once
// The UART binding: H4 over the kernel control that carries the UART. On
// Linux the control is a terminal device at <root>/run/strelkit/kctl/<name>.
#include <cstddef>
#include <cstdint>
#include <string_view>

// The default control of `device -D` when BT_UART is not set.
inline constexpr const char *UART_DEFAULT_CONTROL = "com.orvex.uart.bluetooth";

// A control name is 1 to 95 bytes, holds no '/', and is not "." or "..".
bool uart_control_name_valid(std::string_view name);

// Opens the control at the given speed and fills current_device; 0 or -1
// (current_device untouched on failure).
int uart_open(const char *control_name, uint32_t baud);

// The nine operations. Each acts only on the descriptor that is open now:
// any other handle (a closed one included) fails with EBADF.
int32_t uart_send_bytes(uint64_t handle, const uint8_t *data, uint64_t length);
int32_t uart_write_packet(uint64_t handle, const uint8_t *packet, uint64_t length);
int32_t uart_poll(uint64_t handle);
int32_t uart_send_hci_command(uint64_t handle, const uint8_t *command, uint64_t length);
int32_t uart_get_hci_event(uint64_t handle, uint8_t *buffer, uint64_t capacity, uint64_t *length_out);
int32_t uart_set_speed(uint64_t handle, uint32_t baud);
int32_t uart_close(uint64_t handle);
void uart_flush(uint64_t handle);
void uart_spam(uint64_t handle);

// Writes at most chunk bytes per write call, then drains; 0 or -1. Both keep
// to the deadline of the transfer in progress (hci_transfer_deadline).
int32_t uart_write_chunked(uint64_t handle, const uint8_t *data, size_t length, size_t chunk);

// The binding's bring_in_step. After a packet was cut at a deadline, its
// rest still arrives: drops what the chip sends until the line has been
// quiet for a few byte times at its speed (50 ms at the least), then the
// input queue, with one record of how many bytes went. A line that does not
// go quiet within one deadline stays out of step, and says so. Does nothing
// while the stream is in step.
void uart_bring_in_step(uint64_t handle);

// The CTS bit (0x20) of the modem status, or 0; logs "CTS is %s". A handle
// that is not the open UART reports DEASSERTED without being touched.
int uart_get_cts(uint64_t handle);
