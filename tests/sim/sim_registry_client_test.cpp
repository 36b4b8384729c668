// The tool's own registry client against the simulated device's entries.
#include "os/driver_registry.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

namespace {

// Each test starts the simulated device with a named profile through start. An ASSERT_TRUE inside
// a void helper only returns from the helper, so a failed start does not by itself end the calling
// test.
class RegistryClient : public testing::Test {
protected:
    void start(const std::string &profile) { ASSERT_TRUE(sim.start(profile)); }
    sim_fixture sim;
};

TEST_F(RegistryClient, FindsTheManagementDriverByNameAndByClassAndCallsIt)
{
    start("orvexbt-zax");
    ASSERT_TRUE(registry_find_by_class("OrvexBTMgmt").has_value());
    const auto service = registry_find_by_name("OrvexBTMgmt");
    ASSERT_TRUE(service.has_value());
    uc_connection connection;
    ASSERT_EQ(uc_open(*service, 0, connection), UC_STATUS_SUCCESS);
    EXPECT_EQ(uc_call_plain(connection, 1), UC_STATUS_SUCCESS);
    EXPECT_FALSE(sim.with_state([](sim_device_state &s) { return s.chip.powered(); }));
    // length starts at zero, and selector 7 is expected to fill the whole 1024-byte buffer and
    // report exactly that size back.
    uint8_t crash[1024];
    size_t length = 0;
    EXPECT_EQ(uc_call_struct(connection, 7, {}, crash, &length), UC_STATUS_SUCCESS);
    EXPECT_EQ(length, sizeof crash);
}

TEST_F(RegistryClient, ReadsTheDeviceTreeAndTheWifiDriverOfEveryProfile)
{
    struct row {
        const char *profile;
        uint8_t encoding;
        const char *revision_text;
    };
    // Each row gives the first byte expected in the bluetooth node's transport-encoding property,
    // and a text expected somewhere in the Wi-Fi driver's ModuleInfo.
    for (const row r : {row{"uart-bcm", 3, "s=C0"}, row{"orvexbt-zax", 6, "s=C2"}, row{"pcie-bcm", 7, "s=C2"}}) {
        start(r.profile);
        const auto node = registry_find_by_name("bluetooth");
        ASSERT_TRUE(node.has_value()) << r.profile;
        const auto encoding = registry_search_property(*node, "transport-encoding");
        ASSERT_TRUE(encoding.has_value());
        ASSERT_EQ(encoding->bytes.size(), 4u);
        EXPECT_EQ(encoding->bytes[0], r.encoding) << r.profile;
        const auto wlan = registry_find_by_class("OrvexBCMWLANCore");
        ASSERT_TRUE(wlan.has_value());
        const auto info = registry_search_property(*wlan, "ModuleInfo");
        ASSERT_TRUE(info.has_value());
        EXPECT_NE(info->text().find(r.revision_text), std::string::npos) << info->text();
        // The OrvexBluetoothModule service should be present only on the pcie-bcm profile and
        // absent on the other two.
        EXPECT_EQ(registry_service_present("OrvexBluetoothModule"), std::string(r.profile) == "pcie-bcm");
        // The device is stopped at the end of each row, so the next row's start runs on a stopped
        // fixture.
        sim.stop();
    }
}

} // namespace
