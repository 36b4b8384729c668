#pragma once
// The built-in start-up sequences: constant lists of command lines. Every
// catalogue row owns three small functions of its own that run one of them.
#include <cstdint>

struct builtin_sequence {
    const char *name;
    const char *const *lines;
    uint32_t count;
};

extern const builtin_sequence bcm_uart_boot_pulsed_script;
extern const builtin_sequence bcm_uart_boot_reset_pulsed_script;
extern const builtin_sequence bcm_uart_boot_regulatory_pulsed_script;
extern const builtin_sequence bcm_uart_boot_regulatory_nopulse_script;
extern const builtin_sequence bcm_uart_boot_1500000_regulatory_nopulse_script;
extern const builtin_sequence bcm_uart_deepsleep_pulsed_script;
extern const builtin_sequence bcm_uart_deepsleep_nopulse_script;
extern const builtin_sequence bcm_pcie_boot_script;
extern const builtin_sequence bcm_pcie_deepsleep_script;
extern const builtin_sequence quit_script;
extern const builtin_sequence zax_init_script;
extern const builtin_sequence zax_deepsleep_script;
// The release-136 product whose sequences run nothing.
extern const builtin_sequence empty_boot_script;
extern const builtin_sequence empty_init_script;
extern const builtin_sequence empty_deepsleep_script;

// Runs the lines in order through the command-line runner without a reply
// slot; returns the first non-zero result, else the last line's result.
int builtin_sequence_run(const builtin_sequence &sequence);
