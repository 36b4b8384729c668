/*
 * Asserts and releases the chip's wake, reset and power-off lines by holding read-only descriptors
 * on their device nodes under os_root_path, all kept in one process-wide state. hold and release
 * do nothing when the line is already in the asked state, so repeated calls are harmless. PCIe and
 * ORVEXBT transports are routed to their own clients for power. Holding reset or power-off, or an
 * ORVEXBT power change that succeeds, ends the HCI answers the chip still owed.
 */
#include "platform/control_lines.h"

#include "os/device_root.h"
#include "os/log.h"
#include "os/sleep.h"
#include "platform/device_tree.h"
#include "transport/hci_exchange.h"
#include "transport/orvexbt_mgmt_client.h"
#include "transport/pcie_client.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// The three held descriptors, -1 while a line is not held.
struct control_line_state {
    int wake_fd;
    int reset_fd;
    int power_off_fd;
};
constinit control_line_state lines = {-1, -1, -1};

// True when the line is held now.
bool hold(int &fd, const char *node, const char *failure)
{
    // Already held: no second descriptor is opened.
    if (fd >= 0)
        return true;
    const std::string path = os_root_path(node);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open leaves fd at -1, so a later call tries again.
    if (fd < 0)
        os_log(strelkit_log, OS_LOG_ERROR, "%s: error %d", failure, errno);
    return fd >= 0;
}

void release(int &fd)
{
    if (fd < 0)
        return;
    const int held = fd;
    // Marked free before closing, so the state never names a closed descriptor.
    fd = -1;
    ::close(held);
}

} // namespace

void wake_assert()
{
    // PCIe has no wake line, so the call does nothing there.
    if (get_transport_kind() != TRANSPORT_PCIE)
        (void)hold(lines.wake_fd, "/dev/btwake", "strelkit: wake failed");
}

void wake_release()
{
    if (get_transport_kind() != TRANSPORT_PCIE)
        release(lines.wake_fd);
}

// A chip held in reset or switched off drops whatever it held: no answer it
// owed can come any more.
void reset_assert()
{
    if (hold(lines.reset_fd, "/dev/btreset", "strelkit: reset failed"))
        hci_owed_answers_end("bluetooth reset line held");
}

void reset_release() { release(lines.reset_fd); }

void chip_power_on()
{
    switch (get_transport_kind()) {
    case TRANSPORT_PCIE: return;
    case TRANSPORT_ORVEXBT:
        // The driver power-cycles a chip that is on already.
        if (const int32_t code = orvexbt_power_on(); code != 0)
            os_log(strelkit_log, OS_LOG_ERROR, "strelkit: power on failed: error 0x%08X", static_cast<unsigned>(code));
        else
            hci_owed_answers_end("bluetooth power on");
        return;
    // Other transports power on by letting go of the power-off line.
    default: release(lines.power_off_fd); return;
    }
}

void chip_power_off()
{
    switch (get_transport_kind()) {
    // On PCIe, power off is a function-level reset through pcie_flr, and its result is ignored.
    case TRANSPORT_PCIE: (void)pcie_flr(); return;
    case TRANSPORT_ORVEXBT:
        if (const int32_t code = orvexbt_power_off(); code != 0)
            os_log(strelkit_log, OS_LOG_ERROR, "strelkit: power off failed: error 0x%08X",
                   static_cast<unsigned>(code));
        else
            hci_owed_answers_end("bluetooth power off");
        return;
    default:
        if (hold(lines.power_off_fd, "/dev/btpoweroff", "strelkit: reg on failed"))
            hci_owed_answers_end("bluetooth power off");
        return;
    }
}

bool wake_pulse(uint64_t sleep_us)
{
    // Unlike wake_assert, this acts on every transport, and the wake line is left released
    // afterwards.
    release(lines.wake_fd);
    const std::string path = os_root_path("/dev/btwake");
    lines.wake_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (lines.wake_fd < 0)
        return false;
    os_sleep_microseconds(sleep_us);
    release(lines.wake_fd);
    return true;
}
