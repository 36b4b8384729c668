// The hci command: standard and arbitrary HCI commands from the command line.
#include "catalogue/release_traits.h"
#include "interpreter/command_table.h"
#include "os/log.h"
#include "transport/hci_device.h"
#include "transport/hci_events.h"
#include "transport/hci_exchange.h"
#include "transport/hci_identity.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace {

// What a sub-command hands back: its result and the bytes of the reply text.
struct sub_outcome {
    // Becomes the return value of strelkit_command_hci. It is -1 when a send or wait failed, 1
    // when rfc lacks arguments, and 0 otherwise, including when the chip refused.
    int result = 0;
    std::vector<uint8_t> bytes;
};

// Base 0 accepts "0x1F" as hex, "017" as octal, and plain decimal. A word with no number in it
// gives 0.
unsigned long number(const char *word) { return std::strtoul(word, nullptr, 0); }
// Only the low 8 bits are kept, so "0x1234" sends 0x34.
uint8_t byte_of(const char *word) { return static_cast<uint8_t>(number(word) & 0xFF); }

std::vector<uint8_t> bytes_of(std::span<const uint8_t> data) { return {data.begin(), data.end()}; }

// Sends through the send-and-wait routine and prints "<title>XX XX ...\n".
sub_outcome exchange_and_print(const char *title, uint16_t opcode, std::span<const uint8_t> params)
{
    uint8_t response[255] = {};
    size_t length = 0;
    // On failure nothing is printed and no reply text is made.
    if (hci_send_command_wait(opcode, params.data(), params.size(), response, &length,
                              HCI_EVENT_COMMAND_COMPLETE) != 0)
        return {-1, {}};
    std::fputs(title, stderr);
    for (size_t i = 0; i < length; ++i)
        std::fprintf(stderr, "%02X ", response[i]);
    std::fputc('\n', stderr);
    return {0, {response, response + length}};
}

// An answer cut before its status is no success, whatever the zeroed buffer holds.
bool accepted(const hci_outcome &answer) { return answer.how == HCI_ANSWER_COMPLETE && answer.status == 0; }

// Whether nothing answered: the command did not go, or nothing came.
bool unanswered(const hci_outcome &answer)
{
    return answer.how == HCI_ANSWER_NONE || answer.how == HCI_ANSWER_NOT_SENT;
}

// Returns -1 only when nothing answered. A refused or cut reset is logged but still returns 0 with
// the event's bytes, which are counted by the event's own length byte.
sub_outcome sub_reset(int, char **)
{
    const hci_outcome answer = hci_exchange_command({.opcode = HCI_OP_RESET});
    const hci_event &event = answer.event;
    if (unanswered(answer))
        return {-1, {}};
    if (accepted(answer)) {
        std::puts("Issued HCI Reset");
    } else {
        os_log(strelkit_log, OS_LOG_ERROR, "HCI Reset failed, got unexpected data:");
        for (uint8_t b : event.whole())
            os_log(strelkit_log, OS_LOG_ERROR, " %02X", b);
    }
    return {0, bytes_of(event.whole())};
}

sub_outcome sub_local_name(int, char **)
{
    // Any result other than -1 counts as success.
    return {hci_read_local_name(nullptr, nullptr, 1) == -1 ? -1 : 0, {}};
}

sub_outcome sub_info(int, char **)
{
    // The address is only queried after the local version read has succeeded.
    if (hci_read_local_version(nullptr, nullptr, nullptr, nullptr, nullptr, 1) != 0)
        return {-1, {}};
    // Only an address the chip sent is printed.
    hci_event event;
    if (!hci_query(HCI_OP_READ_BD_ADDR, event, HCI_BD_ADDR_RETURNED))
        return {-1, {}};
    const uint8_t *b = event.bytes + HCI_BD_ADDR_AT;
    // The address bytes are stored least significant first, so they are printed from b[5] down to
    // b[0].
    std::printf("Bluetooth Address:             %02x:%02x:%02x:%02x:%02x:%02x\n", b[5], b[4], b[3], b[2], b[1],
                b[0]);
    return {0, bytes_of(event.whole())};
}

