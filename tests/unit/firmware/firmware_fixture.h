#pragma once
// A device for the firmware code that exists only in the test: identity,
// properties and the command runner are doubles, the pause records instead
// of sleeping, and the device root and log file live in a fresh folder.
#include "firmware/catalogue.h"
#include "firmware/regulatory_store.h"
#include "platform/platform_services.h"
#include "temp_device_root.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct fake_device {
    const char *hash = nullptr;
    const char *chip = nullptr;
    const char *sku = nullptr;
    int transport = 3; // the UART's kind
    // Vendor codes answered in turn; the last one repeats.
    std::vector<int32_t> vendors{-1};
    size_t vendor_calls = 0;
    std::map<std::string, std::string> properties;
    std::vector<uint32_t> pauses;
    std::vector<std::string> lines; // command lines run
    std::function<int(const std::string &)> line_result = [](const std::string &) { return 0; };
};

extern fake_device *fake;

class firmware_test : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A file below the device root, folders made as needed.
    void write_file(const std::string &device_path, const std::string &contents);
    // Messages of the log records, in order ("level message").
    std::vector<std::string> log_records() const;
    bool logged(const std::string &record) const;
    // Descriptors the test process holds now.
    static size_t open_descriptors();

    fake_device device;
    std::filesystem::path root; // a fresh device root from each SetUp to its TearDown

private:
    std::optional<temp_device_root> device_root;
    platform_services saved_services{};
    fw_catalogue saved_catalogue{};
    regulatory_map *saved_regulatory = nullptr;
};
