// What the release-136 build does differently here: the transport kind comes
// from the device tree alone, the maker's devices and the SKU are its own,
// and the management client has no crash info.
#include "catalogue/release_traits.h"
#include "os/user_client_wire.h"
#include "platform/device_tree.h"
#include "platform/product_identity.h"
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

// The maker's own devices are those of lists 1 and 2 only, and the SKU is
// two characters.
TEST(Release136, IdentityKnowsListsOneAndTwoAndATwoCharacterSku)
{
    const struct {
        const char *device_types;
        int32_t manufacturer;
    } cases[] = {
        {"orvex-d20\n", vendor_code("orvx")},
        {"orvex-d23\n", vendor_code("orvx")},
        {"orvex-d30\n", -1},
        {"orvex-d31\norvex-d22\n", vendor_code("orvx")},
    };
    for (const auto &c : cases) {
        product_identity_forget();
        temp_device_root root;
        root.property("device-types", bytes_of(c.device_types), "text");
        EXPECT_EQ(get_manufacturer(), c.manufacturer) << c.device_types;
    }
    temp_device_root root;
    root.property("WSKU", bytes_of("ABCDEFGHJ5Kxyzuv"));
    ASSERT_NE(get_sku(), nullptr);
    EXPECT_STREQ(get_sku(), "J5");
    EXPECT_EQ(root.log_count("SKU is: J5"), 2);
    product_identity_forget();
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
