// The power, reset and wake commands. Their usages and state messages go to
// the system log only.
#include "interpreter/command_table.h"
#include "os/device_root.h"
#include "os/log.h"
#include "os/sleep.h"
#include "platform/control_lines.h"
#include "platform/device_tree.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

bool power_node_exists() { return ::access(os_root_path("/dev/btpoweroff").c_str(), F_OK) == 0; }

bool is(const char *word, const char *text) { return word != nullptr && std::strcmp(word, text) == 0; }

// A pulse length: the low 32 bits of the number, taken as signed.
int32_t pulse_milliseconds(const char *word)
{
    return static_cast<int32_t>(static_cast<uint32_t>(std::strtoul(word, nullptr, 0)));
}

// The wait between the two steps is 10 ms shorter than asked, and none at
// all for pulses of 10 ms or less.
uint64_t pulse_sleep_us(int32_t ms) { return ms > 10 ? static_cast<uint64_t>(ms) * 1000 - 10000 : 0; }

int32_t pulse_reported(int32_t ms) { return ms > 10 ? ms : 10; }

// on, off or pulse, with two or three words; else the usage (0 for -h).
bool accepted_line(int argc, char **argv, const char *usage, int &result)
{
    if ((argc == 2 || argc == 3) && (is(argv[1], "on") || is(argv[1], "off") || is(argv[1], "pulse")))
        return true;
    os_log(strelkit_log, OS_LOG_INFO, "%s", usage);
    result = (argc >= 2 && is(argv[1], "-h")) ? 0 : 1;
    return false;
}

} // namespace

int strelkit_command_power(int argc, char **argv, char **)
{
    if (argc != 2 || !(is(argv[1], "on") || is(argv[1], "off"))) {
        os_log(strelkit_log, OS_LOG_ERROR, "usage: power [on|off]");
        return 1;
    }
    const int kind = get_transport_kind();
    const bool driven = kind == TRANSPORT_PCIE || kind == TRANSPORT_ORVEXBT || power_node_exists();
    if (is(argv[1], "on")) {
        if (driven)
            chip_power_on();
        os_log(strelkit_log, OS_LOG_INFO, "bluetooth power is now ON");
    } else {
        if (driven)
            chip_power_off();
        os_log(strelkit_log, OS_LOG_INFO, "bluetooth power is now OFF");
    }
    return 0;
}

int strelkit_command_reset(int argc, char **argv, char **)
{
    int result = 0;
    if (!accepted_line(argc, argv, "usage: reset [on|off|pulse ms]", result))
        return result;
    if (is(argv[1], "on")) {
        if (power_node_exists())
            chip_power_off();
        os_log(strelkit_log, OS_LOG_INFO, "bluetooth reset is now ON");
        return 0;
    }
    if (is(argv[1], "off")) {
        if (power_node_exists())
            chip_power_on();
        os_log(strelkit_log, OS_LOG_INFO, "bluetooth reset is now OFF");
        return 0;
    }
    if (argc < 3)
        return 0;
    const int32_t ms = pulse_milliseconds(argv[2]);
    if (!power_node_exists())
        return 0;
    chip_power_off();
    os_sleep_microseconds(pulse_sleep_us(ms));
    chip_power_on();
    os_log(strelkit_log, OS_LOG_INFO, "bluetooth reset was pulsed %d ms", pulse_reported(ms));
    return 0;
}

int strelkit_command_wake(int argc, char **argv, char **)
{
    int result = 0;
    if (!accepted_line(argc, argv, "usage: wake [on|off|pulse ms]", result))
        return result;
    if (is(argv[1], "on")) {
        wake_assert();
        return 0;
    }
    if (is(argv[1], "off")) {
        wake_release();
        return 0;
    }
    if (argc < 3)
        return 0;
    const int32_t ms = pulse_milliseconds(argv[2]);
    if (!wake_pulse(pulse_sleep_us(ms)))
        return 0;
    os_log(strelkit_log, OS_LOG_INFO, "bluetooth wake was pulsed %d ms", pulse_reported(ms));
    return 0;
}
