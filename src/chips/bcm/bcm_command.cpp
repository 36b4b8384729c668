// The bcm command: its option letters as rows, the help text, and the
// options that only send fixed commands.
#include "catalogue/release_traits.h"
#include "chips/bcm/bcm.h"
#include "chips/bcm/bcm_link.h"
#include "chips/bcm/bcm_services.h"
#include "interpreter/command_argument.h"
#include "interpreter/command_table.h"
#include "os/log.h"
#include "os/option_scanner.h"
#include "transport/h4.h"
#include "transport/hci_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

namespace {

// What an option handler gets: the open device's handle, the option's argument (null for options
// without one), the caller's reply pointer and argv[0].
struct bcm_call {
    int handle;
    const char *arg;
    char **reply;
    const char *word; // the command word
};

// A fixed command that an option sends and whose answer it does not look at.
struct fixed_command {
    uint16_t opcode;
    // Number of params bytes sent, at most the five that params holds.
    uint8_t length;
    uint8_t params[5];
};

// The -p and -t tables send the same two opcodes in the same order and differ only in their
// parameter bytes.
constexpr fixed_command sco_over_pcm[] = {{BCM_OP_WRITE_PCM_CONFIG, 5, {0x01, 0x09, 0x09, 0x08, 0x09}},
                                          {BCM_OP_WRITE_SCO_PCM_INT_PARAM, 5, {0x00, 0x00, 0x01, 0x00, 0x00}}};
constexpr fixed_command sco_over_transport[] = {{BCM_OP_WRITE_PCM_CONFIG, 5, {0x01, 0x09, 0x09, 0x09, 0x09}},
                                                {BCM_OP_WRITE_SCO_PCM_INT_PARAM, 5, {0x01, 0x00, 0x01, 0x00, 0x00}}};
constexpr fixed_command i2s_gpio[] = {{BCM_OP_SET_GPIO, 3, {0x03, 0x09, 0x00}},
                                      {BCM_OP_SET_GPIO, 3, {0x04, 0x09, 0x00}},
                                      {BCM_OP_SET_GPIO, 3, {0x07, 0x09, 0x00}}};
constexpr fixed_command pins_inactive[] = {{BCM_OP_AUDIO_PINS_INACTIVE, 5, {0x00, 0x00, 0x00, 0x00, 0x00}}};

// These options report success whatever the chip answers; its refusal is
// still written down.
void log_unless_accepted(uint16_t opcode, int status)
{
    // Positive status is the chip's refusal code, negative means no complete answer; zero is
    // accepted and logs nothing.
    if (status > 0)
        os_log(strelkit_log, OS_LOG_ERROR, "Command 0x%04X refused by the chip: status 0x%02X", opcode, status);
    else if (status < 0)
        os_log(strelkit_log, OS_LOG_ERROR, "Command 0x%04X got no complete answer", opcode);
}

// Sends each command in order, even after a refusal, and returns 0 whatever the answers.
int send_fixed(std::span<const fixed_command> commands)
{
    for (const fixed_command &c : commands) {
        hci_event answer;
        log_unless_accepted(c.opcode, hci_command_status(c.opcode, std::span<const uint8_t>(c.params, c.length), answer));
    }
    return 0;
}

// Declared here because its table row precedes the help text it prints.
int opt_help(bcm_call &);
int opt_download_file(bcm_call &c) { return bcm_download_hcd_file(c.handle, c.arg); }
int opt_download_default(bcm_call &c) { return bcm_download_default(c.handle); }
int opt_print_firmware(bcm_call &) { return bcm_print_firmware(); }
int opt_bdaddr_tree(bcm_call &c) { return bcm_set_bdaddr(c.handle, nullptr); }
int opt_bdaddr(bcm_call &c)
{
    const command_argument a = command_argument_resolve(c.arg, "BDADDR");
    // When no argument text results, -1 is returned without sending anything to the chip.
    return a.text != nullptr ? bcm_set_bdaddr(c.handle, a.text) : -1;
}
// -B takes no argument: its speed is BT_BAUDRATE's or the device tree's.
int opt_baud_default(bcm_call &c) { return bcm_set_baud(c.handle, nullptr); }
int opt_baud(bcm_call &c)
{
    const command_argument a = command_argument_resolve(c.arg, "baud rate");
    return a.text != nullptr ? bcm_set_baud(c.handle, a.text) : -1;
}
int opt_name_host(bcm_call &c) { return bcm_set_local_name(c.handle, nullptr, false); }
int opt_name(bcm_call &c)
{
    const command_argument a = command_argument_resolve(c.arg, "hostname");
    return a.text != nullptr ? bcm_set_local_name(c.handle, a.text, a.from_environment) : -1;
}
int opt_sleep(bcm_call &c) { return bcm_set_sleep_mode(c.handle, c.arg); }
int opt_sco_pcm(bcm_call &) { return send_fixed(sco_over_pcm); }
int opt_sco_transport(bcm_call &) { return send_fixed(sco_over_transport); }
int opt_i2s_gpio(bcm_call &) { return send_fixed(i2s_gpio); }
int opt_pins_inactive(bcm_call &) { return send_fixed(pins_inactive); }

// 1 on a match, 0 otherwise: a result for if, which runs its branch a on 1.
int opt_manufacturer(bcm_call &c)
{
    // A manufacturer code of 0 never matches, so an argument that strtoll reads as 0 cannot match
    // either. Example: code 76 and "-m 76" give 1.
    const int32_t code = platform_svc.manufacturer();
    if (code == 0)
        return 0;
    return static_cast<long long>(code) == std::strtoll(c.arg, nullptr, 10) ? 1 : 0;
}

// The power report: the vendor event F0 00 03 with 15 parameters, the power
// in the four after the three. Only that one answers the query.
bool is_power_report(const hci_event &event, uint32_t)
{
    // has(5) makes bytes[4] readable; bytes[2] to bytes[4] are the first three parameters, after
    // the two header bytes. The second argument is not used.
    return event.has(5) && event.parameter_length() == 15 && event.bytes[2] == 0xF0 && event.bytes[3] == 0x00 &&
           event.bytes[4] == 0x03;
}

int opt_power(bcm_call &c)
{
    static constexpr uint8_t query[] = {0xF0, 0x03};
    uint8_t answer[256] = {};
    size_t length = 0;
    const hci_answer_form report{.further_event = HCI_EVENT_VENDOR, .is_answer = is_power_report};
    // The form makes the exchange wait for a vendor event that is_power_report accepts, besides
    // the command's own answer.
    const hci_outcome outcome = hci_exchange_command({.opcode = BCM_OP_POWER_REPORT, .params = query, .form = report});
    if (!hci_outcome_wanted(BCM_OP_POWER_REPORT, report, outcome))
        return -1;
    const std::span<const uint8_t> parameters = outcome.event.parameters();
    std::memcpy(answer, parameters.data(), parameters.size());
    length = parameters.size();
    // The parameters are checked again after the copy; any other length or leading bytes gives -1
    // and no reply.
    if (length != 15 || answer[0] != 0xF0 || answer[1] != 0x00 || answer[2] != 0x03)
        return -1;
    // Bytes 3 to 6 of the parameters, little-endian, times ten: parameters 0C 00 00 00 after the
    // three leading bytes give power=120.
    const uint32_t power = le_get32(answer + 3) * 10u;
    os_log(strelkit_log, OS_LOG_INFO, "power=%u", power);
    if (c.reply != nullptr) {
        // The reply is a 64-byte heap string handed to the caller through *reply; if it cannot be
        // allocated there is no reply but the result is still 0.
        char *text = static_cast<char *>(std::calloc(64, 1));
        if (text != nullptr) {
            std::snprintf(text, 64, "power=%u", power);
            *c.reply = text;
        }
    }
    return 0;
}

// The argument is an address, an '=' and byte values: "0x200000=1,2" sends the four address bytes
// little-endian, then 01 and 02, six bytes in all.
int opt_write_ram(bcm_call &c)
{
    const char *equals = std::strchr(c.arg, '=');
    if (equals == nullptr)
        return -1;
    // strtoull with base 0 stops at the '=', so the address may be decimal, hex or octal; more
    // than 32 bits is refused with -1.
    const unsigned long long address = std::strtoull(c.arg, nullptr, 0);
    if (address > 0xFFFFFFFFull)
        return -1;
    uint8_t params[255] = {};
    le_put32(params, static_cast<uint32_t>(address));
    size_t count = 0;
    std::string_view rest(equals + 1);
    // At most 251 values fit after the four address bytes in 255; more are dropped. Runs of '='
    // and ',' count as one separator, so empty values are skipped.
    while (count < 251) {
        size_t start = rest.find_first_not_of("=,");
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of("=,");
        std::string value(rest.substr(0, end));
        // Each value is also read with base 0 and cut to its low 8 bits, so 256 sends 0.
        params[4 + count++] = static_cast<uint8_t>(std::strtoul(value.c_str(), nullptr, 0));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end);
    }
    hci_event answer;
    log_unless_accepted(BCM_OP_WRITE_RAM,
                        hci_command_status(BCM_OP_WRITE_RAM, std::span<const uint8_t>(params, 4 + count), answer));
    return 0;
}

