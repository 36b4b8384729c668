// Calibration (MSF) files of the maker's chips: a file of any bytes (and now
// and then one past the 16-bit size) read whole by read_msf_file, which must
// hand back exactly the file's bytes or fail; then sent in chunks for a chip
// label picked by the input, from the file or the device's calibration data,
// to a chip whose replies are the rest of the input.
#include "fuzz_chip.h"
#include "fuzz_env.h"

#include "chips/zax/zax.h"
#include "chips/zax/zax_services.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *labels[] = {"ORVEX_VS1", "ORVEX_VS2", "ORVEX_VS2_5", "OTHER", nullptr};
constexpr size_t MSF_LIMIT = UINT16_MAX;

constinit const char *current_label = nullptr;
const char *chip_name() { return current_label; }


} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_env_init();
    platform_svc.chip_name = chip_name;
    zax_svc.zax_calibration = fuzz_chip_calibration;
    zax_svc.zax_calibration_by_type = fuzz_chip_calibration_by_type;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    current_label = labels[input.ConsumeIntegralInRange<size_t>(0, std::size(labels) - 1)];
    const bool from_file = input.ConsumeBool();
    const bool oversize = input.ConsumeIntegralInRange(0, 63) == 0;
    std::string content = input.ConsumeRandomLengthString(4096);
    if (oversize)
        content.resize(MSF_LIMIT + input.ConsumeIntegralInRange<size_t>(0, 1), 'M');
    const std::string path = fuzz_root() + "/msf.bin";
    if (!fuzz_write("msf.bin", content))
        std::abort();

    // The reader: the whole file, or a refusal of one too large for its size field.
    uint8_t *raw = nullptr;
    uint16_t length = 0;
    const int result = read_msf_file(path.c_str(), &raw, &length);
    if (content.size() > MSF_LIMIT) {
        if (result == 0)
            std::abort();
    } else if (result != 0 || length != content.size() ||
               (length != 0 && std::memcmp(raw, content.data(), length) != 0)) {
        std::abort();
    }
    std::free(raw);
    if (zax_input_file != -1)
        std::abort();

    // The download, which reads it again (or the device's data) and sends it.
    fuzz_chip_open(input, false);
    zax_download_msf(from_file ? path.c_str() : nullptr);
    fuzz_chip_close();
    if (zax_input_file != -1)
        std::abort();
    return 0;
}
