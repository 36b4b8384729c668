// The management driver client against a driver of the wire form.
#include "transport/orvexbt_mgmt_client.h"
#include "os/user_client_wire.h"
#include "temp_device_root.h"
#include "test_driver_server.h"

#include <gtest/gtest.h>
#include <array>

namespace {

// Each test starts and ends with the client's process-wide state reset, so a latched missing
// service or an open connection from one test cannot carry into the next.
class MgmtClient : public testing::Test {
protected:
    void SetUp() override { orvexbt_mgmt_reset_for_tests(); }
    void TearDown() override { orvexbt_mgmt_reset_for_tests(); }

    // A driver that answers every method with `status`, and fills outputs.
    std::unique_ptr<test_driver_server> start(int32_t open_status = 0)
    {
        // The answer lambda reads the fixture's `status` when each call arrives, so a test can
        // change `status` after start() and later calls see it. The output is filled to the
        // caller's full capacity with 0xC5 so tests can check that the last byte came back.
        // `open_status` is what the server answers to an open.
        return std::make_unique<test_driver_server>(
            root, "OrvexBTMgmt", "OrvexBTMgmt",
            [this](const test_driver_call &call) {
                test_driver_answer answer;
                answer.status = status;
                answer.struct_out.assign(call.struct_out_capacity, 0xC5);
                return answer;
            },
            open_status);
    }
    int log_count(std::string_view text) { return root.log_count(text); }

