#pragma once
// A chip whose every answer comes from the input: an open transport whose
// events are input bytes of any length and writes that fail when the input
// says so. The tool's own exchange reads them. The transport ends with the
// input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Opens current_device on the input (PCIe or packet), until fuzz_chip_close.
void fuzz_chip_open(FuzzedDataProvider &input, bool pcie);
void fuzz_chip_close();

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
