#pragma once
// The simulated device, in-process: builds a device root for a profile and
// serves its chip, lines and drivers on a thread of its own until stopped.
#include "control_lines.h"
#include "controller.h"
#include "event_loop.h"
#include "fault.h"
#include "orvexbt_hci_driver.h"
#include "pcie_endpoint.h"
#include "service_server.h"
#include "sim_profile.h"
#include "transcript.h"
#include "uart_link.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct sim_options {
    std::string profile;
    std::string root; // empty: a temporary root, removed when the device stops
    std::string transcript_path;
    std::string btsnoop_path;
    bool unpaced = false;
    std::vector<std::string> faults;
    const sim_profile *custom_profile = nullptr; // used instead of the named profile; must outlive the device
    std::vector<std::string> firmware_files;     // copied into the root's firmware folder
    // The maker's chip reports this software version (major, minor) instead of
    // its profile's, and lays out its status block by it.
    std::optional<std::array<uint8_t, 2>> zax_software;
};

// What the management driver keeps.
struct sim_mgmt_state {
    uint8_t trace_mode = 0;
    uint8_t trace_level = 0;
    std::array<uint8_t, 32> trace_mask{};
    int32_t capture_timeout = 0;
    unsigned captures = 0;
    bool sleeping = false;
};

// One call that the PCIe module driver took, with what it answered.
struct sim_pcie_module_call {
    uint32_t selector = 0;
    std::vector<uint64_t> scalars_in;
    size_t struct_in_length = 0;
    uint32_t scalar_out_capacity = 0;
    int32_t status = 0;
};

// Everything the simulator thread serves. Touched only on that thread, or
// under sim_device's lock.
struct sim_device_state {
    sim_device_state(const sim_profile &p, std::string r);

    const sim_profile &profile;
    std::string root;
    sim_event_loop loop;
    sim_transcript transcript;
    sim_faults faults;
    sim_controller chip;
    std::unique_ptr<sim_uart_link> uart;
    std::unique_ptr<sim_orvexbt_hci> hci;    // the kernel HCI driver's pipes
    std::unique_ptr<sim_pcie_endpoint> pcie; // the PCIe endpoint
    sim_control_lines lines;
    std::vector<std::unique_ptr<sim_service_server>> services;
    sim_mgmt_state mgmt;
    std::vector<sim_pcie_module_call> pcie_module_calls; // in order, for the tests

    // Power from the line or a driver; the transport follows.
    void set_chip_power(bool on, const char *why);
    void set_chip_reset(bool held);
};

class sim_device {
public:
    // Builds the root and starts serving; null with a reason on failure.
    static std::unique_ptr<sim_device> start(const sim_options &options, std::string &error);
    ~sim_device();
    sim_device(const sim_device &) = delete;
    sim_device &operator=(const sim_device &) = delete;

    void stop();
    const std::string &root() const { return root_; }
    std::string summary();

    // Runs f on the device's state under its lock.
    template <typename F> auto with_state(F f)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(*state_);
    }

private:
    sim_device() = default;
    void run();

    std::string root_;
    bool temporary_root_ = false;
    std::unique_ptr<sim_device_state> state_;
    std::mutex mutex_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
