/*
 * Records the catalogue, regulatory and sequence-run calls that a release's generated rows make,
 * into the global recorded, instead of registering anything. Both add functions append to one
 * shared list in call order, with regulatory entries marked, and both return 0. Once the 512
 * entries are full, further calls are dropped. Running a sequence only remembers its address.
 */
#include "registration_recorder.h"

#include <iterator>

#include "firmware/regulatory.h"

// constinit zero-fills the record at compile time, so it is ready before any dynamic initializer
// that registers rows runs.
constinit registration_record recorded{};

int32_t fw_catalogue_add(const char *hash, const char *chip, const char *vendor, start_sequence boot,
                         start_sequence init, start_sequence deepsleep, const char *file, const char *ptb_pattern,
                         int32_t size, const uint8_t *image, const char *sha256)
{
    if (recorded.count < std::size(recorded.entries))
        recorded.entries[recorded.count++] = {false, hash, chip, vendor, file, ptb_pattern, sha256,
                                              boot,  init, deepsleep, size, image};
    return 0;
}

int32_t regulatory_data_add(const char *hash, const uint8_t *blob, int32_t length)
{
    if (recorded.count < std::size(recorded.entries))
        recorded.entries[recorded.count++] = {true, hash, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, length, blob};
    return 0;
}

int builtin_sequence_run(const builtin_sequence &sequence)
{
    recorded.last_run = &sequence;
    return 0;
}

// Each sequence gets its own name through #name, so last_run can be matched against these objects
// by address.
#define SEQUENCE(name) constinit const builtin_sequence name{#name, nullptr, 0};
SEQUENCE(bcm_uart_boot_pulsed_script)
SEQUENCE(bcm_uart_boot_reset_pulsed_script)
SEQUENCE(bcm_uart_boot_regulatory_pulsed_script)
SEQUENCE(bcm_uart_boot_regulatory_nopulse_script)
SEQUENCE(bcm_uart_boot_1500000_regulatory_nopulse_script)
SEQUENCE(bcm_uart_deepsleep_pulsed_script)
SEQUENCE(bcm_uart_deepsleep_nopulse_script)
SEQUENCE(bcm_pcie_boot_script)
SEQUENCE(bcm_pcie_deepsleep_script)
SEQUENCE(quit_script)
SEQUENCE(zax_init_script)
SEQUENCE(zax_deepsleep_script)
SEQUENCE(empty_boot_script)
SEQUENCE(empty_init_script)
SEQUENCE(empty_deepsleep_script)
