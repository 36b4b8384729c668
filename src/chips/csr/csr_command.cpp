// The csr command: one row per option letter, run in the order given.
#include "chips/csr/csr_command.h"

#include "chips/csr/bccmd.h"
#include "os/option_scanner.h"
#include "platform/device_tree.h"
#include "platform/product_identity.h"
#include "transport/hci_device.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Option numbers are read with base detection, as C's strtoul reads them.
unsigned long read_number(std::string_view text)
{
    // strtoul needs a terminated string, which a string_view slice need not be. Base 0 reads
    // "0x1f" as hex and "017" as octal.
    const std::string copy(text);
    return std::strtoul(copy.c_str(), nullptr, 0);
}

int show_usage(const char *program, const char *)
{
    static constexpr const char *lines[] = {
        "-V        - Get BlueCore specific version/revision information.\n",
        "-r        - Warm Reset.\n",
        "-R        - Cold Reset.\n",
        "-w        - Warm Halt.\n",
        "-s        - Deep Sleep\n",
        "-p <key>  - Read a given PSKEY\n",
        "-l <mode> - Put device into PCM loopback\n",
        "-i\t       - Write device name and address\n",
        "-c        - Check for wifi presence.\n",
        "-B        - Set the baud rate using a predefined value\n",
        "-T        - Set the transport using a predefined value\n",
    };
    // Everything goes to standard error. The 0 result is what -h returns, since its row ends the
    // command.
    std::fprintf(stderr, "%s - CSR Specific Commnads\n", program);
    for (const char *line : lines)
        std::fputs(line, stderr);
    std::fputs("\n", stderr);
    return 0;
}

int show_version(const char *, const char *)
{
    struct build_name {
        uint16_t build;
        const char *name;
    };
    // Only these two builds have names; any other build is printed in hex.
    static constexpr build_name names[] = {{0x0C5C, "A06"}, {0x0460, "A05"}};

    uint16_t version = 0;
    uint16_t revision = 0;
    uint16_t build = 0;
    const int result = csr_read_version(version, revision, build);
    if (result != 0) {
        std::fprintf(stderr, "Unable to get CSR specific revision information: %d\n", result);
        return result;
    }
    // This line goes to standard error but the build name goes to standard output, so they join
    // only when both streams reach the same terminal.
    std::fprintf(stderr, "CSR BlueCore Version 0x%04x, Revision 0x%04x, Build: ", version, revision);
    for (const build_name &n : names) {
        if (n.build == build) {
            std::printf("%s\n", n.name);
            return 0;
        }
    }
    std::printf("Unknown: 0x%04x\n", build);
    return 0;
}

int reset_chip(bool cold)
{
    const int result = csr_reset(cold);
    if (result == 0)
        std::fprintf(stderr, "%s reset complete!\n", cold ? "Cold" : "Warm");
    else
        std::fprintf(stderr, "Unable to reset chip: %d\n", result);
    return result;
}

int warm_reset(const char *, const char *) { return reset_chip(false); }
int cold_reset(const char *, const char *) { return reset_chip(true); }

int warm_halt(const char *, const char *)
{
    const int result = csr_halt(false);
    if (result == 0)
        std::fputs("Warm Halt Entered!\n", stderr);
    else
        std::fprintf(stderr, "Unable to warm halt chip: %d\n", result);
    return result;
}

int deep_sleep(const char *, const char *)
{
    const int result = csr_deep_sleep();
    if (result == 0)
        std::fputs("Deep Sleep Entered!\n", stderr);
    else
        std::fprintf(stderr, "Unable to deep sleep chip: %d\n", result);
    return result;
}

int pcm_loopback(const char *, const char *arg)
{
    // Base-0 parse; the mode is cut to 16 bits for the chip, while the messages print the int as
    // parsed.
    const int mode = static_cast<int>(std::strtol(arg, nullptr, 0));
    const int result = csr_pcm_loopback(static_cast<uint16_t>(mode));
    if (result == 0)
        std::fprintf(stderr, "Chip now in PCM Loopback Mode %d\n", mode);
    else
        std::fprintf(stderr, "Unable to put chip into PCM Loopback Mode %d\n", mode);
    return result;
}

int read_pskey(uint16_t key)
{
    // When the size query fails, the key is read as a single word.
    uint16_t count = 1;
    if (csr_pskey_size(key, count) != 0)
        count = 1;
    // Reads of more than a message's worth are refused before anything is sent.
    std::array<uint16_t, CSR_PSKEY_WORDS_MAX> words{};
    const int result = csr_pskey_read(key, std::span<uint16_t>(words.data(), count));
    if (result != 0) {
        std::fprintf(stderr, "Unable to read PSKEY 0x%04x: %d\n", key, result);
        return result;
    }
    std::fprintf(stderr, "PSKEY 0x%04x = ", key);
    for (size_t i = 0; i < count; ++i)
        std::fprintf(stderr, "0x%04x ", words[i]);
    std::fputs("\n", stderr);
    return 0;
}

int write_pskey(uint16_t key, std::string_view list)
{
    std::array<uint16_t, CSR_PSKEY_WORDS_MAX> values{};
    size_t count = 0;
    // Fields are split on both ',' and ':', and empty fields are skipped: "1,,0x2:3" yields 1, 2,
    // 3.
    while (!list.empty()) {
        const size_t end = list.find_first_of(",:");
        const std::string_view field = list.substr(0, end);
        list = (end == std::string_view::npos) ? std::string_view{} : list.substr(end + 1);
        if (field.empty())
            continue;
        // Past 100 values the rest of the list is dropped; the message names the last value kept.
        if (count == values.size()) {
            std::fprintf(stderr, "Too many values given, skipping all past 0x%04x\n", values[count - 1]);
            break;
        }
        // Each value is cut to 16 bits.
        values[count++] = static_cast<uint16_t>(read_number(field));
    }
    const int result = csr_pskey_write(key, std::span<const uint16_t>(values.data(), count));
    if (result != 0)
        std::fprintf(stderr, "Unable to write PSKEY 0x%04x values: %d\n", key, result);
    return result;
}

