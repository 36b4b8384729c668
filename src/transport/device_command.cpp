// The device command: opens, closes and reports the controller connection,
// with the option set of the device's transport kind.
#include "interpreter/command_table.h"
#include "os/option_scanner.h"
#include "platform/device_tree.h"
#include "transport/device_command.h"
#include "transport/hci_device.h"
#include "transport/orvexbt_io.h"
#include "transport/pcie_client.h"
#include "transport/uart_transport.h"

#include <cstdio>
#include <cstdlib>

namespace {

// This speed is used when a UART is opened and neither -s nor -S gave a nonzero speed.
constexpr uint32_t UART_OPEN_DEFAULT_SPEED = 115200;
// -S falls back to this speed when the device tree gives 0.
constexpr uint32_t UART_TREE_DEFAULT_SPEED = 2400000;

// Base 0 takes "0x" hex and leading-zero octal. A word that is no number gives 0, which later
// counts as no speed.
uint32_t parse_speed(const char *word) { return static_cast<uint32_t>(std::strtoul(word, nullptr, 0)); }

// Closes what is open; false when it stays open.
bool close_current()
{
    // The device is closed first and is_open checked afterwards, so a close that leaves it open is
    // reported, and a device without a close op counts as failing.
    if (current_device.is_open != 0 && current_device.ops.close != nullptr)
        current_device.ops.close(current_device.handle);
    if (current_device.is_open != 0) {
        std::fputs("Failed to close already opened device.\n", stderr);
        return false;
    }
    return true;
}

int device_orvexbt(int argc, char **argv)
{
    opt_scanner scan;
    int last = 0;
    // Each -D or -C acts at once, in order: "-D -C" opens the device and then closes it again.
    for (int c; (c = opt_next(scan, argc, argv, "hDC")) != -1;) {
        last = c;
        if (c == 'D') {
            // The result stays 0, so that a sequence goes on; the client has
            // logged why.
            if (orvexbt_io_open() != 0)
                std::fputs("Unable to open device.\n", stderr);
        } else if (c == 'C') {
            if (current_device.is_open != 0)
                current_device.ops.close(current_device.handle);
            else
                std::fputs("Device not Opened\n", stderr);
        }
    }
    // The usage is printed when no option came or the last one was neither -D nor -C; the result
    // is 0 either way.
    if (last == 'D' || last == 'C')
        return 0;
    std::fprintf(stderr, "%s - Pick a device\n", argv[0]);
    std::fputs("-D           - Open the default device.\n", stderr);
    std::fputs("-C           - Close the default device.\n", stderr);
    std::fputs("\n", stderr);
    return 0;
}

int device_pcie(int argc, char **argv)
{
    opt_scanner scan;
    for (int c; (c = opt_next(scan, argc, argv, "hD")) != -1;) {
        // -h and any unknown option print the PCIe usage and stop, giving 0 for -h and 1
        // otherwise; each -D closes the open device and opens again.
        if (c != 'D') {
            pcie_device_usage();
            return c == 'h' ? 0 : 1;
        }
        if (!close_current())
            return 3;
        if (pcie_open_device() != 0) {
            std::fputs("Unable to open device.\n", stderr);
            return 3;
        }
    }
    return 0;
}

void uart_usage(const char *command)
{
    std::fprintf(stderr, "%s - Pick a device\n", command);
    std::fputs("-d <device>  - Open the specified UART device.\n", stderr);
    std::fputs("-D           - Open the default device.\n", stderr);
    std::fputs("-s <#>       - Configure the device for the given speed/baudrate.\n", stderr);
    std::fputs("-S           - Configure the device for using the speed/baudrate from the device tree.\n", stderr);
    std::fputs("\n", stderr);
}

int device_uart(int argc, char **argv)
{
    const char *control = nullptr;
    uint32_t speed = 0;
    opt_scanner scan;
    // The options only record a control path and a speed, so the last -d or -D and the last -s or
    // -S win. The open happens after the loop.
    for (int c; (c = opt_next(scan, argc, argv, "hd:Ds:Sc")) != -1;) {
        switch (c) {
        case 'd': control = scan.arg; break;
        case 'D': {
            // BT_UART, when set, takes the place of UART_DEFAULT_CONTROL.
            const char *chosen = std::getenv("BT_UART");
            control = (chosen != nullptr) ? chosen : UART_DEFAULT_CONTROL;
            break;
        }
        case 's': speed = parse_speed(scan.arg); break;
        case 'S': {
            speed = get_transport_speed();
            if (speed == 0)
                speed = UART_TREE_DEFAULT_SPEED;
            break;
        }
        // -c acts at once on the current handle, and its answer is dropped.
        case 'c': (void)uart_get_cts(current_device.handle); break;
        // -h returns before anything is opened or re-speeded.
        case 'h': uart_usage(argv[0]); return 0;
        default: break;
        }
    }

    // Without -d or -D, nothing is opened. The command reports the current name and applies a
    // nonzero speed only when a device is open.
    if (control == nullptr) {
        std::printf("Current Device: %s\n", current_device.name);
        if (speed != 0 && current_device.is_open != 0) {
            std::printf("Setting speed to %d\n", static_cast<int>(speed));
            current_device.ops.set_speed(current_device.handle, speed);
        }
        return 0;
    }
    if (!close_current())
        return 3;
    // This is reached by "-s 0", a non-numeric -s or no speed option at all.
    if (speed == 0)
        speed = UART_OPEN_DEFAULT_SPEED;
    std::printf("Opening %s @ %d baud.\n", control, static_cast<int>(speed));
    if (uart_open(control, speed) != 0) {
        std::fputs("Unable to open device.\n", stderr);
        return 3;
    }
    current_device.ops.flush(current_device.handle);
    return 0;
}

} // namespace

int strelkit_command_device(int argc, char **argv, char **)
{
    // Only Orvex BT and PCIe have their own option sets; every other kind, USB and none included,
    // takes the UART options.
    switch (get_transport_kind()) {
    case TRANSPORT_ORVEXBT: return device_orvexbt(argc, argv);
    case TRANSPORT_PCIE: return device_pcie(argc, argv);
    default: return device_uart(argc, argv);
    }
}

int strelkit_parse_test_mode_options(int argc, char **argv)
{
    opt_scanner scan;
    for (int c; (c = opt_next(scan, argc, argv, "ht:")) != -1;) {
        if (c == 'h') {
            std::fputs("(No Parameters)  - Places device in test mode indefinitely\n", stderr);
            std::fputs("-t <#>           - Places device in test mode for # seconds\n", stderr);
            std::fputs("\n", stderr);
            return 0;
        }
        // The -t value is read and thrown away, so any line without -h ends with 5.
        if (c == 't')
            (void)std::strtoul(scan.arg, nullptr, 0);
    }
    std::fputs("not implemented", stderr);
    return 5;
}