sub_outcome sub_dut(int, char **)
{
    const hci_outcome answer = hci_exchange_command({.opcode = HCI_OP_ENABLE_DUT_MODE});
    const hci_event &event = answer.event;
    if (unanswered(answer))
        return {-1, {}};
    if (accepted(answer)) {
        std::puts("DUT Mode Enabled!");
        return {0, bytes_of(event.whole())};
    }
    // The user sees the reason as well as the log; the result stays 0.
    char reason[80];
    if (answer.how == HCI_ANSWER_CUT)
        std::snprintf(reason, sizeof reason, "DUT Mode not enabled: the answer was cut before its status");
    else
        std::snprintf(reason, sizeof reason, "DUT Mode not enabled: the chip answered with status 0x%02X",
                      static_cast<unsigned>(answer.status));
    std::fprintf(stderr, "%s\n", reason);
    os_log(strelkit_log, OS_LOG_ERROR, "%s", reason);
    return {0, bytes_of(event.whole())};
}

sub_outcome sub_sef(int argc, char **argv)
{
    // argv[0] is "hci" and argv[1] is "sef", so the three bytes are argv[2..4]. With fewer than
    // that, nothing is sent and the default outcome {0, no bytes} is returned.
    if (argc < 5)
        return {};
    const uint8_t params[3] = {byte_of(argv[2]), byte_of(argv[3]), byte_of(argv[4])};
    return exchange_and_print("Set Event Filter Response: ", HCI_OP_SET_EVENT_FILTER, params);
}

sub_outcome sub_rfc(int argc, char **argv)
{
    if (argc < 3)
        return {1, {}};
    // The first byte picks how many bytes go: 0x31 sends 5, 0x50 sends 4, any other value sends 1.
    // For example, "hci rfc 0x50 1 2 3" needs argc >= 6. Unlike sef and wse, missing words return
    // 1.
    uint8_t params[5] = {byte_of(argv[2])};
    size_t count = 1;
    if (params[0] == 0x31)
        count = 5;
    else if (params[0] == 0x50)
        count = 4;
    if (argc < static_cast<int>(count) + 2)
        return {1, {}};
    for (size_t i = 1; i < count; ++i)
        params[i] = byte_of(argv[2 + i]);
    return exchange_and_print("Factory Calibration Read Table Response: ", HCI_OP_FACTORY_CALIBRATION_READ,
                              {params, count});
}

sub_outcome sub_wse(int argc, char **argv)
{
    if (argc < 3)
        return {};
    const uint8_t params[1] = {byte_of(argv[2])};
    return exchange_and_print("Write Scan Enable Response: ", HCI_OP_WRITE_SCAN_ENABLE, params);
}

sub_outcome sub_cmd(int argc, char **argv)
{
    if (argc < 3)
        return {};
    // The opcode is masked to 16 bits. An opcode of 0 is dropped silently with result 0.
    const auto opcode = static_cast<uint16_t>(number(argv[2]) & 0xFFFF);
    if (opcode == 0)
        return {};
    std::vector<uint8_t> params;
    // Every word after the opcode becomes one parameter byte.
    for (int i = 3; i < argc; ++i)
        params.push_back(byte_of(argv[i]));
    uint8_t response[255] = {};
    size_t length = 0;
    if (hci_send_command_wait(opcode, params.data(), params.size(), response, &length,
                              HCI_EVENT_COMMAND_COMPLETE) != 0)
        return {-1, {}};
    // A Command Complete header, the code and then the length, is put in front of the response.
    // The length fits a byte because the buffer holds 255. For example, a 4-byte response becomes
    // 6 shown bytes.
    std::vector<uint8_t> shown{HCI_EVENT_COMMAND_COMPLETE, static_cast<uint8_t>(length)};
    shown.insert(shown.end(), response, response + length);
    std::fputs("HCI Command Response: ", stderr);
    // The release trait only decides whether the two header bytes are printed; the returned bytes
    // always include them.
    const size_t first = strelkit_release.hci_cmd_prints_event_header ? 0 : 2;
    for (size_t i = first; i < shown.size(); ++i)
        std::fprintf(stderr, "%02X ", shown[i]);
    std::fputc('\n', stderr);
    return {0, shown};
}

