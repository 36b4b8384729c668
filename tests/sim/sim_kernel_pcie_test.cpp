// The tool's kernel HCI and PCIe clients in-process against the simulated
// drivers and endpoint: the cases a command line cannot reach without
// waiting for ever (writes the chip never sees), and the late service.
#include "sim_host.h"
#include "transport/hci_deadline.h"
#include "transport/hci_device.h"
#include "transport/hci_exchange.h"
#include "transport/orvexbt_hci_client.h"
#include "transport/orvexbt_io.h"
#include "transport/pcie_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

class SimClients : public testing::Test {
protected:
    void TearDown() override
    {
        orvexbt_hci_reset_for_tests();
        pcie_reset_for_tests();
        hci_device_reset(current_device);
        unsetenv("STRELKIT_ROOT");
        unsetenv("STRELKIT_LOG_FILE");
    }

    void start(const std::string &profile, std::vector<std::string> faults = {})
    {
        sim = start_sim(profile, std::move(faults));
        ASSERT_TRUE(sim);
        setenv("STRELKIT_ROOT", sim->root().c_str(), 1);
        log_path = sim->root() + "/client.log";
        setenv("STRELKIT_LOG_FILE", log_path.c_str(), 1);
        orvexbt_hci_reset_for_tests();
        orvexbt_io_set_counters_for_tests({0, 0});
        pcie_reset_for_tests();
        hci_device_reset(current_device);
    }
    std::string log() const
    {
        std::ifstream in(log_path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool logged(const std::string &text) const { return log().find(text) != std::string::npos; }

    std::unique_ptr<sim_device> sim;
    std::string log_path;
};

TEST_F(SimClients, KernelHciWaitsUntilTheServiceIsRegistered)
{
    start("orvexbt-zax", {"late:OrvexBTHci=600000"});
    std::thread publisher([this] {
        // Registered only once the client waits for it.
        for (int i = 0; i < 2000 && !logged("waiting for first match"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sim->with_state([](sim_device_state &s) {
            for (auto &service : s.services)
                if (service->service().name == "OrvexBTHci") {
                    std::string error;
                    service->publish(error);
                }
        });
    });
    EXPECT_EQ(orvexbt_io_open(), 0);
    publisher.join();
    EXPECT_TRUE(logged("orvexbt_hci_connect: Couldn't find OrvexBTHci service, waiting for first match"));
    EXPECT_TRUE(logged("DeviceFoundCB: releasing waiting thread"));
    const uint8_t reset[] = {0x03, 0x0C, 0x00};
    ASSERT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), 0);
    uint8_t event[258];
    uint64_t length = 0;
    ASSERT_EQ(current_device.ops.read_event(0, event, sizeof(event), &length), 0);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(event[0], 0x0E);
    ASSERT_TRUE(orvexbt_hci_pipes_info().has_value());
    EXPECT_EQ(orvexbt_hci_transport_reset(), 0);
}

TEST_F(SimClients, KernelHciWriteStatuses)
{
    start("orvexbt-zax", {"pipe:write=0xE00002DB*1", "pipe:write=0xE00002CA*1", "pipe:write=0xE00002E9*1",
                          "method:OrvexBTHci:2=0xE00002D7*1"});
    ASSERT_EQ(orvexbt_io_open(), 0);
    const uint8_t reset[] = {0x03, 0x0C, 0x00};
    // The method's own fault comes first; then no space on a discardable
    // pipe is no failure, and the rest are.
    EXPECT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), -1);
    EXPECT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), 0);
    EXPECT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), -1);
    EXPECT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), -1);
    EXPECT_TRUE(logged("write to discardable pipe 0 failed with no space, written 0 out of 1 packets"));
    EXPECT_TRUE(logged("write to non-discardable pipe 0 failed with no space, written 0 out of 1 packets"));
    EXPECT_TRUE(logged("write to pipe 0 failed with (0xE00002E9, UC_STATUS_DEVICE_ERROR)"));
    EXPECT_TRUE(logged("method kOrvexBTHciWrite returned 0xE00002D7 (UC_STATUS_OFFLINE)"));
    // Then the pipe works again, and the numbers the faults used up are gone.
    EXPECT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), 0);
    uint8_t event[258];
    uint64_t length = 0;
    EXPECT_EQ(current_device.ops.read_event(0, event, sizeof(event), &length), 0);
    EXPECT_FALSE(wait_for_transcript(*sim, "command record", std::chrono::milliseconds(0)));
    EXPECT_EQ(orvexbt_io_counters_for_tests().transmit, 5);
}

TEST_F(SimClients, KernelHciSizeLimits)
{
    start("orvexbt-zax");
    ASSERT_EQ(orvexbt_io_open(), 0);
    std::vector<uint8_t> packet(1031, 0x5A);
    packet[0] = 0x02; // ACL data: the chip drops it, the driver takes it
    EXPECT_EQ(current_device.ops.write_packet(0, packet.data(), 1031), 1);
    EXPECT_EQ(current_device.ops.write_packet(0, packet.data(), 1030), 0);
    std::vector<uint8_t> command(260, 0x00);
    command[0] = 0x00; // opcode 0xFC00, 255 parameters and one more byte
    command[1] = 0xFC;
    command[2] = 0xFF;
    EXPECT_EQ(current_device.ops.send_command(0, command.data(), 260), 1);
    EXPECT_EQ(current_device.ops.send_command(0, command.data(), 259), 0);
    EXPECT_EQ(orvexbt_io_counters_for_tests().transmit, 2);
    // The driver saw a 1030-byte packet and a 260-byte command record.
    EXPECT_TRUE(wait_for_transcript(*sim, "H>C 02 5a 5a"));
    EXPECT_TRUE(wait_for_transcript(*sim, "H>C 01 00 fc ff"));
    EXPECT_EQ(sim->with_state([](sim_device_state &s) { return s.hci->next_command_sequence(); }), 2);
}

TEST_F(SimClients, PcieModuleResetEndsTheTransport)
{
    start("pcie-bcm", {"pcie:running=1"});
    ASSERT_EQ(pcie_open_device(), 0);
    pcie_fw_loaded = 1;
    EXPECT_EQ(pcie_powercycle(), 0);
    EXPECT_EQ(pcie_fw_loaded, 0);
    EXPECT_TRUE(wait_for_transcript(*sim, "power cycle: firmware stopped, transports ended"));
    EXPECT_TRUE(wait_for_transcript(*sim, "POWER off (OrvexBluetoothModule power cycle)"));
    // The transport is gone: reads fail at once instead of waiting.
    uint8_t event[258];
    uint64_t length = 9;
    EXPECT_EQ(current_device.ops.read_event(0, event, sizeof(event), &length), -1);
    EXPECT_EQ(length, 0u);
    // The next open starts with the boot transport, which the reset brought back.
    current_device.ops.close(0);
    ASSERT_EQ(pcie_open_device(), 0);
    EXPECT_TRUE(logged("PCIe successfully created BTI transport"));
}

} // namespace
