#pragma once
// The zax tests' doubles: the test chip of the maker's family behind
// current_device, doubles of every service the zax code asks for, a device
// root and a log file per test.
#include "command_run.h"
#include "output_texts.h"
#include "platform_doubles.h"
#include "temp_device_root.h"
#include "test_chip.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

// The shared doubles (set up for the maker's chip on a UART), and the
// maker's own services.
struct zax_world : platform_doubles {
    std::map<int, std::vector<uint8_t>> calibration; // 0: the VS1 blob, 6 and 7 by type
    std::vector<std::vector<std::string>> hci_calls; // words of direct hci calls
    std::vector<int> scripts;
    int script_result = 0;
    bool random_fails = false;
};

extern zax_world doubles;

class ZaxTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    using outcome = command_outcome;
    // Runs "zax" with the words, both streams captured.
    outcome zax(const std::vector<std::string> &words);

    std::string log() const;
    bool logged(const std::string &text) const { return has(log(), text); }
    std::string root() const { return root_.path(); }
    // A file below the device root (the path as the device sees it).
    std::string put_file(const std::string &device_path, const std::vector<uint8_t> &bytes) const;
    std::string put_text(const std::string &device_path, const std::string &text) const;
    std::string read_file(const std::string &device_path) const;
    // The chip on another binding; a UART on the line the test gives.
    void reinstall(hci_binding binding, int line);

    test_chip chip;

private:
    temp_device_root root_;
};
