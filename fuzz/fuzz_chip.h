#pragma once
// A chip whose every answer comes from the input: an open transport whose
// events are input bytes of any length, writes that fail when the input says
// so, and command replies of up to 255 bytes. The transport ends with the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Opens current_device on the input (PCIe or packet), until fuzz_chip_close.
void fuzz_chip_open(FuzzedDataProvider &input, bool pcie);
void fuzz_chip_close();

// A send_command_wait of the services tables, answered from the input.
int fuzz_chip_send_command_wait(uint16_t opcode, const void *params, size_t plen, void *reply, size_t *reply_len,
                                uint8_t wait_event);

// The device's calibration data as the device tree hands it out: a malloc'd
// copy of input bytes (up to 1200), or -1 when the input says it is absent.
int fuzz_chip_calibration(uint8_t **copy, uint16_t *length);
int fuzz_chip_calibration_by_type(uint8_t **copy, uint16_t *length, int type);

// The input of the open chip; null when none is open.
FuzzedDataProvider *fuzz_chip_input();

// The host's name, as the services tables hand it out: "fuzz-host".
int fuzz_chip_device_name(char *area, size_t size);

// Runs "WORD -LETTER ARGUMENT" through the command table, as a user's line
// would, on the open chip.
void fuzz_chip_run_option(const char *word, char letter, std::string &argument);