struct hci_sub_command {
    const char *name;
    sub_outcome (*run)(int argc, char **argv);
};

// argv[1] is matched against each name by exact strcmp, and the first match runs.
constexpr hci_sub_command HCI_SUB_COMMANDS[] = {
    {"reset", sub_reset}, {"localName", sub_local_name}, {"info", sub_info}, {"dut", sub_dut},
    {"sef", sub_sef},     {"rfc", sub_rfc},              {"wse", sub_wse},   {"cmd", sub_cmd},
};

struct hci_usage_line {
    const char *name;
    const char *help;
};

// This list is separate from the dispatch table and is printed in its own order.
constexpr hci_usage_line HCI_USAGE[] = {
    {"info", "Sends read local version to device"},
    {"reset", "Sends reset command to device"},
    {"dut", "Places device into dut test mode"},
    {"sef", "Set event filter (Type, Condition, AutoAccept)"},
    {"wse", "Write scan enable (Scan)"},
    {"cmd", "Send HCI command (Command, Param1, Param2, Param3, ..., ParamN)"},
    {"localName", "Sends the read local name command to device"},
};

void print_usage()
{
    std::fputs("usage: hci <command>\n", stderr);
    std::fputs("where <command> is one of:\n", stderr);
    for (const hci_usage_line &line : HCI_USAGE)
        std::fprintf(stderr, "  %-16s : %s\n", line.name, line.help);
}

// "0x%02x" per byte, one blank between them.
void store_reply_text(char **reply, std::span<const uint8_t> bytes)
{
    // Each byte takes five characters: "0x", two digits and a blank. The last blank becomes the
    // terminator, so {0x0E, 0x04} gives "0x0e 0x04" in exactly 10 bytes. The bytes must not be
    // empty, because the terminator goes at size*5-1. The malloc'd text is handed over through
    // *reply.
    auto *text = static_cast<char *>(std::malloc(bytes.size() * 5));
    if (text == nullptr) {
        *reply = nullptr;
        os_log(strelkit_log, OS_LOG_ERROR, "Failed to alloc output Str");
        return;
    }
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); ++i) {
        char *entry = text + i * 5;
        entry[0] = '0';
        entry[1] = 'x';
        entry[2] = digits[bytes[i] >> 4];
        entry[3] = digits[bytes[i] & 0x0F];
        entry[4] = ' ';
    }
    text[bytes.size() * 5 - 1] = '\0';
    *reply = text;
}

} // namespace

// "-h" prints usage even with no device open. A closed device or an unknown sub-command prints a
// message and returns 0. *reply is set only when the release trait is on, reply is non-null and
// the sub-command returned bytes; otherwise it is left as it was.
int strelkit_command_hci(int argc, char **argv, char **reply)
{
    if (argc >= 2 && std::strcmp(argv[1], "-h") == 0) {
        print_usage();
        return 0;
    }
    if (current_device.is_open == 0) {
        std::fputs("Device not open yet, use 'device' to open it.\n", stderr);
        return 0;
    }
    const hci_sub_command *chosen = nullptr;
    if (argc >= 2) {
        for (const hci_sub_command &row : HCI_SUB_COMMANDS) {
            if (std::strcmp(argv[1], row.name) == 0) {
                chosen = &row;
                break;
            }
        }
    }
    if (chosen == nullptr) {
        std::fputs("Invalid HCI command!\n", stderr);
        return 0;
    }
    const sub_outcome outcome = chosen->run(argc, argv);
    if (strelkit_release.hci_reply_text && reply != nullptr && !outcome.bytes.empty())
        store_reply_text(reply, outcome.bytes);
    return outcome.result;
}
