// Address, local name, UART speed and sleep mode of the maker's chips.
#include "chips/zax/zax.h"
#include "chips/zax/zax_link.h"
#include "chips/zax/zax_services.h"
#include "interpreter/command_argument.h"
#include "os/log.h"
#include "transport/bd_address.h"
#include "transport/hci_device.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/types.h>

namespace {

// Longer names are cut to this many bytes.
constexpr size_t NAME_BYTES = 248;
constexpr size_t SLEEP_MODE_BYTES = 12;

// A write that did not go out whole: EIO when the binding gave no errno of its own.
int write_failed(int32_t result)
{
    if (result >= 0)
        errno = EIO;
    return -1;
}

} // namespace

int zax_parse_bdaddr(const char *text, uint8_t out[6])
{
    // A null text skips the log and goes to the parser as is.
    if (text != nullptr)
        os_log(strelkit_log, OS_LOG_ERROR, "strlen(bdaddr_s) = %lu", static_cast<unsigned long>(std::strlen(text)));
    return hci_parse_bd_address(text, out);
}

int zax_set_bdaddr(const char *text)
{
    // 4 header bytes and the 6 address bytes.
    auto packet = h4_packet<10>(ZAX_OP_WRITE_BD_ADDR);
    if (text == nullptr) {
        uint8_t stored[6] = {};
        // The device-tree address is copied in its stored order, without the reversal below.
        if (platform_svc.local_mac_address(stored) != 0) {
            os_log(strelkit_log, OS_LOG_ERROR, "Failed to retrieve address from devicetree.");
            return -1;
        }
        std::memcpy(&packet[4], stored, sizeof stored);
    } else {
        const char *value = text;
        // A '$' text is resolved as a named argument; a failed resolution returns -1 with nothing
        // sent.
        if (text[0] == '$' && (value = command_argument_resolve(text, "BDADDR").text) == nullptr)
            return -1;
        uint8_t parsed[6] = {};
        if (zax_parse_bdaddr(value, parsed) != 0)
            return -1;
        // Reversed: parsed[5] goes to packet[4] and parsed[0] to packet[9].
        for (int i = 0; i < 6; ++i)
            packet[4 + i] = parsed[5 - i];
    }
    hci_exchange x;
    int32_t r = hci_exchange_send(x, {.packet = packet});
    if (r != 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "Unable to send BDADDR: %zd", static_cast<ssize_t>(r));
        return write_failed(r);
    }
    return zax_wait_command_complete(x);
}

int zax_set_local_name(const char *text)
{
    char host[256] = {};
    const char *name = text;
    if (text == nullptr) {
        // One byte short of the zeroed buffer, so the name stays terminated.
        platform_svc.device_name(host, sizeof host - 1);
        name = host;
        os_log(strelkit_log, OS_LOG_DEBUG, "Using host name: %s", host);
    } else if (text[0] == '$') {
        if ((name = command_argument_resolve(text, "hostname").text) == nullptr)
            return -1;
    } else {
        std::fprintf(stderr, "Using passed hostname: %s\n", text);
    }
    const size_t length = std::strlen(name);
    // An empty name returns -1 before any packet is built.
    if (length == 0)
        return -1;

    auto packet = h4_packet<4 + NAME_BYTES>(HCI_OP_WRITE_LOCAL_NAME);
    std::memcpy(&packet[4], name, length < NAME_BYTES ? length : NAME_BYTES);
    hci_exchange x;
    int32_t r = hci_exchange_send(x, {.packet = packet});
    if (r != 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "Unable to send local name: %d", r);
        return write_failed(r);
    }
    return zax_wait_command_complete(x);
}

int zax_set_baud(const char *text)
{
    uint32_t speed = 0;
    if (text == nullptr) {
        speed = platform_svc.transport_speed();
        // The transport reports no speed, so 2400000 is used.
        if (speed == 0)
            speed = 2400000;
    } else {
        const char *value = text;
        if (text[0] == '$' && (value = command_argument_resolve(text, "baud rate").text) == nullptr)
            return -1;
        // Base 0 reads "0x" as hex and a leading 0 as octal; text with no number gives 0.
        speed = static_cast<uint32_t>(std::strtoul(value, nullptr, 0));
    }

    auto packet = h4_packet<8>(ZAX_OP_SET_UART_SPEED);
    le_put32(&packet[4], speed);
    hci_exchange x;
    // The speed-change form is chosen from the new speed for the exchange to use.
    int32_t r = hci_exchange_send(x, {.packet = packet, .form = hci_speed_change_form(speed)});
    if (r != 0)
        return write_failed(r);
    // On a failed confirm the host keeps its old speed.
    if (zax_wait_command_complete(x) != 0)
        return -1;
    // The chip switches on the old speed's Command Complete; the host follows.
    current_device.ops.set_speed(current_device.handle, speed);
    return 0;
}

int zax_set_sleep_mode(const char *text)
{
    uint8_t values[SLEEP_MODE_BYTES] = {};
    size_t count = 0;
    // Split here, not with strtok, so that no split of a caller is disturbed.
    std::string copy = text != nullptr ? text : "";
    size_t start = 0;
    // Using <= lets the last field after the final comma be read; empty fields such as ",," are
    // skipped, so "1,2,,3" gives three values.
    while (start <= copy.size()) {
        size_t end = copy.find(',', start);
        if (end == std::string::npos)
            end = copy.size();
        if (end > start) {
            uint8_t value = static_cast<uint8_t>(std::strtoul(copy.substr(start, end - start).c_str(), nullptr, 0));
            // Values past the twelfth are counted but dropped.
            if (count < SLEEP_MODE_BYTES)
                values[count] = value;
            ++count;
        }
        start = end + 1;
    }
    // Fewer than 10 values send nothing and return 0; with 10 or 11 the missing bytes stay zero.
    if (count < 10)
        return 0;

    auto packet = h4_packet<4 + SLEEP_MODE_BYTES>(BCM_OP_SET_SLEEP_MODE);
    std::memcpy(&packet[4], values, sizeof values);
    hci_exchange x;
    int32_t r = hci_exchange_send(x, {.packet = packet});
    if (r != 0) {
        os_log(strelkit_log, OS_LOG_ERROR, "Unable to send command: %zd", static_cast<ssize_t>(r));
        return write_failed(r);
    }
    return zax_wait_command_complete(x);
}

// Sends nothing and reports success.
int zax_sleep_mode_none() { return 0; }
