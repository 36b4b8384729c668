// The power-table walk of the maker's chips: a regulatory blob of any bytes
// stored under the product's hash (or none), copied into the table and
// written record by record to a chip whose answers are the rest of the input;
// the country code follows every walk.
#include "fuzz_chip.h"
#include "fuzz_env.h"

#include "chips/zax/zax.h"
#include "chips/zax/zax_services.h"
#include "firmware/regulatory.h"
#include "firmware/regulatory_store.h"

#include <cstdlib>
#include <vector>

namespace {

constexpr const char *labels[] = {"ORVEX_VS1", "ORVEX_VS2", "ORVEX_VS2_5", nullptr};
constexpr char FUZZ_HASH[] = "fuzz-product";

constinit const char *current_label = nullptr;
const char *chip_name() { return current_label; }
const char *product_hash() { return FUZZ_HASH; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_env_init();
    platform_svc.chip_name = chip_name;
    platform_svc.product_hash = product_hash;
    platform_svc.regulatory_get = regulatory_data_get;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    current_label = labels[input.ConsumeIntegralInRange<size_t>(0, std::size(labels) - 1)];
    // The first registration of a hash wins: each input starts with none.
    if (regulatory_table != nullptr)
        regulatory_table->clear();
    if (input.ConsumeIntegralInRange(0, 15) != 0) {
        const std::vector<uint8_t> blob =
            input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, ZAX_POWER_TABLE_CAPACITY + 8));
        regulatory_data_add(FUZZ_HASH, blob.data(), static_cast<int32_t>(blob.size()));
    }

    fuzz_chip_open(input, input.ConsumeIntegralInRange(0, 7) == 0);
    const int result = zax_download_power_tables();
    fuzz_chip_close();
    switch (result) {
    case 0: case 3: case 22: case 24: case 30: case 255: break;
    default: std::abort();
    }
    return 0;
}
