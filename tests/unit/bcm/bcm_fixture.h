#pragma once
// The bcm tests' doubles: the test chip of the Broadcom family behind
// current_device on a route of the test's choice, doubles of every service
// the bcm code asks for, a device root and a log file per test.
#include "catalogue/release_traits.h"
#include "command_run.h"
#include "output_texts.h"
#include "platform_doubles.h"
#include "temp_device_root.h"
#include "test_chip.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The doubles of the services; reset for every test.
struct fake_bcm_world : platform_doubles {
    std::map<std::string, std::vector<uint8_t>> blobs; // calibration getter name -> set
    std::optional<std::vector<uint8_t>> ptb;
    std::vector<std::vector<uint8_t>> pcie_images;
    int pcie_result = 0;
    release_traits release{};
};

extern test_chip chip;
extern fake_bcm_world world;

// Each test starts with a fresh chip on the given route, fresh doubles, a
// log file of its own and a device root of its own.
class BcmTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void open_route(hci_binding route);
    void close_device();
    void use_release_136();
    std::string log() const;
    bool logged(const std::string &text) const { return has(log(), text); }
    std::string root() const { return root_.path(); }
    void write_file(const std::string &path, const std::vector<uint8_t> &bytes) const;

    using outcome = command_outcome;
    // Runs "bcm" with the words and captures both streams.
    outcome bcm(std::vector<std::string> words, bool with_reply = false);

private:
    temp_device_root root_;
};
