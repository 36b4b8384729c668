// The Broadcom command set against a chip whose every answer comes from the
// input: one "bcm" option with an argument of any text, over an open
// packet (or PCIe) transport whose events and command replies are input
// bytes of any length. "-w" downloads a HCD file that the input writes.
#include "fuzz_chip.h"
#include "fuzz_env.h"

#include "chips/bcm/bcm_services.h"

#include <string>

namespace {

constexpr char letters[] = "hwAaNnBbspgmPeWvrlQRxutz?";

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_env_init();
    platform_svc.device_name = fuzz_chip_device_name;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);

    const char letter = letters[input.ConsumeIntegralInRange<size_t>(0, sizeof letters - 2)];
    std::string argument = input.ConsumeRandomLengthString(80);
    if (letter == 'w') {
        // The file comes from the input, below the device root.
        fuzz_write("hcd", input.ConsumeRandomLengthString(600));
        argument = fuzz_root() + "/hcd";
    }
    const bool pcie = input.ConsumeIntegralInRange(0, 7) == 0;

    fuzz_chip_open(input, pcie);
    fuzz_chip_run_option("bcm", letter, argument);
    fuzz_chip_close();
    return 0;
}
