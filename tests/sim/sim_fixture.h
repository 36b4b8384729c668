#pragma once
// The simulated device in-process for one test, as the tool's own clients and
// bindings meet it: started for a profile with its faults, with
// STRELKIT_ROOT at its root and STRELKIT_LOG_FILE at <root>/log while it
// runs (the two get back what they held when it stops), and the one way to
// read what the tool logged and what the chip and the drivers saw.
#include "sim_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class sim_fixture {
public:
    sim_fixture() = default;
    ~sim_fixture() { stop(); }
    sim_fixture(const sim_fixture &) = delete;
    sim_fixture &operator=(const sim_fixture &) = delete;

    // The device of a profile with these faults from the start, on root (a
    // folder that outlives the device; empty: a temporary one of its own).
    // A device already running stops first.
    testing::AssertionResult start(const std::string &profile, std::vector<std::string> faults = {},
                                   const std::string &root = "");
    void stop();

    sim_device &device() { return *device_; }
    const std::string &root() const { return device_->root(); }
    template <typename F> auto with_state(F f) { return device_->with_state(f); }

    // A fault from now on, as --fault FORM gives it; what is left of them goes.
    testing::AssertionResult fault(const std::string &form) { return add_fault(*device_, form); }
    void end_faults();

    // The tool's log: the records that contain text.
    int log_count(std::string_view text) const;
    bool logged(std::string_view text) const { return log_count(text) > 0; }

    // The transcript's lines so far, and those that contain text.
    std::vector<std::string> transcript();
    int transcript_count(std::string_view text);
    bool transcript_has(const std::string &text) { return ::transcript_has(*device_, text); }
    bool wait_for_transcript(const std::string &text,
                             std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
    {
        return ::wait_for_transcript(*device_, text, limit);
    }
    // The numbers that follow prefix in the transcript's lines, in order.
    std::vector<uint32_t> transcript_numbers(const std::string &prefix);

    // A driver service as the transcript tells it: the type of each
    // connection opened to it, the selector of each method called (method
    // faults too, which answer before the driver).
    std::vector<uint32_t> driver_opens(const std::string &service);
    std::vector<uint32_t> driver_calls(const std::string &service);
    // What the drivers themselves took: the kernel HCI driver's command
    // records, the PCIe module driver's calls.
    std::vector<sim_orvexbt_record> hci_records();
    std::vector<sim_pcie_module_call> pcie_module_calls();

private:
    std::unique_ptr<sim_device> device_;
    std::string log_path_;
    std::optional<std::string> saved_root_, saved_log_; // what the two variables held before
};
