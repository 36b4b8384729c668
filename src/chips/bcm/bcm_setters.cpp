// The bcm options that set one thing in the chip.
#include "chips/bcm/bcm.h"
#include "chips/bcm/bcm_link.h"
#include "chips/bcm/bcm_services.h"
#include "os/log.h"
#include "transport/bd_address.h"
#include "transport/h4.h"
#include "transport/hci_device.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Used when no speed is given and the platform reports 0.
constexpr uint32_t DEFAULT_SPEED = 2400000;
// Names shorter than 248 bytes are zero-padded. Longer names are cut at 248 bytes, with no
// terminator.
constexpr size_t LOCAL_NAME_LENGTH = 248;
// Up to 24 fields are parsed, but only the first 12 are sent.
constexpr size_t SLEEP_FIELDS = 12;
constexpr size_t SLEEP_PIECES_MIN = 10;
constexpr size_t SLEEP_PIECES_MAX = 24;

} // namespace

int bcm_parse_bdaddr(const char *text, uint8_t out[6])
{
    return hci_parse_bd_address(text, out);
}

// A given address is parsed as text. Otherwise the device-tree bytes are reversed:
// 00:11:22:33:44:55 in the tree is sent as 55 44 33 22 11 00.
int bcm_set_bdaddr(int, const char *text)
{
    uint8_t address[6] = {};
    if (text != nullptr) {
        if (bcm_parse_bdaddr(text, address) != 0)
            return -1;
    } else {
        uint8_t tree[6] = {};
        if (platform_svc.local_mac_address(tree) != 0) {
            os_log(strelkit_log, OS_LOG_ERROR, "Failed to retrieve address from devicetree.");
            return -1;
        }
        for (int i = 0; i < 6; ++i)
            address[i] = tree[5 - i];
    }
    auto packet = h4_packet<4 + sizeof address>(BCM_OP_WRITE_BD_ADDR);
    std::memcpy(&packet[4], address, sizeof address);
    const bool direct = bcm_direct_route();
    hci_exchange x;
    if (const int32_t r = bcm_send_packet(x, packet, direct); r != 0) {
        // errno is kept across the log call, so the caller sees the send's errno.
        const int saved = errno;
        os_log(strelkit_log, OS_LOG_ERROR, direct ? "Unable to send BDADDR: %zd" : "unable to send BDADDR: %zd\n",
               static_cast<ssize_t>(r));
        errno = saved;
        return -1;
    }
    // The result is the command-complete confirmation.
    return bcm_wait_command_complete(x);
}

// On any transport other than UART it returns 0 and sends nothing.
int bcm_set_baud(int, const char *text)
{
    // The speed is the UART's; the other transports have none to change.
    if (!bcm_direct_route())
        return 0;
    uint32_t speed = 0;
    if (text != nullptr) {
        char *end = nullptr;
        // Base 0 reads "0x" as hex and a leading 0 as octal. Trailing text is ignored, and the
        // value is cut to 32 bits.
        speed = static_cast<uint32_t>(std::strtoull(text, &end, 0));
        if (end == text) { // no number at all: a speed of 0 would leave both sides deaf
            os_log(strelkit_log, OS_LOG_ERROR, "Baud rate \"%s\" holds no number, nothing sent", text);
            return -1;
        }
    } else {
        speed = platform_svc.transport_speed();
        if (speed == 0)
            speed = DEFAULT_SPEED;
    }
    // Two bytes of 0, then the speed.
    auto packet = h4_packet<10>(BCM_OP_UPDATE_UART_BAUD_RATE);
    le_put32(&packet[6], speed);
    hci_exchange x;
    // Always sent straight to the UART, with the answer form for a speed change.
    if (bcm_send_packet(x, packet, true, hci_speed_change_form(speed)) != 0)
        return -1;
    if (bcm_wait_command_complete(x) != 0)
        return -1;
    // The local UART is switched only after the chip has confirmed the command.
    current_device.ops.set_speed(current_device.handle, speed);
    return 0;
}

// from_environment only suppresses the stderr note. The packet always goes through the exchange's
// default route, with no direct flag.
int bcm_set_local_name(int, const char *text, bool from_environment)
{
    char host[256] = {};
    const char *name = text;
    if (text != nullptr) {
        if (!from_environment)
            std::fprintf(stderr, "Using passed hostname: %s\n", text);
    } else {
        // Passing size - 1 keeps the last byte zero, so host stays terminated.
        platform_svc.device_name(host, sizeof host - 1);
        os_log(strelkit_log, OS_LOG_DEBUG, "Using host name: %s", host);
        name = host;
    }
    const size_t length = std::strlen(name);
    // An empty name returns -1 without sending.
    if (length == 0)
        return -1;
    auto packet = h4_packet<4 + LOCAL_NAME_LENGTH>(HCI_OP_WRITE_LOCAL_NAME);
    std::memcpy(&packet[4], name, std::min(length, LOCAL_NAME_LENGTH));
    hci_exchange x;
    if (const int32_t r = hci_exchange_send(x, {.packet = packet}); r != 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "Unable to send local name: %d", r);
        return -1;
    }
    return bcm_wait_command_complete(x);
}

int bcm_set_sleep_mode(int, const char *text)
{
    // Pieces are split on ',' and read with base 0, each cut to 8 bits. Empty text gives one piece
    // and is rejected. Ten to 24 pieces are accepted; for example "1,2,3,4,5,6,7,8,9,10" passes,
    // and unfilled fields stay 0.
    const std::string_view all = text != nullptr ? text : "";
    uint8_t fields[SLEEP_PIECES_MAX] = {};
    size_t pieces = 0;
    for (size_t start = 0;; ++pieces) {
        size_t comma = all.find(',', start);
        if (pieces < SLEEP_PIECES_MAX) {
            std::string piece(all.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            fields[pieces] = static_cast<uint8_t>(std::strtoul(piece.c_str(), nullptr, 0));
        }
        if (comma == std::string_view::npos) {
            ++pieces;
            break;
        }
        start = comma + 1;
    }
    if (pieces < SLEEP_PIECES_MIN || pieces > SLEEP_PIECES_MAX) {
        std::printf("Sleep mode requires less than 24 parameters\n");
        return -1;
    }
    auto packet = h4_packet<4 + SLEEP_FIELDS>(BCM_OP_SET_SLEEP_MODE);
    std::memcpy(&packet[4], fields, SLEEP_FIELDS);
    const bool direct = bcm_direct_route();
    hci_exchange x;
    if (const int32_t r = bcm_send_packet(x, packet, direct); r != 0) {
        const int saved = errno;
        // The direct route's message carries the send result; the other route's message does not.
        if (direct)
            os_log(strelkit_log, OS_LOG_ERROR, "Unable to send command: %zd", static_cast<ssize_t>(r));
        else
            os_log(strelkit_log, OS_LOG_ERROR, "Unable to send sleep enable command\n");
        errno = saved;
        return -1;
    }
    return bcm_wait_command_complete(x);
}

// Sends nothing: it logs and always returns 5.
int updateFirmwareInSerialFlash()
{
    os_log(strelkit_log, OS_LOG_DEBUG, "updateFirmwareInSerialFlash()");
    os_log(strelkit_log, OS_LOG_ERROR, "updateFirmwareInSerialFlash() only works for USB or UART Vantro systems");
    return 5;
}
