// The Broadcom command set against a chip whose every answer comes from the
// input: one "bcm" option with an argument of any text, over an open
// packet (or PCIe) transport whose events and command replies are input
// bytes of any length. "-w" downloads a HCD file that the input writes.
#include "fuzz_env.h"

#include "chips/bcm/bcm_services.h"
#include "interpreter/command_table.h"
#include "interpreter/interpreter.h"
#include "transport/hci_device.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The answers of the chip for the input being run.
constinit FuzzedDataProvider *chip = nullptr;

int32_t accept_bytes(uint64_t, const uint8_t *, uint64_t)
{
    return chip->remaining_bytes() > 0 && chip->ConsumeIntegralInRange(0, 15) == 0 ? -1 : 0;
}
int32_t no_poll(uint64_t) { return 0; }
int32_t read_event(uint64_t, uint8_t *buffer, uint64_t capacity, uint64_t *length_out)
{
    *length_out = 0;
    if (chip->remaining_bytes() == 0)
        return -1;
    const auto length = std::min<uint64_t>(chip->ConsumeIntegralInRange<uint64_t>(0, 260), capacity);
    const std::vector<uint8_t> bytes = chip->ConsumeBytes<uint8_t>(length);
    if (!bytes.empty())
        std::memcpy(buffer, bytes.data(), bytes.size());
    *length_out = bytes.size();
    return 0;
}
int32_t set_speed(uint64_t, uint32_t) { return 0; }
int32_t close_device(uint64_t) { return 0; }
void nothing(uint64_t) {}

constexpr hci_transport_ops fuzz_ops = {
    accept_bytes, accept_bytes, no_poll, accept_bytes, read_event, set_speed, close_device, nothing, nothing,
};

// A reply of up to 255 parameter bytes, as the exchange promises.
int send_command_wait(uint16_t, const void *, size_t plen, void *reply, size_t *reply_len, uint8_t)
{
    if (reply_len != nullptr)
        *reply_len = 0;
    if (plen >= 256)
        return 1;
    if (chip->remaining_bytes() == 0)
        return -1;
    if (reply == nullptr)
        return 0;
    const std::vector<uint8_t> bytes = chip->ConsumeBytes<uint8_t>(chip->ConsumeIntegralInRange<size_t>(0, 255));
    if (!bytes.empty())
        std::memcpy(reply, bytes.data(), bytes.size());
    if (reply_len != nullptr)
        *reply_len = bytes.size();
    return 0;
}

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
    bcm_svc.send_command_wait = send_command_wait;
    bcm_svc.device_name = device_name;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    chip = &input;

    const char letter = letters[input.ConsumeIntegralInRange<size_t>(0, sizeof letters - 2)];
    std::string argument = input.ConsumeRandomLengthString(80);
    if (letter == 'w') {
        // The file comes from the input, below the device root.
        fuzz_write("hcd", input.ConsumeRandomLengthString(600));
        argument = fuzz_root() + "/hcd";
    }
    const bool pcie = input.ConsumeIntegralInRange(0, 7) == 0;

    hci_device_reset(current_device);
    std::snprintf(current_device.name, sizeof current_device.name, "Fuzz transport");
    current_device.is_open = 1;
    current_device.pcie_open = pcie ? 1 : 0;
    current_device.ops = fuzz_ops;

    std::string word = "bcm";
    std::string option = std::string("-") + letter;
    std::vector<char *> argv = {word.data(), option.data(), argument.data(), nullptr};
    char *reply = nullptr;
    strelkit_run_argv(3, argv.data(), &reply);
    std::free(reply);

    hci_device_reset(current_device);
    chip = nullptr;
    return 0;
}
