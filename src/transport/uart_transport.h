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

// The binding's write_direct: the whole packet straight on the descriptor by
// the transfer's deadline, no drain after it; 0, or -1 with errno telling
// why. Bytes that went before the deadline may still make a command the chip
// answers: reported so.
int32_t uart_write_direct(uint64_t handle, const uint8_t *data, uint64_t length);

// Writes at most chunk bytes per write call, then drains; 0 or -1. Both keep
// to the deadline of the transfer in progress (hci_transfer_deadline).
int32_t uart_write_chunked(uint64_t handle, const uint8_t *data, size_t length, size_t chunk);

// The binding's bring_in_step. After a packet was cut at a deadline (or a
// dump read only part of it), its rest still arrives: reads and drops that
// rest by the packet's own length, no further, so that what follows is read
// as it came; a line that goes quiet for a few byte times at its speed (50 ms
// at the least) first has no more of it. One record says how many bytes went.
// A rest that keeps coming past one deadline leaves the stream out of step,
// and says so; the next drain reads on. Does nothing while in step.
void uart_bring_in_step(uint64_t handle);

// Marks the stream out of step after a packet read only in part: `packet`
// says what came of it (hci_device.h), so that bring_in_step drops its rest.
struct hci_cut_packet;
void uart_stream_cut(const hci_cut_packet &packet);

// The binding's drop_held: the chip lost its state, so what it sent before
// and the host has not read (the input queue, the rest of a cut packet)
// goes, with a record of how many bytes were waiting.
void uart_drop_held(uint64_t handle);

// The CTS bit (0x20) of the modem status, or 0; logs "CTS is %s". A handle
// that is not the open UART reports DEASSERTED without being touched.
int uart_get_cts(uint64_t handle);
