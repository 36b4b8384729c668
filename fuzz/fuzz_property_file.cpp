// The property-file reader: a value file and its ".type" sibling as the
// input writes them, read as a device property, as the device-type list and
// as a registry service's class.
#include "fuzz_env.h"

#include "os/device_properties.h"
#include "os/driver_registry.h"
#include "os/property_file.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view device_types[] = {"phone", "tablet", "", " phone"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_env_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    fuzz_remove("run");
    const std::string key = input.ConsumeRandomLengthString(24);
    const std::string type = input.ConsumeRandomLengthString(24);
    const std::string value = input.ConsumeRandomLengthString(4096);
    const std::string file = fuzz_entry_name(key);

    fuzz_write("run/strelkit/properties/" + file, value);
    if (input.ConsumeBool())
        fuzz_write("run/strelkit/properties/" + file + ".type", type);
    // The raw key: names that cannot be entries are refused, never opened.
    if (std::optional<os_property> answer = os_property_copy(key)) {
        if (!os_entry_name_valid(key))
            std::abort();
        if (answer->bytes.size() > value.size())
            std::abort();
        if (answer->type == OS_PROPERTY_TEXT && !answer->bytes.empty() && answer->bytes.back() == 0)
            std::abort();
    }
    (void)os_property_copy(file);

    fuzz_write("run/strelkit/properties/device-types", value);
    (void)os_device_is_one_of(device_types);

    fuzz_write("run/strelkit/registry/svc/class", value);
    if (input.ConsumeBool())
        fuzz_write("run/strelkit/registry/svc/class.type", type);
    (void)registry_find_by_class(file);
    (void)registry_find_by_class(value);
    return 0;
}
