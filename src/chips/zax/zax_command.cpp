// The zax command: one operation per invocation, chosen by the first option
// that the scanner recognises. Every option is one row of the table below.
#include "chips/zax/zax.h"
#include "chips/zax/zax_link.h"
#include "chips/zax/zax_services.h"
#include "firmware/sequence_runner.h"
#include "interpreter/command_table.h"
#include "os/log.h"
#include "os/option_scanner.h"
#include "platform/device_tree.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The seed is 24 random bytes after the 4-byte packet header, and 0xFFFF is the -R option's result
// when it fails.
constexpr size_t SEED_BYTES = 24;
constexpr int SEED_FAILED = 0xFFFF;

constexpr const char *help_lines[] = {
    "-V    - Print ZAX version information\n",
    "-W    - Download ZAX init script internally or from /etc/strelkit/\n",
    "-w    - Download HCD file from /path/to/hcd/file.hcd\n",
    "-b    - Set the baud rate - Baud Rate (UART only)\n",
    "-B    - Set the baud rate using a predefined value (UART only)\n",
    "-a    - Set BDADDR - 00:00:00:00:00:00\n",
    "-A    - Set BDADDR using devicetree\n",
    "-n    - Set the local name - Local Name\n",
    "-p    - Routes sco over PCM\n",
    "-t    - Routes sco over Transport (HCI)\n",
    "-c    - Get ACL data, up to 256 bytes\n",
    "-s    - Get SCO data to file\n",
    "-S    - Set device for SCO over HCI, Set Event filter to accept any connection and change the bT address to "
    "123456\n",
    "-o    - For ZAX options: \n\t addr1- to change BT address to 123456, \n\t hcivoice- for voice over HCI (UART), "
    "\n\t pcmvoice- for voice over PCM include Kelp L codec configuration script\n",
    "-O    - Sleep delay after \"power on\", adapted to different ZAX chipsets (BGA, FPGA, etc...)\n",
    "-F    - Download FW RAM image HCD file from /etc/strelkit/\n",
    "-U    - Get System Status \n",
    "-R    - Set Rand Seed \n",
    "-Q    - Download MSF from lattis\n",
    "-q    - Download MSF from /path/to/msf/msf.bin\n",
    "-K    - Download power regulatory HCD file internally\n",
};

int print_help(const char *command)
{
    std::fprintf(stderr, "%s - ZAX Specific Commands\n", command);
    for (const char *line : help_lines)
        std::fputs(line, stderr);
    std::fputs("\n", stderr);
    return 0;
}

int print_version()
{
    // Only the suffix depends on the transport; the version numbers are fixed.
    if (platform_svc.transport_kind() == TRANSPORT_ORVEXBT)
        std::printf("Using ZAX Chipset changes (ZAX_BT_SW_%d_%04d_%04d, transport OrvexBTHci)\n\n", 9, 27, 25);
    else
        std::printf("Using ZAX Chipset changes (ZAX_BT_SW_%d_%04d_%04d)\n\n", 9, 27, 25);
    return 0;
}

// The routing's own answer is read, so that no later wait takes it for
// its own; whatever it says, the option reports 0 (a refusal is logged).
int route_sco(uint8_t route)
{
    // The route byte comes first; with route 0x01 these are the same five bytes that sco_over_hci
    // passes to 0xfe10.
    const uint8_t params[] = {route, 0x78, 0xFF, 0x01, 0xFF};
    hci_event answer;
    if (hci_command_status(ZAX_OP_SCO_ROUTING, params, answer) != 0)
        os_log(strelkit_log, OS_LOG_ERROR, "SCO routing 0x%02x was not set", route);
    return 0;
}

int send_random_seed()
{
    // The seed goes into packet.data() + 4, just after the header.
    auto packet = h4_packet<4 + SEED_BYTES>(ZAX_OP_RANDOM_SEED);
    size_t done = 0;
    // Short deliveries are kept and the next call fills the rest; EINTR is retried, and a count of
    // 0 or any other error ends with SEED_FAILED.
    while (done < SEED_BYTES) {
        const ssize_t n = zax_svc.random_bytes(packet.data() + 4 + done, SEED_BYTES - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            os_log(strelkit_log, OS_LOG_ERROR, "No random bytes for the seed: %s",
                   n < 0 ? std::strerror(errno) : "none delivered");
            return SEED_FAILED;
        }
        done += static_cast<size_t>(n);
    }
    hci_exchange x;
    if (hci_exchange_send(x, {.packet = packet}) != 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "FAILED");
        return SEED_FAILED;
    }
    // Both send and wait failures end as SEED_FAILED, but only a send failure logs "FAILED" here.
    return zax_wait_command_complete(x) == 0 ? 0 : SEED_FAILED;
}

int power_on_delay()
{
    const char *label = platform_svc.chip_name();
    // ZAXFPGA waits 2000 ms; any other name, or none, waits 50 ms.
    platform_svc.pause_ms(label != nullptr && std::strcmp(label, "ZAXFPGA") == 0 ? 2000 : 50);
    return 0;
}

// Runs one hci line directly: an empty first word, a cleared reply slot.
void run_hci(std::initializer_list<const char *> words)
{
    // storage keeps the words alive while argv points into them; argc counts storage, not the
    // closing null.
    std::vector<std::string> storage{""};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char *> argv;
    for (std::string &word : storage)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    char *reply = nullptr;
    // Its result is ignored; only the reply buffer is freed.
    zax_svc.command_hci(static_cast<int>(storage.size()), argv.data(), &reply);
    std::free(reply);
}

