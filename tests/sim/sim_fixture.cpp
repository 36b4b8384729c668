/*
 * Runs one simulated device per test: start stops any running device, builds unpaced options and,
 * only once the device is up, saves STRELKIT_ROOT and STRELKIT_LOG_FILE and points them at the
 * device's root and its log; stop restores them. The other members read the device's state through
 * with_state, so they need a running device. The transcript helpers all search the lines that the
 * device's transcript holds at the moment of the call.
 */
#include "sim_fixture.h"

#include "log_records.h"

#include <algorithm>
#include <cstdlib>

namespace {

std::optional<std::string> variable(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// A variable that was unset before the device started is unset again, not left holding an empty
// string.
void restore(const char *name, const std::optional<std::string> &value)
{
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

} // namespace

testing::AssertionResult sim_fixture::start(const std::string &profile, std::vector<std::string> faults,
                                            const std::string &root)
{
    // Stopping first puts back the variables the previous device replaced, so what is saved below
    // is the caller's own values and not the old device's root.
    stop();
    sim_options options;
    options.profile = profile;
    options.root = root;
    options.faults = std::move(faults);
    options.unpaced = true;
    std::string error;
    device_ = sim_device::start(options, error);
    if (!device_)
        return testing::AssertionFailure() << "the simulated " << profile << " did not start: " << error;
    // The values are saved only after a successful start, so a failed start leaves the environment
    // and the saved values untouched.
    saved_root_ = variable("STRELKIT_ROOT");
    saved_log_ = variable("STRELKIT_LOG_FILE");
    log_path_ = device_->root() + "/log";
    setenv("STRELKIT_ROOT", device_->root().c_str(), 1);
    setenv("STRELKIT_LOG_FILE", log_path_.c_str(), 1);
    return testing::AssertionSuccess();
}

void sim_fixture::stop()
{
    // With no device there is nothing to restore; this also makes the destructor's call harmless
    // after an explicit stop.
    if (!device_)
        return;
    device_.reset();
    restore("STRELKIT_ROOT", saved_root_);
    restore("STRELKIT_LOG_FILE", saved_log_);
}

void sim_fixture::end_faults()
{
    // Replaces the whole fault set with an empty one, which also drops faults given at start.
    device_->with_state([](sim_device_state &s) { s.faults = sim_faults{}; });
}

int sim_fixture::log_count(std::string_view text) const { return log_file_count(log_path_, text); }

std::vector<std::string> sim_fixture::transcript()
{
    return device_->with_state([](sim_device_state &s) { return s.transcript.lines(); });
}

int sim_fixture::transcript_count(std::string_view text)
{
    const std::vector<std::string> lines = transcript();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
        return line.find(text) != std::string::npos;
    }));
}

// stoul reads the digits right after the prefix, so the line "DRIVER OrvexBTHci open type 0" with
// the prefix "DRIVER OrvexBTHci open type " gives 0. A line with no digits there makes stoul
// throw.
std::vector<uint32_t> sim_fixture::transcript_numbers(const std::string &prefix)
{
    std::vector<uint32_t> numbers;
    for (const std::string &line : transcript())
        if (const size_t at = line.find(prefix); at != std::string::npos)
            numbers.push_back(static_cast<uint32_t>(std::stoul(line.substr(at + prefix.size()))));
    return numbers;
}

std::vector<uint32_t> sim_fixture::driver_opens(const std::string &service)
{
    return transcript_numbers("DRIVER " + service + " open type ");
}

std::vector<uint32_t> sim_fixture::driver_calls(const std::string &service)
{
    return transcript_numbers("DRIVER " + service + " method ");
}

std::vector<sim_orvexbt_record> sim_fixture::hci_records()
{
    return device_->with_state([](sim_device_state &s) { return s.hci->records(); });
}

std::vector<sim_pcie_module_call> sim_fixture::pcie_module_calls()
{
    return device_->with_state([](sim_device_state &s) { return s.pcie_module_calls; });
}
