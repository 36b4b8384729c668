/*
 * Shared state and setup for the bcm tests: one global test chip and one fake world that every
 * double reads, rebuilt by SetUp before each test. SetUp installs the platform doubles and the
 * Broadcom service table, so each blob, regulatory table or PCIe image is answered from `world`.
 * TearDown closes the chip and restores the default services. A test must call open_route before
 * any option that talks to the chip, and must change `world.release` before running the command
 * that should see it.
 */
#include "bcm/bcm_fixture.h"

#include "chips/bcm/bcm.h"
#include "chips/bcm/bcm_services.h"
#include "test_files.h"
#include "transport/hci_device.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

test_chip chip;
fake_bcm_world world;

namespace {

// Hands out a malloc'd copy of the named calibration set, or returns 6 when no set has that name.
// At least one byte is allocated, so an empty set still yields a non-null pointer with length 0.
// The length is cut to 16 bits.
int blob(const char *name, uint8_t **copy, uint16_t *length)
{
    auto b = world.blobs.find(name);
    if (b == world.blobs.end())
        return 6;
    *copy = static_cast<uint8_t *>(std::malloc(std::max<size_t>(b->second.size(), 1)));
    std::memcpy(*copy, b->second.data(), b->second.size());
    *length = static_cast<uint16_t>(b->second.size());
    return 0;
}

// The Broadcom-only services.
bcm_services test_services()
{
    bcm_services s = bcm_services_default();
    s.quinta_calibration = [](uint8_t **c, uint16_t *l) { return blob("quinta", c, l); };
    s.quinta_calibration_bf = [](uint8_t **c, uint16_t *l) { return blob("quinta_bf", c, l); };
    s.tx_calibration = [](uint8_t **c, uint16_t *l) { return blob("tx", c, l); };
    s.tx_calibration_ext = [](uint8_t **c, uint16_t *l) { return blob("tx_ext", c, l); };
    s.rx_calibration = [](uint8_t **c, uint16_t *l) { return blob("rx", c, l); };
    // Fails with 22 unless a table is present and its size is exactly the size the caller expects,
    // so a size mismatch never reaches the memcpy.
    s.regulatory_load_ptb = [](int32_t expected, uint8_t *destination) -> int32_t {
        if (!world.ptb || static_cast<int32_t>(world.ptb->size()) != expected)
            return 22;
        std::memcpy(destination, world.ptb->data(), world.ptb->size());
        return 0;
    };
    // Records each image sent over PCIe and answers with whatever result the test put in
    // `world.pcie_result`.
    s.pcie_send_image = [](const uint8_t *image, size_t size) {
        world.pcie_images.emplace_back(image, image + size);
        return world.pcie_result;
    };
    // This is a pointer into the world rather than a copy, so later edits to `world.release` reach
    // the bcm code on the next command.
    s.release = &world.release;
    return s;
}

} // namespace

void BcmTest::SetUp()
{
    chip = test_chip{};
    // The world is reset before its release is filled in and before the doubles are installed, so
    // no test inherits the traits or answers of the previous one.
    world = fake_bcm_world{};
    world.release = strelkit_release;
    world.release.bcm_serial_flash_option = true;
    world.release.bcm_intel_hex_loader = true;
    world.release.bcm_newer_chips = true;
    platform_doubles_install(world);
    bcm_svc = test_services();
    // Clears the bcm code's own remembered state after the services are in place.
    bcm_reset_state();
    hci_device_reset(current_device);
}

void BcmTest::TearDown()
{
    // Closes the chip before the device is reset and the doubles are removed, so nothing is left
    // talking to a half-torn-down device.
    close_device();
    hci_device_reset(current_device);
    platform_doubles_remove();
    bcm_svc = bcm_services_default();
    bcm_reset_state();
}

void BcmTest::open_route(hci_binding route) { test_chip_install(chip, test_bcm_family, route); }

void BcmTest::close_device() { test_chip_remove(); }

// Turns off the three newer-release features together with the release number, which changes the
// help text and rejects -u.
void BcmTest::use_release_136()
{
    world.release.release = 136;
    world.release.bcm_serial_flash_option = false;
    world.release.bcm_intel_hex_loader = false;
    world.release.bcm_newer_chips = false;
}

std::string BcmTest::log() const { return read_file(root_.at("log")); }

void BcmTest::write_file(const std::string &path, const std::vector<uint8_t> &bytes) const
{
    ::write_file(path, std::string(bytes.begin(), bytes.end()));
}

BcmTest::outcome BcmTest::bcm(std::vector<std::string> words, bool with_reply)
{
    // Runs the bcm handler under the name "bcm" and captures both output streams.
    return run_handler(strelkit_command_bcm, "bcm", std::move(words), with_reply);
}