int sco_over_hci()
{
    // The five lines run in this order whatever each one returns, then the address is set, and the
    // option reports 0.
    run_hci({"cmd", "0x1009"});
    run_hci({"cmd", "0xc1a", "0x03"});
    run_hci({"cmd", "0xc05", "0x02", "0x00", "0x03"});
    run_hci({"cmd", "0xfe10", "0x01", "0x78", "0xff", "0x01", "0xff"});
    run_hci({"cmd", "0xfe11"});
    zax_set_bdaddr("06:05:04:03:02:01");
    return 0;
}

int download_msf(const char *path)
{
    // MSF failures are only logged, so -Q and -q always report 0.
    zax_download_msf(path);
    return 0;
}

// What every row runs: the option's argument (or null) and the command word.
using zax_operation = int (*)(const char *arg, const char *command);

// Decides what run_option checks before a row runs.
enum zax_needs {
    NEEDS_NOTHING,       // no exchange with the chip
    NEEDS_OPEN,          // an open transport
    NEEDS_OPEN_NOT_HCI,  // nothing to do on the kernel HCI transport, else an open transport
};

struct zax_option {
    char letter;
    bool takes_argument;
    zax_needs needs;
    zax_operation run;
};

// Capture-less lambdas convert to zax_operation, so the table can be constexpr; -o takes an
// argument and does nothing, and -A and -N pass null to their setters.
constexpr zax_option zax_options[] = {
    {'r', false, NEEDS_NOTHING, [](const char *, const char *) { return zax_svc.run_builtin_script(SEQUENCE_BOOT); }},
    {'h', false, NEEDS_NOTHING, [](const char *, const char *command) { return print_help(command); }},
    {'A', false, NEEDS_OPEN, [](const char *, const char *) { return zax_set_bdaddr(nullptr); }},
    {'a', true, NEEDS_OPEN, [](const char *arg, const char *) { return zax_set_bdaddr(arg); }},
    {'N', false, NEEDS_OPEN, [](const char *, const char *) { return zax_set_local_name(nullptr); }},
    {'n', true, NEEDS_OPEN, [](const char *arg, const char *) { return zax_set_local_name(arg); }},
    {'B', false, NEEDS_OPEN_NOT_HCI, [](const char *, const char *) { return zax_set_baud(nullptr); }},
    {'b', true, NEEDS_OPEN_NOT_HCI, [](const char *arg, const char *) { return zax_set_baud(arg); }},
    {'F', false, NEEDS_OPEN, [](const char *, const char *) { return zax_boot(); }},
    {'p', false, NEEDS_OPEN, [](const char *, const char *) { return route_sco(0x00); }},
    {'t', false, NEEDS_OPEN, [](const char *, const char *) { return route_sco(0x01); }},
    {'W', false, NEEDS_OPEN, [](const char *, const char *) { return zax_init(); }},
    {'c', false, NEEDS_OPEN, [](const char *, const char *) { return zax_dump_acl(); }},
    {'s', false, NEEDS_OPEN, [](const char *, const char *) { return zax_dump_sco(); }},
    {'S', false, NEEDS_OPEN, [](const char *, const char *) { return sco_over_hci(); }},
    {'o', true, NEEDS_NOTHING, [](const char *, const char *) { return 0; }},
    {'O', false, NEEDS_OPEN, [](const char *, const char *) { return power_on_delay(); }},
    {'U', false, NEEDS_OPEN, [](const char *, const char *) { return zax_print_system_status(); }},
    {'R', false, NEEDS_OPEN, [](const char *, const char *) { return send_random_seed(); }},
    {'V', false, NEEDS_NOTHING, [](const char *, const char *) { return print_version(); }},
    {'Q', false, NEEDS_OPEN, [](const char *, const char *) { return download_msf(nullptr); }},
    {'q', true, NEEDS_OPEN, [](const char *arg, const char *) { return download_msf(arg); }},
    {'K', false, NEEDS_OPEN, [](const char *, const char *) { return zax_download_power_tables(); }},
    {'w', true, NEEDS_OPEN, [](const char *arg, const char *) { return zax_download_hcd_file(arg); }},
};

// The scanner's option string, made from the rows.
constexpr auto option_string = opt_string_of(zax_options);

const zax_option *find_option(int letter)
{
    // A linear search that returns the first row with the letter; the letters in the table are
    // distinct.
    for (const zax_option &option : zax_options)
        if (option.letter == letter)
            return &option;
    return nullptr;
}

int run_option(const zax_option &option, const char *arg, const char *command)
{
    // The baud options report 0 on the ORVEXBT transport without opening anything.
    if (option.needs == NEEDS_OPEN_NOT_HCI && platform_svc.transport_kind() == TRANSPORT_ORVEXBT)
        return 0;
    // A failed open gives 1 and the row's operation is not run.
    if (option.needs != NEEDS_NOTHING && !zax_require_open())
        return 1;
    return option.run(arg, command);
}

} // namespace

int strelkit_command_zax(int argc, char **argv, char **)
{
    opt_scanner scanner;
    int letter;
    // The first recognised option runs and its result ends the command; '?' and letters with no
    // row are reported and scanning goes on, and with no options the result is 0.
    while ((letter = opt_next(scanner, argc, argv, option_string.data())) != -1) {
        if (const zax_option *option = letter != '?' ? find_option(letter) : nullptr)
            return run_option(*option, scanner.arg, argv[0]);
        std::fprintf(stderr, "Invalid option '%c'\n", letter);
    }
    return 0;
}
