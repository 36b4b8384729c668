/*
 * Supplies the doubles behind the zax services and the fixture that wires them in. The global
 * zax_world holds the inputs each test sets and the calls the doubles record, and the functions in
 * service_doubles read and fill it. SetUp resets that world, installs the platform doubles and the
 * service table, then installs a fake chip on the UART binding. TearDown removes them in reverse
 * order and restores the default services. The helpers run the zax handler and reach files below
 * the test's root folder.
 */
#include "zax/zax_fixture.h"

#include "chips/zax/zax_services.h"
#include "test_files.h"
#include "transport/hci_device.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

zax_world doubles;

namespace {

// Returns 6 for a type with no blob. Otherwise it hands out a malloc'd copy one byte longer than
// the data, with the length cut to 16 bits.
int blob(int type, uint8_t **copy, uint16_t *length)
{
    auto it = doubles.calibration.find(type);
    if (it == doubles.calibration.end())
        return 6;
    *copy = static_cast<uint8_t *>(std::malloc(it->second.size() + 1));
    std::memcpy(*copy, it->second.data(), it->second.size());
    *length = static_cast<uint16_t>(it->second.size());
    return 0;
}
int zax_calibration(uint8_t **copy, uint16_t *length) { return blob(0, copy, length); }
int zax_calibration_by_type(uint8_t **copy, uint16_t *length, int type)
{
    // Only types 6 and 7 reach the table; any other type returns 1.
    return type == 6 || type == 7 ? blob(type, copy, length) : 1;
}

int command_hci(int argc, char **argv, char **reply)
{
    std::vector<std::string> words(argv, argv + argc);
    doubles.hci_calls.push_back(words);
    // The checks require an argv that ends in nullptr and an empty reply slot. The reply is a
    // fresh strdup copy.
    EXPECT_EQ(argv[argc], nullptr);
    EXPECT_EQ(*reply, nullptr);
    *reply = strdup("0x0e 0x04");
    return 0;
}

int run_builtin_script(int type)
{
    doubles.scripts.push_back(type);
    return doubles.script_result;
}

// Counting bytes stand in for randomness.
ssize_t random_bytes(void *buffer, size_t length)
{
    if (doubles.random_fails) {
        errno = ENOSYS;
        return -1;
    }
    for (size_t i = 0; i < length; ++i)
        static_cast<uint8_t *>(buffer)[i] = static_cast<uint8_t>(0xA0 + i);
    return static_cast<ssize_t>(length);
}

constexpr zax_services service_doubles{
    .zax_calibration = zax_calibration,
    .zax_calibration_by_type = zax_calibration_by_type,
    .command_hci = command_hci,
    .run_builtin_script = run_builtin_script,
    .random_bytes = random_bytes,
};

} // namespace

void ZaxTest::SetUp()
{
    // Resetting first keeps values from an earlier test out of this one.
    doubles = zax_world{};
    doubles.chip = "ORVEX_VS2";
    doubles.host_name = "zaxbox";
    doubles.current_file = "(never set)";
    platform_doubles_install(doubles);
    zax_svc = service_doubles;
    chip.version = test_chip_version{0x08, 0x0100, 0x08, 76, 0x2201};
    chip.bd_addr = {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
    test_chip_install(chip, test_zax_family, HCI_BINDING_UART);
}

void ZaxTest::TearDown()
{
    test_chip_remove();
    platform_doubles_remove();
    zax_svc = zax_services_default();
}

void ZaxTest::reinstall(hci_binding binding, int line) { test_chip_install(chip, test_zax_family, binding, line); }

ZaxTest::outcome ZaxTest::zax(const std::vector<std::string> &words)
{
    return run_handler(strelkit_command_zax, "zax", words);
}

std::string ZaxTest::log() const { return ::read_file(root_.at("log")); }

std::string ZaxTest::put_file(const std::string &device_path, const std::vector<uint8_t> &bytes) const
{
    const std::string path = root_.path() + device_path;
    write_file(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

std::string ZaxTest::put_text(const std::string &device_path, const std::string &text) const
{
    return put_file(device_path, {text.begin(), text.end()});
}

std::string ZaxTest::read_file(const std::string &device_path) const { return ::read_file(root_.path() + device_path); }
