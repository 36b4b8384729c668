/*
 * Redirects the firmware code's platform services to a fake device for the length of one test.
 * SetUp saves the service table, the catalogue and the regulatory table. It then points the
 * services at functions that read the global fake, and installs an empty catalogue and a null
 * regulatory table. TearDown frees what the test built and restores every saved value, so each
 * SetUp must be paired with one TearDown. The log helpers read the log file under the test's root.
 */
#include "firmware_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

// Global so that the plain function pointers in platform_svc can reach the running test's device.
// It is set only between SetUp and TearDown.
fake_device *fake = nullptr;

namespace {

const char *fake_hash() { return fake->hash; }
const char *fake_chip() { return fake->chip; }
const char *fake_sku() { return fake->sku; }
int fake_transport() { return fake->transport; }

int32_t fake_manufacturer()
{
    // Answers the vendors in turn, then repeats the last one, while vendor_calls grows on every
    // call. vendors must not be empty.
    const size_t at = std::min(fake->vendor_calls++, fake->vendors.size() - 1);
    return fake->vendors[at];
}

// A key that is found is always answered as text holding the stored string's bytes.
std::optional<os_property> fake_property(std::string_view key)
{
    auto found = fake->properties.find(std::string(key));
    if (found == fake->properties.end())
        return std::nullopt;
    os_property answer;
    answer.type = OS_PROPERTY_TEXT;
    answer.bytes.assign(found->second.begin(), found->second.end());
    return answer;
}

void fake_pause(uint32_t milliseconds) { fake->pauses.push_back(milliseconds); }

int fake_run(const char *line, char **)
{
    fake->lines.emplace_back(line);
    return fake->line_result(line);
}

} // namespace

void firmware_test::SetUp()
{
    device_root.emplace();
    root = device_root->path();
    fake = &device;
    saved_services = platform_svc;
    platform_svc.product_hash = fake_hash;
    platform_svc.chip_name = fake_chip;
    platform_svc.manufacturer = fake_manufacturer;
    platform_svc.sku = fake_sku;
    platform_svc.transport_kind = fake_transport;
    platform_svc.property = fake_property;
    platform_svc.pause_ms = fake_pause;
    platform_svc.run_command_line = fake_run;
    saved_catalogue = fw_catalogue_state;
    // Empty catalogue: no entries, a count of 0 and current_index -1, so nothing is remembered.
    fw_catalogue_state = fw_catalogue{nullptr, 0, -1, false};
    saved_regulatory = regulatory_table;
    regulatory_table = nullptr;
}

void firmware_test::TearDown()
{
    // Frees the entries the test added before the saved catalogue, which the test never touched,
    // is put back.
    std::free(fw_catalogue_state.entries);
    fw_catalogue_state = saved_catalogue;
    delete regulatory_table;
    regulatory_table = saved_regulatory;
    platform_svc = saved_services;
    fake = nullptr;
    device_root.reset();
}

void firmware_test::write_file(const std::string &device_path, const std::string &contents)
{
    // The leading slash is dropped so the device path lands below the root rather than at the real
    // one.
    const std::filesystem::path path = root / device_path.substr(1);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

std::vector<std::string> firmware_test::log_records() const
{
    std::vector<std::string> records;
    std::ifstream in(root / "log");
    // Records are the log lines containing this handle. The text before and after it is joined by
    // one space, giving the "level message" form that the tests compare.
    const std::string handle = " com.orvex.bluetooth Strelkit ";
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(handle);
        if (at != std::string::npos)
            records.push_back(line.substr(0, at) + " " + line.substr(at + handle.size()));
    }
    return records;
}

bool firmware_test::logged(const std::string &record) const
{
    for (const std::string &line : log_records()) {
        if (line == record)
            return true;
    }
    return false;
}

// Counts the entries of /proc/self/fd. Tests compare two such counts, so descriptors present in
// both cancel out.
size_t firmware_test::open_descriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}
