#pragma once
// The client of the management driver service "OrvexBTMgmt": one connection
// per process, opened on first use, one operation per driver method.
// Results: 0, 5 when the service is missing or cannot be opened, else the
// driver's own non-zero status.
#include <cstdint>
#include <span>

int32_t orvexbt_mgmt_connect();
int orvexbt_mgmt_available(); // 1 when orvexbt_mgmt_connect gives 0, else 0

int32_t orvexbt_power_on();
int32_t orvexbt_power_off();
int32_t orvexbt_power_sleep();
int32_t orvexbt_exit_power_sleep();
int32_t orvexbt_set_trace_mode(int mode);   // sends the low byte
int32_t orvexbt_set_trace_level(int level); // sends the low byte
int32_t orvexbt_set_trace_mask(std::span<const uint64_t, 4> mask);
int32_t orvexbt_set_capture_timeout(int32_t timeout);
int32_t orvexbt_trigger_capture(int32_t value);
int32_t orvexbt_read_crash_data(std::span<uint8_t, 1024> area);
// Not in every release: where absent it returns 0xE00002C7 and calls nothing.
int32_t orvexbt_read_crash_info(std::span<uint8_t, 2048> area);
int32_t orvexbt_general_debug(uint32_t method, std::span<const uint8_t> data);

// Tests only: back to the state of a fresh process (no connection, no latch).
void orvexbt_mgmt_reset_for_tests();
