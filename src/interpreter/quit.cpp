/*
 * Releases the wake line and closes any open device; outside service mode, exits with status 0.
 */
#include "interpreter/interpreter.h"
#include "os/process_exit.h"
#include "platform/control_lines.h"
#include "transport/hci_device.h"

void strelkit_quit()
{
    wake_release();
    if (current_device.is_open != 0)
        current_device.ops.close(current_device.handle);
    if (service_mode)
        return;
    os_exit_process(0);
}