// Sends only, as the options above: a line that did not take the bytes by the
// deadline has said so in its own record.
int opt_raw_bytes(bcm_call &)
{
    static constexpr uint8_t sequence[] = {0x07, 0xF0, 0x01, 0x07, 0x00};
    hci_exchange x;
    (void)hci_exchange_send_raw(x, sequence);
    // After 800 ms whatever the device has sent meanwhile is flushed, so it is not read as the
    // answer to a later command.
    platform_svc.pause_ms(800);
    current_device.ops.flush(current_device.handle);
    return 0;
}

int opt_calibration(bcm_call &) { return bcm_load_calibration(); }
int opt_rssi(bcm_call &c) { return bcm_rssi_sweep(c.arg); }
int opt_regulatory(bcm_call &) { return bcm_load_regulatory(); }
int opt_serial_flash(bcm_call &) { return updateFirmwareInSerialFlash(); }

// A row with needs_device is refused with result 3 while no device is open.
struct bcm_option {
    char letter;
    bool takes_argument;
    bool needs_device; // exchanges data with the chip
    int (*run)(bcm_call &);
};

// The letters in the order of the option string; a new option is one row.
constexpr bcm_option bcm_options[] = {
    {'h', false, false, opt_help},
    {'w', true, true, opt_download_file},
    {'A', false, true, opt_bdaddr_tree},
    {'a', true, true, opt_bdaddr},
    {'N', false, true, opt_name_host},
    {'n', true, true, opt_name},
    {'B', false, true, opt_baud_default},
    {'b', true, true, opt_baud},
    {'s', true, true, opt_sleep},
    {'p', false, true, opt_sco_pcm},
    {'t', false, true, opt_sco_transport},
    {'g', false, true, opt_i2s_gpio},
    {'m', true, false, opt_manufacturer},
    {'P', false, true, opt_pins_inactive},
    {'e', false, true, opt_power},
    {'W', false, true, opt_download_default},
    {'v', false, false, opt_print_firmware},
    {'r', true, true, opt_write_ram},
    {'l', false, true, opt_raw_bytes},
    {'Q', false, true, opt_calibration},
    {'R', true, true, opt_rssi},
    {'x', false, true, opt_regulatory},
    {'u', false, false, opt_serial_flash},
};

