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

// The shared services, each answered from the fake world.
platform_services test_platform()
{
    platform_services s = platform_services_default();
    s.chip_name = [] { return world.chip ? world.chip->c_str() : nullptr; };
    s.product_hash = [] { return world.hash ? world.hash->c_str() : nullptr; };
    s.manufacturer = [] { return world.manufacturer; };
    s.device_name = [](char *area, size_t size) {
        std::snprintf(area, size, "%s", world.host_name.c_str());
        return 0;
    };
    s.transport_speed = [] { return world.speed; };
    s.local_mac_address = [](uint8_t address[6]) {
        if (!world.mac)
            return 6;
        std::memcpy(address, world.mac->data(), 6);
        return 0;
    };
    s.property = [](std::string_view key) -> std::optional<os_property> {
        auto p = world.properties.find(std::string(key));
        if (p == world.properties.end())
            return std::nullopt;
        os_property answer;
        answer.type = OS_PROPERTY_TEXT;
        answer.bytes.assign(p->second.begin(), p->second.end());
        return answer;
    };
    s.device_is_one_of = [](std::span<const std::string_view>) { return world.listed_device; };
    s.catalogue_read = [](uint32_t length, uint8_t *destination) {
        return test_image_read(world.image, world.cursor, length, destination);
    };
    s.catalogue_rewind = []() -> int32_t {
        if (!world.image)
            return -1;
        world.cursor = 0;
        return 0;
    };
    s.catalogue_size = []() -> int32_t { return world.image ? static_cast<int32_t>(world.image->size()) : -1; };
    s.catalogue_default_file = [] { return world.default_file ? world.default_file->c_str() : nullptr; };
    s.current_file_set = [](const char *text) { world.current_file = text; };
    s.current_file_get = [] { return world.current_file.c_str(); };
    s.regulatory_get = [](const char *, uint8_t *destination, size_t capacity) -> int32_t {
        if (!world.regulatory_blob || world.regulatory_blob->size() > capacity)
            return 22;
        std::memcpy(destination, world.regulatory_blob->data(), world.regulatory_blob->size());
        return 0;
    };
    s.pause_ms = [](uint32_t) {};
    return s;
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
    s.regulatory_load_ptb = [](int32_t expected, uint8_t *destination) -> int32_t {
        if (!world.ptb || static_cast<int32_t>(world.ptb->size()) != expected)
            return 22;
        std::memcpy(destination, world.ptb->data(), world.ptb->size());
        return 0;
    };
    s.pcie_send_image = [](const uint8_t *image, size_t size) {
        world.pcie_images.emplace_back(image, image + size);
        return world.pcie_result;
    };
    s.release = &world.release;
    return s;
}

} // namespace

void BcmTest::SetUp()
{
    chip = test_chip{};
    world = fake_bcm_world{};
    world.release = strelkit_release;
    world.release.bcm_serial_flash_option = true;
    world.release.bcm_intel_hex_loader = true;
    world.release.bcm_newer_chips = true;
    platform_svc = test_platform();
    bcm_svc = test_services();
    bcm_reset_state();
    hci_device_reset(current_device);
}

void BcmTest::TearDown()
{
    close_device();
    hci_device_reset(current_device);
    platform_svc = platform_services_default();
    bcm_svc = bcm_services_default();
    bcm_reset_state();
}

void BcmTest::open_route(hci_binding route) { test_chip_install(chip, test_bcm_family, route); }

void BcmTest::close_device() { test_chip_remove(); }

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
    return run_handler(strelkit_command_bcm, "bcm", std::move(words), with_reply);
}
