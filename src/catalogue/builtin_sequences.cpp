// The built-in start-up sequences, shared by the three releases' catalogues.
#include "catalogue/builtin_sequences.h"

#include "platform/platform_services.h"

#include <iterator>

namespace {

// Twelve-value argument lists for "bcm -s". The two UART lists differ only in their last value,
// and the PCIe list is a separate set.
#define SLEEP_MODE_UART_PULSED "bcm -s 0x01,0x00,0x00,0x01,0x01,0x00,0x01,0x00,0x00,0x00,0x00,0x01"
#define SLEEP_MODE_UART_NOPULSE "bcm -s 0x01,0x00,0x00,0x01,0x01,0x00,0x01,0x00,0x00,0x00,0x00,0x00"
#define SLEEP_MODE_PCIE "bcm -s 0x0f,0x00,0x02,0x00,0x01,0x00,0x00,0x00,0x00,0x00,0x00,0x00"

// The blank after "msleep 200 " is part of the line as it was written.
constexpr const char *const uart_boot_pulsed[] = {
    "device -D", "wake on", "power off", "msleep 100", "power on", "msleep 100", "hci reset",
    "bcm -B", "msleep 200 ", "bcm -W", "msleep 200 ", "device -s 115200", "msleep 200 ",
    "bcm -B", "msleep 200 ", "bcm -A", "bcm -N", "bcm -Q", SLEEP_MODE_UART_PULSED, "msleep 200",
    "quit",
};

// The same as uart_boot_pulsed, with one more "hci reset" between the second "bcm -B" and "bcm
// -A".
constexpr const char *const uart_boot_reset_pulsed[] = {
    "device -D", "wake on", "power off", "msleep 100", "power on", "msleep 100", "hci reset",
    "bcm -B", "msleep 200 ", "bcm -W", "msleep 200 ", "device -s 115200", "msleep 200 ",
    "bcm -B", "msleep 200 ", "hci reset", "bcm -A", "bcm -N", "bcm -Q", SLEEP_MODE_UART_PULSED,
    "msleep 200", "quit",
};

// The same as uart_boot_pulsed, with "bcm -x" added after "bcm -Q".
constexpr const char *const uart_boot_regulatory_pulsed[] = {
    "device -D", "wake on", "power off", "msleep 100", "power on", "msleep 100", "hci reset",
    "bcm -B", "msleep 200 ", "bcm -W", "msleep 200 ", "device -s 115200", "msleep 200 ",
    "bcm -B", "msleep 200 ", "bcm -A", "bcm -N", "bcm -Q", "bcm -x", SLEEP_MODE_UART_PULSED,
    "msleep 200", "quit",
};

// The same as the regulatory pulsed sequence except for the sleep mode line it ends with.
constexpr const char *const uart_boot_regulatory_nopulse[] = {
    "device -D", "wake on", "power off", "msleep 100", "power on", "msleep 100", "hci reset",
    "bcm -B", "msleep 200 ", "bcm -W", "msleep 200 ", "device -s 115200", "msleep 200 ",
    "bcm -B", "msleep 200 ", "bcm -A", "bcm -N", "bcm -Q", "bcm -x", SLEEP_MODE_UART_NOPULSE,
    "msleep 200", "quit",
};

// Differs from the regulatory no-pulse sequence only in the first UART step, where "bcm -b
// 1500000" replaces "bcm -B". The later "device -s 115200" and second "bcm -B" still follow.
constexpr const char *const uart_boot_1500000_regulatory_nopulse[] = {
    "device -D", "wake on", "power off", "msleep 100", "power on", "msleep 100", "hci reset",
    "bcm -b 1500000", "msleep 200 ", "bcm -W", "msleep 200 ", "device -s 115200", "msleep 200 ",
    "bcm -B", "msleep 200 ", "bcm -A", "bcm -N", "bcm -Q", "bcm -x", SLEEP_MODE_UART_NOPULSE,
    "msleep 200", "quit",
};

// The deep-sleep sequences do no power cycle and no image steps. They reset, then set the sleep
// mode between "wake on" and "wake off".
constexpr const char *const uart_deepsleep_pulsed[] = {
    "device -D -S", "wake on", "hci reset", SLEEP_MODE_UART_PULSED, "wake off", "quit",
};

constexpr const char *const uart_deepsleep_nopulse[] = {
    "device -D -S", "wake on", "hci reset", SLEEP_MODE_UART_NOPULSE, "wake off", "quit",
};

// The PCIe boot powers off and has no power-on, reset or UART speed steps before the "bcm" steps.
constexpr const char *const pcie_boot[] = {
    "power off", "device -D", "bcm -W", "bcm -A", "bcm -N", "bcm -Q", "bcm -x", SLEEP_MODE_PCIE, "quit",
};

// Unlike pcie_boot, this sequence starts with the device step and resets before setting the PCIe
// sleep mode.
constexpr const char *const pcie_deepsleep[] = {"device -D", "hci reset", SLEEP_MODE_PCIE, "quit"};

// Used as the init sequence of every bcm triple and as the boot sequence of the zax triple; it
// runs only "quit".
constexpr const char *const quit_only[] = {"quit"};

// After a power cycle and the device step, it runs only "zax" steps, with no "hci reset" anywhere.
constexpr const char *const zax_init[] = {
    "power off", "power on", "device -D", "zax -Q", "zax -K", "zax -W",
    "zax -R", "zax -A", "zax -N", "zax -V", "zax -U", "quit",
};

constexpr const char *const zax_deepsleep[] = {"power off", "quit"};

#undef SLEEP_MODE_UART_PULSED
#undef SLEEP_MODE_UART_NOPULSE
#undef SLEEP_MODE_PCIE

// The count comes from the array extent N, so a sequence's count always matches its list;
// quit_only, for example, gives count 1.
template <size_t N>
constexpr builtin_sequence sequence(const char *name, const char *const (&lines)[N])
{
    return builtin_sequence{name, lines, static_cast<uint32_t>(N)};
}

} // namespace