// Only -u depends on the release; it exists only where bcm_serial_flash_option is set.
bool option_in_release(const bcm_option &o) { return o.letter != 'u' || bcm_svc.release->bcm_serial_flash_option; }

// The option string built from the rows of this release.
struct option_letters {
    // Room for every letter with its ':' and a terminator; the value-initialisation supplies the
    // terminator.
    char text[2 * std::size(bcm_options) + 1];
};

// With all rows this gives "hw:Aa:Nn:Bb:s:ptgm:PeWvr:lQR:xu"; without the serial-flash option the
// final 'u' is missing.
option_letters letters_of_release()
{
    option_letters l{};
    size_t at = 0;
    for (const bcm_option &o : bcm_options) {
        if (!option_in_release(o))
            continue;
        l.text[at++] = o.letter;
        if (o.takes_argument)
            l.text[at++] = ':';
    }
    return l;
}

constexpr const char *help_common[] = {
    "-w    - Download HCD configuration file /path/to/hcd/file.hcd\n",
    "-W    - Download default HCD \n",
    "-v    - prints the default hcd file loaded \n",
    "-a    - Set BDADDR - 00:00:00:00:00:00\n",
    "-A    - Set BDADDR using devicetree\n",
    "-b    - Set the baud rate - Baud Rate\n",
    "-B    - Set the baud rate using a predefined value\n",
    "-P    - Configure I2S PCM and GPIO pins (inactive function/mode)\n",
    "-g    - Setup the I2S GPIO lines\n",
    "-p    - Routes sco over PCM\n",
    "-t    - Routes sco over Transport (HCI)\n",
    "-n    - Set the local name - Local Name\n",
    "-N    - Set the local name to equal the host name\n",
    "-s    - Set the sleep mode - Sleep Mode, (0x09 = H5)\n",
    "                             Idle Threshold Host, (Not applicable to \n",
    "                             Idle Threshold HC,\n",
    "                             BT WAKE Active Mode,\n",
    "                             Host WAKE Active Mode,\n",
    "                             Allow Host Sleep During SCO,\n",
    "                             Combine Sleep Mode and LPM,\n",
    "                             Enable Tristate Control of UART TX Line,\n",
    "                             Active Connection Handling On Suspend,\n",
    "                             Resume Timeout,\n",
    "                             Enable Break to Host,\n",
    "                             Pulsed Host Wake,\n",
};
// The help tail of a release with -u, in the same spaced layout as help_common.
constexpr const char *help_tail[] = {
    "-m    - Checks manufacturer\n",
    "-R    - Run RSSI sweep (MFG FW required)\n",
    "-r    - Writes to RAM\n",
    "-x    - Load regulatory power table\n",
    "-u    - Update firmware in serial flash\n",
};
// The help tail of a release without -u: no -u line and a tab-separated layout.
constexpr const char *help_tail_without_serial_flash[] = {
    "-m\t\t- Checks manufacturer\n",
    "-R\t\t- Run RSSI sweep (MFG FW required)\n",
    "-r\t\t-  Writes to RAM",
    "-x\t\t- Load regulatory power table",
};

