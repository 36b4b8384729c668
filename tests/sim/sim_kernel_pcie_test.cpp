// The tool's PCIe client in-process against the simulated module driver:
// what a power cycle does to the open transport. The clients' other cases
// are in sim_pcie_client_test.cpp and sim_orvexbt_hci_test.cpp.
#include "sim_host.h"
#include "transport/hci_device.h"
#include "transport/pcie_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

class SimClients : public testing::Test {
protected:
    void TearDown() override
    {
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