    // Temporary device root that the server registers in and the client's log is written to;
    // `status` is what every method call answers.
    temp_device_root root;
    int32_t status = 0;
};

// With no driver, the first call fails with 5 and logs the connect failure once. The failure is
// latched, so a driver started afterwards is never contacted: the call still returns 5, available
// reports 0, and the driver counts no connection.
TEST_F(MgmtClient, MissingServiceLatches)
{
    EXPECT_EQ(orvexbt_power_on(), 5);
    EXPECT_EQ(log_count("error com.orvex.bluetooth orvexbt_mgmt orvexbt_power_on: orvexbt_mgmt_connect returned "
                        "0x00000005"),
              1);
    auto driver = start(); // appearing later changes nothing for this process
    EXPECT_EQ(orvexbt_power_on(), 5);
    EXPECT_EQ(orvexbt_mgmt_available(), 0);
    EXPECT_EQ(driver->connections(), 0);
}

// A refused open is not latched, unlike a missing service. Once the refusing driver is dropped and
// its registry entry removed, a new driver is found, available reports 1 and the call succeeds.
// The refusal is logged with the status in hex.
TEST_F(MgmtClient, OpenFailureIsRetried)
{
    auto refusing = start(UC_STATUS_NOT_PERMITTED);
    EXPECT_EQ(orvexbt_power_off(), 5);
    EXPECT_EQ(log_count("orvexbt_mgmt_connect: uc_open returned 0xE00002E2"), 1);
    refusing.reset();
    root.remove("run/strelkit/registry/OrvexBTMgmt");
    auto driver = start();
    EXPECT_EQ(orvexbt_mgmt_available(), 1);
    EXPECT_EQ(orvexbt_power_off(), 0);
    EXPECT_EQ(driver->connections(), 1); // one connection for the process
    EXPECT_EQ(log_count("default com.orvex.bluetooth orvexbt_mgmt orvexbt_mgmt_connect: Service OrvexBTMgmt "
                        "connected!"),
              1);
}

// Each entry point sends one call with its own selector, in call order, and no scalars. Only the
// low byte of the trace mode and level travels: 0x1FF sends 0xFF and logs 255, and 0x102 sends
// 0x02. Timeout -2 goes as FE FF FF FF, and 0x01020304 goes as 04 03 02 01. Crash data and crash
// info share selector 7 and differ only in output room, 1024 against 2048.
TEST_F(MgmtClient, MethodsAndTheirStructures)
{
    auto driver = start();
    std::array<uint8_t, 1024> crash_data{};
    std::array<uint8_t, 2048> crash_info{};
    const uint64_t mask[4] = {0x0123456789ABCDEFull, 1, 0, 0xFFFFFFFFFFFFFFFFull};
    const uint8_t debug[] = {9, 8, 7};

    EXPECT_EQ(orvexbt_power_on(), 0);
    EXPECT_EQ(orvexbt_power_off(), 0);
    EXPECT_EQ(orvexbt_set_trace_mode(0x1FF), 0);
    EXPECT_EQ(orvexbt_set_trace_level(0x102), 0);
    EXPECT_EQ(orvexbt_set_trace_mask(mask), 0);
    EXPECT_EQ(orvexbt_set_capture_timeout(-2), 0);
    EXPECT_EQ(orvexbt_trigger_capture(0x01020304), 0);
    EXPECT_EQ(orvexbt_read_crash_data(crash_data), 0);
    EXPECT_EQ(orvexbt_read_crash_info(crash_info), 0);
    EXPECT_EQ(orvexbt_power_sleep(), 0);
    EXPECT_EQ(orvexbt_exit_power_sleep(), 0);
    EXPECT_EQ(orvexbt_general_debug(42, debug), 0);

    struct expected {
        uint32_t selector;
        std::vector<uint8_t> in;
        uint32_t out_room;
    };
    // The 32 bytes of the four mask words in memory order are the expected input for selector 4.
    std::vector<uint8_t> mask_bytes(reinterpret_cast<const uint8_t *>(mask),
                                    reinterpret_cast<const uint8_t *>(mask) + 32);
    const expected table[] = {
        {0, {}, 0},           {1, {}, 0},    {2, {0xFF}, 0},     {3, {0x02}, 0},
        {4, mask_bytes, 0},   {5, {0xFE, 0xFF, 0xFF, 0xFF}, 0}, {6, {4, 3, 2, 1}, 0},
        {7, {}, 1024},        {7, {}, 2048}, {8, {}, 0},         {9, {}, 0},
        {42, {9, 8, 7}, 0},
    };
    auto calls = driver->calls();
    ASSERT_EQ(calls.size(), std::size(table));
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].selector, table[i].selector) << i;
        EXPECT_EQ(calls[i].struct_in, table[i].in) << i;
        EXPECT_EQ(calls[i].struct_out_capacity, table[i].out_room) << i;
        EXPECT_TRUE(calls[i].scalars_in.empty()) << i;
    }
    // The fill byte in the last slot shows that the whole output room is copied back into the
    // caller's array.
    EXPECT_EQ(crash_data[1023], 0xC5);
    EXPECT_EQ(crash_info[2047], 0xC5);

    // Each success line appears exactly once. The mask is logged as 64 hex digits, with each word
    // printed most significant digit first, in array order.
    for (const char *line : {
             "orvexbt_power_on: Calling method kOrvexBTMgmtPowerOn!",
             "orvexbt_power_on: BT device powered on/reset!",
             "orvexbt_power_off: BT device powered off!",
             "orvexbt_set_trace_mode: set to 255!",
             "orvexbt_set_trace_level: set to 2!",
             "orvexbt_set_trace_mask: set to <0123456789ABCDEF00000000000000010000000000000000FFFFFFFFFFFFFFFF>!",
             "orvexbt_set_capture_timeout: set to -2!",
             "orvexbt_read_crash_data: completed!",
             "orvexbt_read_crash_info: completed!",
             "orvexbt_power_sleep: BT device powered Sleep!",
             "orvexbt_exit_power_sleep: BT device exited power Sleep!",
             "orvexbt_general_debug: completed!",
         })
        EXPECT_EQ(log_count(std::string("default com.orvex.bluetooth orvexbt_mgmt ") + line), 1) << line;
    // trigger_capture writes nothing to the log when it succeeds.
    EXPECT_EQ(log_count("orvexbt_trigger_capture"), 0); // no success record
}

// A nonzero driver status is returned unchanged and logged as an error that names the selector,
// and the success line is skipped. trigger_capture logs nothing even when it fails, while
// set_trace_level logs its failure with selector 3.
TEST_F(MgmtClient, DriverStatusIsReturnedAndLogged)
{
    auto driver = start();
    status = UC_STATUS_DEVICE_ERROR;
    EXPECT_EQ(orvexbt_power_off(), UC_STATUS_DEVICE_ERROR);
    EXPECT_EQ(log_count("error com.orvex.bluetooth orvexbt_mgmt orvexbt_power_off: uc_call_struct(1) returned "
                        "0xE00002E9"),
              1);
    EXPECT_EQ(log_count("powered off!"), 0);

    status = UC_STATUS_UNSUPPORTED;
    EXPECT_EQ(orvexbt_trigger_capture(1), UC_STATUS_UNSUPPORTED);
    EXPECT_EQ(log_count("orvexbt_trigger_capture"), 0);
    EXPECT_EQ(orvexbt_set_trace_level(1), UC_STATUS_UNSUPPORTED);
    EXPECT_EQ(log_count("error com.orvex.bluetooth orvexbt_mgmt orvexbt_set_trace_level: uc_call_struct(3)"), 1);
}

} // namespace