int opt_help(bcm_call &c)
{
    // Help goes to stderr, not to the reply.
    std::fprintf(stderr, "%s - Broadcom Specific Commands\n", c.word);
    for (const char *line : help_common)
        std::fputs(line, stderr);
    if (bcm_svc.release->bcm_serial_flash_option) {
        for (const char *line : help_tail)
            std::fputs(line, stderr);
    } else {
        for (const char *line : help_tail_without_serial_flash)
            std::fputs(line, stderr);
    }
    std::fputs("\n", stderr);
    return 0;
}

} // namespace

// Only the first recognised option runs and its result is returned; "bcm -x -Q" loads the
// regulatory table and never reaches -Q.
int strelkit_command_bcm(int argc, char **argv, char **reply)
{
    const option_letters letters = letters_of_release();
    opt_scanner scanner;
    // Index 1 skips the command word in argv[0].
    scanner.index = 1;
    for (;;) {
        const int letter = opt_next(scanner, argc, argv, letters.text);
        // No options left, or none given: success without touching the chip.
        if (letter == -1)
            return 0;
        const bcm_option *option = nullptr;
        for (const bcm_option &o : bcm_options)
            if (o.letter == letter && letter != '?' && option_in_release(o))
                option = &o;
        if (option == nullptr) {
            std::fprintf(stderr, "Invalid option '%c'\n", letter);
            continue;
        }
        if (option->needs_device && current_device.is_open == 0) {
            std::fprintf(stderr, "Device not open yet, use 'device' to open it.\n");
            return 3;
        }
        // The handle and argument are taken after the device check, so handlers that need the
        // device always get an open one.
        bcm_call call{static_cast<int>(current_device.handle), scanner.arg, reply, argv[0]};
        return option->run(call);
    }
}
