// The zax command set against a chip whose every answer comes from the input:
// one "zax" option with an argument of any text, on an open packet (or PCIe)
// transport, a chip label and transport kind picked by the input, random
// bytes, calibration data and the catalogue image all input bytes. "-w" and
// "-q" read a file that the input writes.
#include "fuzz_chip.h"
#include "fuzz_env.h"

#include "chips/zax/zax_services.h"
#include "platform/device_tree.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *labels[] = {"ORVEX_VS1", "ORVEX_VS2", "ORVEX_VS2_5", "ZAXFPGA", "OTHER", nullptr};
constexpr int kinds[] = {TRANSPORT_USB, TRANSPORT_UART, TRANSPORT_ORVEXBT, TRANSPORT_PCIE, TRANSPORT_NONE};
// Every option but -r, which runs a built-in script that may wait.
constexpr char letters[] = "hAaNnBbFptWcsSoOURVQqKwx?";

constinit const char *current_label = nullptr;
constinit int current_kind = TRANSPORT_USB;

const char *chip_name() { return current_label; }
const char *product_hash() { return "fuzz-product"; }
int fuzz_transport_kind() { return current_kind; }
uint32_t transport_speed() { return fuzz_chip_input() != nullptr ? fuzz_chip_input()->ConsumeIntegral<uint32_t>() : 0; }

ssize_t random_bytes(void *buffer, size_t length)
{
    FuzzedDataProvider *input = fuzz_chip_input();
    if (input == nullptr || input->remaining_bytes() == 0)
        return -1;
    const std::vector<uint8_t> bytes = input->ConsumeBytes<uint8_t>(input->ConsumeIntegralInRange<size_t>(0, length));
    if (!bytes.empty())
        std::memcpy(buffer, bytes.data(), bytes.size());
    return static_cast<ssize_t>(bytes.size());
}

// The catalogue image of this input.
constinit std::string *image = nullptr;
constinit size_t image_cursor = 0;
int32_t image_read(uint32_t length, uint8_t *destination)
{
    const size_t count = std::min<size_t>(length, image->size() - image_cursor);
    if (count != 0)
        std::memcpy(destination, image->data() + image_cursor, count);
    image_cursor += count;
    return static_cast<int32_t>(count);
}
int32_t image_rewind()
{
    image_cursor = 0;
    return 0;
}
const char *default_file() { return "fuzz.hcd"; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_env_init();
    platform_svc.chip_name = chip_name;
    platform_svc.product_hash = product_hash;
    platform_svc.device_name = fuzz_chip_device_name;
    platform_svc.transport_kind = fuzz_transport_kind;
    platform_svc.transport_speed = transport_speed;
    platform_svc.catalogue_read = image_read;
    platform_svc.catalogue_rewind = image_rewind;
    platform_svc.catalogue_default_file = default_file;
    zax_svc.zax_calibration = fuzz_chip_calibration;
    zax_svc.zax_calibration_by_type = fuzz_chip_calibration_by_type;
    zax_svc.random_bytes = random_bytes;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (fuzz_may_block(fuzz_text(data, size)))
        return 0;
    FuzzedDataProvider input(data, size);

    const char letter = letters[input.ConsumeIntegralInRange<size_t>(0, sizeof letters - 2)];
    current_label = labels[input.ConsumeIntegralInRange<size_t>(0, std::size(labels) - 1)];
    current_kind = kinds[input.ConsumeIntegralInRange<size_t>(0, std::size(kinds) - 1)];
    std::string argument = input.ConsumeRandomLengthString(80);
    if (letter == 'w' || letter == 'q') {
        fuzz_write("zax-file", input.ConsumeRandomLengthString(1200));
        argument = fuzz_root() + "/zax-file";
    }
    std::string catalogue = input.ConsumeRandomLengthString(600);
    image = &catalogue;
    image_cursor = 0;
    fuzz_chip_open(input, input.ConsumeIntegralInRange(0, 7) == 0);

    fuzz_chip_run_option("zax", letter, argument);
    fuzz_chip_close();
    image = nullptr;
    return 0;
}
