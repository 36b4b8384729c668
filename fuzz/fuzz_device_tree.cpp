// Device-tree values: the transport kind and speed, the local address, the
// calibration blobs and the Wi-Fi module revision, read from a device tree
// and a registry that the input writes below the device root.
#include "fuzz_env.h"

#include "platform/device_tree.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Every property that the readers ask for.
constexpr const char *property_names[] = {
    "transport-encoding",
    "transport-speed",
    "local-mac-address",
    "bluetooth-zax-calibration",
    "bluetooth-tx-calibration",
    "bluetooth-tx-calibration-ext",
    "bluetooth-rx-calibration",
    "bluetooth-quinta-calibration",
    "bluetooth-quinta-calibration-bf",
    "bluetooth-zax-wbcl-calibration",
    "bluetooth-zax-bcal-calibration",
};
constexpr const char *type_words[] = {"", "text", "bool", "dict", "bytes", "text\n", " bool "};
// Nodes the readers look up by name, and one the input names.
constexpr const char *node_names[] = {"velspar-bt", "bluetooth", "arm-io", nullptr};
constexpr const char *probe_services[] = {"BLTH", "OrvexBluetoothModule", "USB-Serial (0001)"};

using blob_getter = int (*)(uint8_t **, uint16_t *);
constexpr blob_getter blob_getters[] = {
    get_zax_calibration,  get_tx_calibration,     get_tx_calibration_ext,    get_rx_calibration,
    get_quinta_calibration, get_quinta_calibration_bf,
};

void check_blob(int result, uint8_t *copy, uint16_t length)
{
    if (result == 0 && length != 0 && copy == nullptr)
        std::abort();
    // Touch every byte the length promises.
    volatile uint8_t sum = 0;
    for (uint16_t i = 0; copy != nullptr && i < length; ++i)
        sum = static_cast<uint8_t>(sum + copy[i]);
    std::free(copy);
}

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

    // The Wi-Fi service always has its ModuleInfo: without one the search
    // waits for it for ever, as it must on a device.
    const std::string module_info = input.ConsumeRandomLengthString(64);
    fuzz_write("run/strelkit/registry/wlan/class", "OrvexBCMWLANCore\n");
    fuzz_write("run/strelkit/registry/wlan/properties/ModuleInfo", module_info);
    if (const char *type = type_words[input.ConsumeIntegralInRange<size_t>(0, 6)]; *type != '\0')
        fuzz_write("run/strelkit/registry/wlan/properties/ModuleInfo.type", type);

    const int records = input.ConsumeIntegralInRange(0, 12);
    for (int i = 0; i < records && input.remaining_bytes() > 0; ++i) {
        const char *node = node_names[input.ConsumeIntegralInRange<size_t>(0, 3)];
        std::string folder;
        if (input.ConsumeBool()) {
            // A registry service of that name: its properties come first.
            folder = std::string("run/strelkit/registry/") + (node != nullptr ? node : "velspar-bt") + "/properties";
        } else {
            folder = "run/strelkit/device-tree/";
            if (input.ConsumeBool())
                folder += "arm-io/";
            folder += node != nullptr ? node : fuzz_entry_name(input.ConsumeRandomLengthString(16));
            // A child node: the search goes on there.
            if (input.ConsumeBool())
                folder += "/" + fuzz_entry_name(input.ConsumeRandomLengthString(16));
        }
        const std::string name = input.ConsumeBool() ? property_names[input.ConsumeIntegralInRange<size_t>(0, 10)]
                                                     : fuzz_entry_name(input.ConsumeRandomLengthString(32));
        const std::string value = input.ConsumeRandomLengthString(96);
        fuzz_write(folder + "/" + name, value);
        if (const char *type = type_words[input.ConsumeIntegralInRange<size_t>(0, 6)]; *type != '\0')
            fuzz_write(folder + "/" + name + ".type", type);
    }
    if (input.ConsumeBool())
        fuzz_write(std::string("run/strelkit/registry/") + probe_services[input.ConsumeIntegralInRange<size_t>(0, 2)] +
                       "/class",
                   "x");

    (void)transport_kind_compute();
    (void)read_transport_encoding(nullptr);
    (void)get_transport_speed();
    uint8_t address[6];
    (void)get_local_mac_address(address);
    (void)read_local_mac_address(nullptr, address);

    for (blob_getter getter : blob_getters) {
        uint8_t *copy = nullptr;
        uint16_t length = 0;
        const int result = getter(&copy, &length);
        check_blob(result, copy, length);
    }
    for (int type = 5; type <= 8; ++type) {
        uint8_t *copy = nullptr;
        uint16_t length = 0;
        const int result = get_zax_calibration_by_type(&copy, &length, type);
        check_blob(result, copy, length);
    }
    {
        uint8_t *copy = nullptr;
        uint16_t length = 0;
        const int result = read_devicetree_blob(nullptr, &copy, &length);
        check_blob(result, copy, length);
    }

    char revision[3] = {'x', 'x', 'x'};
    wifi_module_revision_search(revision);
    if (std::strlen(revision) > 2)
        std::abort();

    const std::string rest = input.ConsumeRemainingBytesAsString();
    char parsed[3] = {'x', 'x', 'x'};
    const bool found = wifi_module_revision_parse(rest, parsed);
    if (std::strlen(parsed) > 2 || (!found && parsed[0] != '\0'))
        std::abort();
    return 0;
}
