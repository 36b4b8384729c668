#pragma once
// Sending one HCI command and waiting for its event, over current_device.
#include <cstddef>
#include <cstdint>

// Sends opcode/params; when reply is not null, reads events until one with
// the code wait_event arrives and copies its parameters (reply holds 255
// bytes). 0, 1 when plen is 256 or more, -1 when reading an event failed.
int hci_send_command_wait(uint16_t opcode, const void *params, size_t plen, void *reply, size_t *reply_len,
                          uint8_t wait_event);

// hci_send_command_wait with opcode 0xFC00 and the vendor event 0xFF.
int hci_send_vendor_command(const void *params, size_t plen, void *reply, size_t *reply_len);

// 0, 3 when no transport is open, -1 when the exchange failed.
int hci_read_local_name(char *name_out, uint8_t *length_out, int print);
int hci_read_local_version(uint16_t *manufacturer, uint8_t *hci_version, uint16_t *hci_revision,
                           uint8_t *lmp_version, uint16_t *lmp_subversion, int print);
