// What the release-136 build does differently here: the transport kind comes
// from the device tree alone, and the management client has no crash info.
#include "catalogue/release_traits.h"
#include "os/user_client_wire.h"
#include "platform/device_tree.h"
#include "temp_device_root.h"
#include "test_driver_server.h"
#include "transport/orvexbt_mgmt_client.h"

#include <gtest/gtest.h>
#include <array>

namespace {

TEST(Release136, TransportKindIgnoresTheOverrideServices)
{
    ASSERT_EQ(strelkit_release.release, 136);
    temp_device_root root;
    root.service("OrvexBluetoothModule", "OrvexBluetoothModule");
    root.service("BLTH", "Probe");
    EXPECT_EQ(transport_kind_compute(), TRANSPORT_NONE);
    root.node_property("velspar-bt", "transport-encoding", le32(6));
    EXPECT_EQ(transport_kind_compute(), TRANSPORT_ORVEXBT);
    root.node_property("velspar-bt", "transport-encoding", le32(8));
    root.node_property("bluetooth", "transport-encoding", le32(0x00010003));
    EXPECT_EQ(transport_kind_compute(), TRANSPORT_UART);
}

TEST(Release136, NoCrashInfo)
{
    temp_device_root root;
    orvexbt_mgmt_reset_for_tests();
    test_driver_server driver(root, "OrvexBTMgmt", "OrvexBTMgmt", nullptr);
    std::array<uint8_t, 2048> info{};
    EXPECT_EQ(orvexbt_read_crash_info(info), UC_STATUS_UNSUPPORTED);
    std::array<uint8_t, 1024> data{};
    EXPECT_EQ(orvexbt_read_crash_data(data), 0);
    ASSERT_EQ(driver.calls().size(), 1u);
    EXPECT_EQ(driver.calls()[0].struct_out_capacity, 1024u);
    orvexbt_mgmt_reset_for_tests();
}

} // namespace
