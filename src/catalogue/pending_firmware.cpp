// Temporary stand-ins for the firmware catalogue, the regulatory store and the
// built-in sequences, failing as absent services would, until their own
// definitions land. Delete this file then.
#include "catalogue/builtin_sequences.h"
#include "firmware/catalogue.h"
#include "firmware/regulatory.h"

// Ignores every argument and refuses each registration with FW_CATALOGUE_FULL.
int32_t fw_catalogue_add(const char *, const char *, const char *, start_sequence, start_sequence, start_sequence,
                         const char *, const char *, int32_t, const uint8_t *, const char *)
{
    return FW_CATALOGUE_FULL;
}

// Accepts nothing and returns 0 for every call.
int32_t regulatory_data_add(const char *, const uint8_t *, int32_t) { return 0; }

// Returns 1 for any sequence without running it.
int builtin_sequence_run(const builtin_sequence &) { return 1; }

constinit const builtin_sequence bcm_uart_boot_pulsed_script{"bcm_uart_boot_pulsed_script", nullptr, 0};
constinit const builtin_sequence bcm_uart_boot_reset_pulsed_script{"bcm_uart_boot_reset_pulsed_script", nullptr, 0};
constinit const builtin_sequence bcm_uart_boot_regulatory_pulsed_script{"bcm_uart_boot_regulatory_pulsed_script",
                                                                        nullptr, 0};
constinit const builtin_sequence bcm_uart_boot_regulatory_nopulse_script{"bcm_uart_boot_regulatory_nopulse_script",
                                                                         nullptr, 0};
constinit const builtin_sequence bcm_uart_boot_1500000_regulatory_nopulse_script{
    "bcm_uart_boot_1500000_regulatory_nopulse_script", nullptr, 0};
constinit const builtin_sequence bcm_uart_deepsleep_pulsed_script{"bcm_uart_deepsleep_pulsed_script", nullptr, 0};
constinit const builtin_sequence bcm_uart_deepsleep_nopulse_script{"bcm_uart_deepsleep_nopulse_script", nullptr, 0};
constinit const builtin_sequence bcm_pcie_boot_script{"bcm_pcie_boot_script", nullptr, 0};
constinit const builtin_sequence bcm_pcie_deepsleep_script{"bcm_pcie_deepsleep_script", nullptr, 0};
constinit const builtin_sequence quit_script{"quit_script", nullptr, 0};
constinit const builtin_sequence zax_init_script{"zax_init_script", nullptr, 0};
constinit const builtin_sequence zax_deepsleep_script{"zax_deepsleep_script", nullptr, 0};
constinit const builtin_sequence empty_boot_script{"empty_boot_script", nullptr, 0};
constinit const builtin_sequence empty_init_script{"empty_init_script", nullptr, 0};
constinit const builtin_sequence empty_deepsleep_script{"empty_deepsleep_script", nullptr, 0};
