#pragma once
// A private bus daemon for one run, configured as a system bus that loads the
// service's policy from the build tree. Whatever the run starts finds it
// through DBUS_SYSTEM_BUS_ADDRESS = address.
#include <string>
#include <sys/types.h>

struct private_bus_options {
    // Also let every user send to the service, so that the service's own
    // caller check, not the bus policy, is what a test of it meets.
    bool any_caller = false;
};

struct private_bus {
    pid_t pid = -1;
    std::string directory; // temporary folder: configuration, socket, daemon log
    std::string address;   // the value for DBUS_SYSTEM_BUS_ADDRESS

    private_bus() = default;
    private_bus(const private_bus &) = delete;
    private_bus &operator=(const private_bus &) = delete;
    private_bus(private_bus &&other) noexcept;
    private_bus &operator=(private_bus &&other) noexcept;
    ~private_bus();
};

// 0 once the daemon listens; -1 with a message on standard error.
int private_bus_start(private_bus &bus, const private_bus_options &options = {});
// Ends the daemon and removes its folder; nothing when none runs.
void private_bus_stop(private_bus &bus);
