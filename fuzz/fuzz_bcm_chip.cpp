// The Broadcom command set against a chip whose every answer comes from the
// input: one "bcm" option with an argument of any text, over an open
// packet (or PCIe) transport whose events and command replies are input
// bytes of any length. "-w" downloads a HCD file that the input writes.
#include "fuzz_chip.h"
#include "fuzz_env.h"

#include "chips/bcm/bcm_services.h"
#include "interpreter/command_table.h"
#include "interpreter/interpreter.h"
#include "transport/hci_device.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int device_name(char *area, size_t size)
{
    std::snprintf(area, size, "fuzz-host");
    return 0;
}

constexpr char letters[] = "hwAaNnBbspgmPeWvrlQRxutz?";

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_env_init();
    bcm_svc.send_command_wait = fuzz_chip_send_command_wait;
    bcm_svc.device_name = device_name;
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

    std::string word = "bcm";
    std::string option = std::string("-") + letter;
    std::vector<char *> argv = {word.data(), option.data(), argument.data(), nullptr};
    char *reply = nullptr;
    strelkit_run_argv(3, argv.data(), &reply);
    std::free(reply);

    fuzz_chip_close();
    return 0;
}
