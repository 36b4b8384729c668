/*
 * Points current_device at a transport whose operations are answered from the input held in chip:
 * writes fail one time in 16 while input bytes remain, each event read takes a length and then
 * that many bytes from the input, and reads fail once the input is empty. fuzz_chip_open must come
 * before any command runs and fuzz_chip_close after it, since the operations dereference chip. The
 * calibration getters draw from the same input, so the order of calls decides which bytes each
 * consumer sees.
 */
#include "fuzz_chip.h"

#include "interpreter/interpreter.h"
#include "transport/hci_device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constinit FuzzedDataProvider *chip = nullptr;

int32_t accept_bytes(uint64_t, const uint8_t *, uint64_t)
{
    // The remaining-bytes test matters: on an empty input ConsumeIntegralInRange returns its
    // minimum, 0, which would make every write fail.
    return chip->remaining_bytes() > 0 && chip->ConsumeIntegralInRange(0, 15) == 0 ? -1 : 0;
}
int32_t no_poll(uint64_t) { return 0; }
int32_t read_event(uint64_t, uint8_t *buffer, uint64_t capacity, uint64_t *length_out)
{
    *length_out = 0;
    if (chip->remaining_bytes() == 0)
        return -1;
    // The length is 0 to 260, capped to the caller's capacity; ConsumeBytes returns fewer bytes
    // when the input runs short, so length_out is set from what was actually taken.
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

} // namespace

void fuzz_chip_open(FuzzedDataProvider &input, bool pcie)
{
    chip = &input;
    hci_device_reset(current_device);
    std::snprintf(current_device.name, sizeof current_device.name, "Fuzz transport");
    current_device.is_open = 1;
    current_device.pcie_open = pcie ? 1 : 0;
    current_device.binding = pcie ? HCI_BINDING_PCIE : HCI_BINDING_KERNEL_HCI;
    current_device.ops = fuzz_ops;
}

void fuzz_chip_close()
{
    hci_device_reset(current_device);
    chip = nullptr;
}

FuzzedDataProvider *fuzz_chip_input() { return chip; }

int fuzz_chip_device_name(char *area, size_t size)
{
    std::snprintf(area, size, "fuzz-host");
    return 0;
}

void fuzz_chip_run_option(const char *word, char letter, std::string &argument)
{
    std::string command = word;
    std::string option = std::string("-") + letter;
    std::vector<char *> argv = {command.data(), option.data(), argument.data(), nullptr};
    char *reply = nullptr;
    strelkit_run_argv(3, argv.data(), &reply);
    std::free(reply);
}

int fuzz_chip_calibration(uint8_t **copy, uint16_t *length)
{
    FuzzedDataProvider *input = chip;
    if (input == nullptr || input->ConsumeIntegralInRange(0, 3) == 0)
        return -1;
    const std::vector<uint8_t> bytes = input->ConsumeBytes<uint8_t>(input->ConsumeIntegralInRange(0, 1200));
    *copy = static_cast<uint8_t *>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (*copy == nullptr)
        return -1;
    if (!bytes.empty())
        std::memcpy(*copy, bytes.data(), bytes.size());
    *length = static_cast<uint16_t>(bytes.size());
    return 0;
}

int fuzz_chip_calibration_by_type(uint8_t **copy, uint16_t *length, int) { return fuzz_chip_calibration(copy, length); }