// constinit forces constant initialization, so these objects are filled in before any dynamic
// initializer runs, including initializers in other files that use them.
constinit const builtin_sequence bcm_uart_boot_pulsed_script =
    sequence("bcm_uart_boot_pulsed_script", uart_boot_pulsed);
constinit const builtin_sequence bcm_uart_boot_reset_pulsed_script =
    sequence("bcm_uart_boot_reset_pulsed_script", uart_boot_reset_pulsed);
constinit const builtin_sequence bcm_uart_boot_regulatory_pulsed_script =
    sequence("bcm_uart_boot_regulatory_pulsed_script", uart_boot_regulatory_pulsed);
constinit const builtin_sequence bcm_uart_boot_regulatory_nopulse_script =
    sequence("bcm_uart_boot_regulatory_nopulse_script", uart_boot_regulatory_nopulse);
constinit const builtin_sequence bcm_uart_boot_1500000_regulatory_nopulse_script =
    sequence("bcm_uart_boot_1500000_regulatory_nopulse_script", uart_boot_1500000_regulatory_nopulse);
constinit const builtin_sequence bcm_uart_deepsleep_pulsed_script =
    sequence("bcm_uart_deepsleep_pulsed_script", uart_deepsleep_pulsed);
constinit const builtin_sequence bcm_uart_deepsleep_nopulse_script =
    sequence("bcm_uart_deepsleep_nopulse_script", uart_deepsleep_nopulse);
constinit const builtin_sequence bcm_pcie_boot_script = sequence("bcm_pcie_boot_script", pcie_boot);
constinit const builtin_sequence bcm_pcie_deepsleep_script = sequence("bcm_pcie_deepsleep_script", pcie_deepsleep);
constinit const builtin_sequence quit_script = sequence("quit_script", quit_only);
constinit const builtin_sequence zax_init_script = sequence("zax_init_script", zax_init);
constinit const builtin_sequence zax_deepsleep_script = sequence("zax_deepsleep_script", zax_deepsleep);
// A null list with count 0: builtin_sequence_run then runs no line and returns 0.
constinit const builtin_sequence empty_boot_script{"empty_boot_script", nullptr, 0};
constinit const builtin_sequence empty_init_script{"empty_init_script", nullptr, 0};
constinit const builtin_sequence empty_deepsleep_script{"empty_deepsleep_script", nullptr, 0};

// The first non-zero result stops the run. A sequence with no lines returns 0, because result
// starts at 0.
int builtin_sequence_run(const builtin_sequence &sequence)
{
    int result = 0;
    for (uint32_t i = 0; i < sequence.count; ++i) {
        // nullptr passes no reply slot, so any reply text a line produces is not kept.
        result = platform_svc.run_command_line(sequence.lines[i], nullptr);
        if (result != 0)
            return result;
    }
    return result;
}
