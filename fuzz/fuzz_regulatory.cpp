// Regulatory data: blobs registered under product hashes and copied out into
// a room of some size, PTB files picked by name from the firmware folder and
// loaded for an expected size, and the name matching behind that choice
// (checked against a plain reference matcher).
#include "fuzz_env.h"

#include "firmware/catalogue.h"
#include "firmware/regulatory.h"
#include "firmware/regulatory_store.h"
#include "firmware/wildcard.h"
#include "platform/platform_services.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char FUZZ_HASH[] = "fuzz-product";
constexpr char FUZZ_CHIP[] = "fuzz-chip";
// The row's pattern; the SKU and "_*.ptb" follow it.
constexpr char FUZZ_PTB_PATTERN[] = "P1";

// The SKU that the device answers for this input; null when it has none.
constinit const char *current_sku = nullptr;

const char *fuzz_product_hash() { return FUZZ_HASH; }
const char *fuzz_chip_name() { return FUZZ_CHIP; }
int32_t fuzz_manufacturer() { return 0; }
const char *fuzz_sku() { return current_sku; }

// Whole-name matching by dynamic programming: the reference.
bool reference_match(std::string_view pattern, std::string_view name)
{
    std::vector<std::vector<char>> can(pattern.size() + 1, std::vector<char>(name.size() + 1, 0));
    can[pattern.size()][name.size()] = 1;
    for (size_t p = pattern.size(); p-- > 0;) {
        for (size_t n = name.size() + 1; n-- > 0;) {
            if (pattern[p] == '*')
                can[p][n] = can[p + 1][n] || (n < name.size() && can[p][n + 1]);
            else
                can[p][n] = n < name.size() && (pattern[p] == '?' || pattern[p] == name[n]) && can[p + 1][n + 1];
        }
    }
    return can[0][0] != 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_env_init();
    platform_svc.product_hash = fuzz_product_hash;
    platform_svc.chip_name = fuzz_chip_name;
    platform_svc.manufacturer = fuzz_manufacturer;
    platform_svc.sku = fuzz_sku;
    fw_catalogue_add(FUZZ_HASH, FUZZ_CHIP, "ALL", nullptr, nullptr, nullptr, "fuzz.bin", FUZZ_PTB_PATTERN, 0,
                     nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    // Each input starts from an empty store, which would otherwise grow for the whole run.
    if (regulatory_table != nullptr)
        regulatory_table->clear();

    // Name matching, against the reference.
    {
        const std::string pattern = input.ConsumeRandomLengthString(48);
        const std::string name = input.ConsumeRandomLengthString(48);
        if (fw_wildcard_match(pattern, name) != reference_match(pattern, name))
            std::abort();
    }

    // The store: the first registration of a hash wins; a copy fits its room or is refused.
    {
        const std::string hash = input.ConsumeRandomLengthString(16);
        const std::vector<uint8_t> blob = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange(0, 512));
        regulatory_data_add(hash.c_str(), blob.data(), static_cast<int32_t>(blob.size()));
        regulatory_data_add(hash.c_str(), blob.data(), input.ConsumeIntegralInRange<int32_t>(-4, 0));
        const size_t room = input.ConsumeIntegralInRange<size_t>(0, 600);
        std::vector<uint8_t> destination(room);
        const int32_t result = regulatory_data_get(input.ConsumeBool() ? hash.c_str() : nullptr, destination.data(),
                                                   destination.size());
        if (result != 0 && result != REGULATORY_ERROR)
            std::abort();
    }

    // A firmware folder of a few files, then one load.
    fuzz_remove("usr");
    const std::string folder = "usr/share/firmware/bluetooth/";
    const int files = input.ConsumeIntegralInRange(0, 4);
    std::vector<std::string> contents;
    for (int i = 0; i < files; ++i) {
        std::string name = input.ConsumeBool() ? std::string(FUZZ_PTB_PATTERN) + "K_" : std::string();
        name = fuzz_entry_name(name + input.ConsumeRandomLengthString(24));
        if (input.ConsumeBool())
            name += ".ptb";
        const std::string content = input.ConsumeRandomLengthString(256);
        if (input.ConsumeBool())
            fuzz_write(folder + name + "/inner", content); // a folder of that name
        else
            fuzz_write(folder + name, content);
    }
    const std::string sku = input.ConsumeRandomLengthString(8);
    current_sku = input.ConsumeBool() ? sku.c_str() : nullptr;
    const int32_t expected = input.ConsumeIntegralInRange<int32_t>(-1, 300);
    std::vector<uint8_t> table(static_cast<size_t>(expected > 0 ? expected : 0) + 1);
    const int32_t result = regulatory_load_ptb_file(expected, table.data());
    if (result != 0 && result != REGULATORY_ERROR)
        std::abort();
    if (std::strlen(regulatory_ptb_file_path()) >= 1024)
        std::abort();
    current_sku = nullptr;
    (void)regulatory_find_ptb_file(input.ConsumeIntegralInRange(-2, 2), input.ConsumeBool() ? sku.c_str() : nullptr);
    return 0;
}
