// The tool's PCIe client in-process against the simulated drivers and
// endpoint: the cases a command line cannot reach without waiting for ever
// (writes the chip never sees). The kernel HCI client's are in
// sim_orvexbt_hci_test.cpp.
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

TEST_F(SimClients, PcieWritesTheChipNeverSees)
{
    start("pcie-bcm", {"pcie:running=1", "pcie:write=3*1"});
    ASSERT_EQ(pcie_open_device(), 0);
    const uint8_t reset[] = {0x03, 0x0C, 0x00};
    EXPECT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), -1);
    EXPECT_TRUE(logged("PCIe write failed: ret 0, written 0, expected 3"));
    EXPECT_EQ(current_device.is_open, 1); // the transport stays
    EXPECT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), 0);
    uint8_t event[258];
    uint64_t length = 0;
    ASSERT_EQ(current_device.ops.read_event(0, event, sizeof(event), &length), 0);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(sim->with_state([](sim_device_state &s) {
        return static_cast<int>(std::count_if(s.transcript.lines().begin(), s.transcript.lines().end(),
                                              [](const std::string &l) { return l.find("H>C") != std::string::npos; }));
    }),
              1);
}

// A write whose reply is lost or late ends at the tool's own deadline, as
// one that may have reached the chip; the next write is matched by its own
// reply, and the answers are read in turn.
TEST_F(SimClients, PcieWriteWithoutItsReplyEndsAtTheDeadlineAndSpoilsNoOther)
{
    for (const char *form : {"pcie:lost=1*1", "pcie:late=300*1"}) {
        start("pcie-bcm", {"pcie:running=1", form});
        ASSERT_EQ(pcie_open_device(), 0) << form;
        const uint8_t reset[] = {0x03, 0x0C, 0x00};
        const uint8_t version[] = {0x01, 0x10, 0x00};
        hci_transfer_begin_for_tests(hci_deadline_after_ms(50));
        EXPECT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), -1) << form;
        EXPECT_TRUE(hci_transfer_end_for_tests().may_have_reached) << form;
        EXPECT_TRUE(logged("PCIe write of 3 bytes: no reply by the deadline")) << form;
        hci_transfer_begin_for_tests(hci_deadline_after_ms(5000));
        EXPECT_EQ(current_device.ops.send_command(0, version, sizeof(version)), 0) << form;
        for (const uint16_t opcode : {0x0C03, 0x1001}) {
            uint8_t event[258] = {};
            uint64_t length = 0;
            ASSERT_EQ(current_device.ops.read_event(0, event, sizeof(event), &length), 0) << form;
            EXPECT_EQ(event[3] | event[4] << 8, opcode) << form;
        }
        (void)hci_transfer_end_for_tests();
        EXPECT_FALSE(logged("PCIe HCI transport got status 2")) << form; // the link stayed up
        current_device.ops.close(0);
        sim.reset();
    }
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
