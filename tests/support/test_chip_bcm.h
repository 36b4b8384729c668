#pragma once
// What a Broadcom chip does besides answering, for its rows (test_chip_bcm.cpp).
#include <cstdint>
#include <vector>

struct test_bcm_state {
    std::vector<uint8_t> announcement;         // written to a UART line after download mode
    bool line_ends_after_announcement = false; // then the chip writes nothing more
};