int pskey(const char *, const char *arg)
{
    const std::string_view text(arg);
    const size_t equals = text.find('=');
    // The key is the text before '=', or the whole text when there is none; only its low 16 bits
    // are kept, so "0x101bd" gives 0x01bd.
    const auto key = static_cast<uint16_t>(read_number(text.substr(0, equals)) % 65536u);
    if (equals == std::string_view::npos)
        return read_pskey(key);
    return write_pskey(key, text.substr(equals + 1));
}

int name_and_address(const char *, const char *)
{
    // One byte of room beyond the name keeps the text terminated.
    char name[257] = {};
    // The name is written only when get_device_name returns 0. On failure the function goes
    // straight on to the address.
    if (get_device_name(name, 256) == 0) {
        const size_t length = strnlen(name, 256);
        // The name's bytes in memory order, first character in the low byte;
        // an odd length takes the terminating zero into the last word.
        std::array<uint16_t, 128> words{};
        // Example: "abc" (length 3) gives 2 words, 0x6261 and 0x0063. A name over 200 bytes gives
        // more than 100 words, which csr_pskey_write refuses with 1.
        const size_t count = (length + 1) / 2;
        for (size_t i = 0; i < count; ++i)
            words[i] = static_cast<uint16_t>(static_cast<uint8_t>(name[2 * i]) |
                                              static_cast<uint8_t>(name[2 * i + 1]) << 8);
        const int result = csr_pskey_write(CSR_PSKEY_LOCAL_NAME, std::span<const uint16_t>(words.data(), count));
        if (result != 0)
            std::fprintf(stderr, "Unable to write Device Name (%d)\n", result);
    }

    uint8_t address[6] = {};
    // The command's result comes from the address write alone; a failed name write shows only in
    // its message.
    if (get_local_mac_address(address) != 0)
        return 0;
    // The word order comes from csr_bdaddr_words: byte 3, bytes 4 and 5, byte 2, then bytes 0 and
    // 1.
    const std::array<uint16_t, 4> words = csr_bdaddr_words(address);
    const int result = csr_pskey_write(CSR_PSKEY_BDADDR, words);
    if (result != 0)
        std::fprintf(stderr, "Unable to write BDADDR (%d)\n", result);
    return result;
}

int write_one_word(uint16_t key, uint16_t value)
{
    const uint16_t words[1] = {value};
    return csr_pskey_write(key, words);
}

int uart_speed(const char *, const char *)
{
    // The transport speed is encoded by csr_uart_speed_value: 115200 gives 472, and an unknown
    // speed falls back to speed × 4096 / 1000000.
    return write_one_word(CSR_PSKEY_UART_SPEED, csr_uart_speed_value(get_transport_speed()));
}

int host_transport(const char *, const char *)
{
    // The transport kind indexes a six-entry table; any kind outside 0 to 5 writes 0.
    return write_one_word(CSR_PSKEY_HOST_TRANSPORT, csr_host_transport_value(get_transport_kind()));
}

// One option row: whether the letter takes an argument, whether it needs an open device, whether
// its result ends the command, and the handler to run.
struct csr_option {
    char letter;
    bool takes_argument;
    bool needs_transport; // exchanges data with the chip
    bool ends_command;    // the handler returns this option's result at once
    int (*run)(const char *program, const char *arg); // null: the letter is taken but runs nothing
};

// The rows in the order of the option string. -c is taken by the scanner
// but runs nothing: like a rejected letter it only says it is invalid.
constexpr csr_option option_rows[] = {
    {'h', false, false, true, show_usage},
    {'V', false, true, false, show_version},
    {'r', false, true, false, warm_reset},
    {'w', false, true, false, warm_halt},
    {'R', false, true, false, cold_reset},
    {'p', true, true, false, pskey},
    {'l', true, true, false, pcm_loopback},
    {'s', false, true, false, deep_sleep},
    {'i', false, true, false, name_and_address},
    {'c', false, false, false, nullptr},
    {'B', false, true, true, uart_speed},
    {'T', false, true, true, host_transport},
};

// The scanner's option string, made from the rows.
constexpr auto csr_options = opt_string_of(option_rows);

// A row with no handler is treated as not found, so -c produces the same "Invalid option" message
// as an unknown letter.
const csr_option *find_option(int letter)
{
    for (const csr_option &row : option_rows) {
        if (row.letter == letter && row.run != nullptr)
            return &row;
    }
    return nullptr;
}

} // namespace

// Runs the options in command-line order. Unknown letters are reported and skipped. A transport
// option with no open device returns 3 at once, and -h, -B and -T return their own result
// immediately.
int strelkit_command_csr(int argc, char **argv, char **)
{
    const char *program = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";
    opt_scanner scanner;
    int letter;
    while ((letter = opt_next(scanner, argc, argv, csr_options.data())) != -1) {
        const csr_option *row = find_option(letter);
        if (row == nullptr) {
            std::fprintf(stderr, "Invalid option '%c'\n", letter);
            continue;
        }
        if (row->needs_transport && current_device.is_open == 0) {
            std::fputs("Device not open yet, use 'device' to open it.\n", stderr);
            return 3;
        }
        // scanner.arg holds the option's argument for the letters that take one.
        const int result = row->run(program, scanner.arg);
        if (row->ends_command)
            return result;
    }
    // The results of options that do not end the command are dropped: "-V -r" returns 0 even when
    // both fail.
    return 0;
}
