// Chip labels from the controller's version report, and the module-vendor
// table, against a chip played in-process.
#include "platform/product_identity.h"
#include "temp_device_root.h"
#include "test_chip.h"
#include "transport/hci_device.h"

#include <cstring>
#include <gtest/gtest.h>
#include <optional>

namespace {

// One parameter: the manufacturer and subversion in the version reply, an optional local name, and
// the label get_chip_name must return.
struct chip_case {
    uint16_t manufacturer;
    uint16_t subversion;
    std::optional<std::string> local_name; // answered when the label needs it
    const char *label;
};

// Lets gtest print a case as manufacturer in decimal and subversion in hex, followed by the label.
std::ostream &operator<<(std::ostream &os, const chip_case &c)
{
    return os << c.manufacturer << "/" << std::hex << c.subversion << " " << c.label;
}

// A chip that answers the version and the local name (when it has one).
void play(test_chip &chip, uint16_t manufacturer, uint16_t subversion, std::optional<std::string> name)
{
    // Across the cases only the manufacturer and subversion vary; the other version fields stay
    // fixed.
    chip.version = test_chip_version{9, 0x1000, 9, manufacturer, subversion};
    // nullopt means the chip never answers the local-name command.
    chip.local_name = name;
}

// The remembered identity is forgotten before and after each case. Without that, the first label
// found would be returned for every later case.
class ChipName : public testing::TestWithParam<chip_case> {
protected:
    void SetUp() override
    {
        product_identity_forget();
        test_chip_install(chip, test_standard_family);
    }
    void TearDown() override
    {
        test_chip_remove();
        product_identity_forget();
    }
    test_chip chip;
};

// The first call asks for the version, and also for the local name when the case has one. A second
// call sends no further command and returns the same label, because the label is remembered.
TEST_P(ChipName, FollowsManufacturerAndSubversionAndIsRemembered)
{
    const chip_case &c = GetParam();
    play(chip, c.manufacturer, c.subversion, c.local_name);
    const char *label = get_chip_name();
    ASSERT_NE(label, nullptr);
    EXPECT_STREQ(label, c.label);
    const size_t asked = chip.commands().size();
    // A case carries a local name exactly when its label depends on it; in the tables these are
    // manufacturer 15 with subversion 0x2115 or 0x4109.
    EXPECT_EQ(asked, c.local_name.has_value() ? 2u : 1u);
    EXPECT_STREQ(get_chip_name(), c.label);
    EXPECT_EQ(chip.commands().size(), asked);
}

// For manufacturer 10, only subversion 0x12E9 gives BC6; any other subversion, 0 included, gives
// CSR.
INSTANTIATE_TEST_SUITE_P(
    Csr, ChipName,
    testing::Values(chip_case{10, 0x12E9, std::nullopt, "BC6"}, chip_case{10, 0x12E8, std::nullopt, "CSR"},
                    chip_case{10, 0, std::nullopt, "CSR"}));

// Any manufacturer other than 10 and 15 gives ALL whatever the subversion, even 0x12E9, which
// gives BC6 under manufacturer 10.
INSTANTIATE_TEST_SUITE_P(
    OtherMakers, ChipName,
    testing::Values(chip_case{0, 0x4109, std::nullopt, "ALL"}, chip_case{2, 0, std::nullopt, "ALL"},
                    chip_case{14, 0x12E9, std::nullopt, "ALL"}, chip_case{0xFFFF, 0, std::nullopt, "ALL"}));

// For manufacturer 15 the subversion picks the label, except at 0x2115 and 0x4109, where the name
// decides. "BCM4364 UART" gives BCM4364A0, but "BCM4365" gives BCM. Both "BCM43430B0 x" and "x
// BCM43435B1" give BCM43430B0, while "BCM43436" gives BCM. Unknown subversions such as 0x8108 and
// 0 give BCM.
INSTANTIATE_TEST_SUITE_P(
    Broadcom, ChipName,
    testing::Values(
        chip_case{15, 0x2115, "BCM4364 UART", "BCM4364A0"}, chip_case{15, 0x2115, "BCM4365", "BCM"},
        chip_case{15, 0x2118, std::nullopt, "BCM20710"}, chip_case{15, 0x2202, std::nullopt, "BCM4330A1"},
        chip_case{15, 0x4103, std::nullopt, "BCM4330B1"}, chip_case{15, 0x4109, "BCM43430B0 x", "BCM43430B0"},
        chip_case{15, 0x4109, "x BCM43435B1", "BCM43430B0"}, chip_case{15, 0x4109, "BCM43436", "BCM"},
        chip_case{15, 0x410E, std::nullopt, "BCM4355B0"}, chip_case{15, 0x4113, std::nullopt, "BCM4330B0"},
        chip_case{15, 0x4207, std::nullopt, "BCM4355B2"}, chip_case{15, 0x420A, std::nullopt, "BCM43430B1"},
        chip_case{15, 0x420E, std::nullopt, "BCM4357B1"}, chip_case{15, 0x4217, std::nullopt, "BCM4329B1"},
        chip_case{15, 0x430A, std::nullopt, "BCM4355B3"}, chip_case{15, 0x6103, std::nullopt, "BCM4355C0"},
        chip_case{15, 0x610C, std::nullopt, "BCM4350C2"}, chip_case{15, 0x610D, std::nullopt, "BCM4329C0"},
        chip_case{15, 0x6206, std::nullopt, "BCM43452A2"}, chip_case{15, 0x6214, std::nullopt, "BCM4355C1"},
        chip_case{15, 0x6607, std::nullopt, "BCM4350C5"}, chip_case{15, 0x8107, std::nullopt, "BCM4325"},
        chip_case{15, 0x8108, std::nullopt, "BCM"}, chip_case{15, 0, std::nullopt, "BCM"}));

// With no device open, the call returns null and prints a hint to stderr. The null is not
// remembered, because a later call with a chip installed finds the label.
TEST(ChipNameClosed, IsNullWhileNothingIsOpenAndAskedAgainLater)
{
    product_identity_forget();
    hci_device_reset(current_device);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_chip_name(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Device not open yet, use 'device' to open it.\n");
    test_chip chip;
    test_chip_install(chip, test_standard_family);
    play(chip, 15, 0x6607, std::nullopt);
    EXPECT_STREQ(get_chip_name(), "BCM4350C5");
    test_chip_remove();
    product_identity_forget();
}

// When the chip never answers the name, the call returns null and remembers nothing, so a later
// call reads the name again and succeeds.
TEST(ChipNameFailure, AFailedNameReadRemembersNothing)
{
    product_identity_forget();
    test_chip chip;
    test_chip_install(chip, test_standard_family);
    play(chip, 15, 0x4109, std::nullopt); // the chip never answers the name
    EXPECT_EQ(get_chip_name(), nullptr);
    play(chip, 15, 0x4109, "BCM43430B0");
    EXPECT_STREQ(get_chip_name(), "BCM43430B0");
    test_chip_remove();
    product_identity_forget();
}

struct vendor_case {
    const char *text;
    int32_t code;
};

// Prints the text quoted, so that the empty-string case is visible in a failure.
std::ostream &operator<<(std::ostream &os, const vendor_case &c) { return os << testing::PrintToString(c.text); }

class ModuleVendor : public testing::TestWithParam<vendor_case> {};

// Only an exact, whole-text match is recognised; a difference in case or a trailing space counts
// as unknown.
TEST_P(ModuleVendor, MapsTheWholeTextExactly)
{
    EXPECT_EQ(module_vendor_from_text(GetParam().text), GetParam().code);
}

// Each vendor has a full name and a "V=" short form that map to the same code. Empty text gives
// -1, while unrecognised text gives 0: lowercase "murata", "Murata " with a trailing space, the
// unknown letter "V=x", and "V=" alone.
INSTANTIATE_TEST_SUITE_P(
    Table, ModuleVendor,
    testing::Values(vendor_case{"Murata", 0x6D757261}, vendor_case{"V=m", 0x6D757261},
                    vendor_case{"USI", 0x20757369}, vendor_case{"V=u", 0x20757369},
                    vendor_case{"Mitsumi", 0x6D697473}, vendor_case{"V=i", 0x6D697473},
                    vendor_case{"Semco", 0x736D636F}, vendor_case{"V=s", 0x736D636F},
                    vendor_case{"TDK", 0x2074646B}, vendor_case{"V=t", 0x2074646B},
                    vendor_case{"Taiyo", 0x20207479}, vendor_case{"V=y", 0x20207479},
                    vendor_case{"STATS", 0x73746174}, vendor_case{"V=g", 0x73746174}, vendor_case{"", -1},
                    vendor_case{"murata", 0}, vendor_case{"Murata ", 0}, vendor_case{"V=x", 0},
                    vendor_case{"V=", 0}));

// Facts from the device-property service.
class Identity : public testing::Test {
protected:
    void SetUp() override { product_identity_forget(); }
    void TearDown() override { product_identity_forget(); }
    // Stores the text as the WifiVendor property, typed as text.
    void vendor(const std::string &text) { root.property("WifiVendor", bytes_of(text), "text"); }
    // Stores newline-separated device types as the device-types property.
    void device_types(const std::string &lines) { root.property("device-types", bytes_of(lines), "text"); }
    temp_device_root root;
};

// The hash must be exactly 20 bytes: 19 give null, and 20 give 40 lowercase hex digits. The result
// is remembered, so removing the property afterwards still returns the same string. "Platform is
// (null)" is logged once.
TEST_F(Identity, ProductHashIsTwentyBytesInLowercaseHex)
{
    std::vector<uint8_t> hash(19, 0xAB);
    root.property("ProductHash", hash);
    EXPECT_EQ(get_product_hash(), nullptr);
    hash.push_back(0x0C);
    root.property("ProductHash", hash);
    std::string expected;
    for (int i = 0; i < 19; ++i)
        expected += "ab";
    expected += "0c";
    ASSERT_NE(get_product_hash(), nullptr);
    EXPECT_EQ(std::string(get_product_hash()), expected);
    root.remove("run/strelkit/properties/ProductHash");
    EXPECT_EQ(std::string(get_product_hash()), expected);
    EXPECT_EQ(root.log_count("Platform is (null)"), 1);
}

// Once a vendor is recognised its code is remembered, so a later change of the property is not
// seen.
TEST_F(Identity, ARecognisedVendorIsRemembered)
{
    vendor("V=u");
    EXPECT_EQ(get_manufacturer(), vendor_code(" usi"));
    vendor("Murata");
    EXPECT_EQ(get_manufacturer(), vendor_code(" usi"));
}

// Unrecognised vendor text yields 0 and is remembered, so "Murata" set later has no effect. The
// device types are still read on every call, so listing orvex-d30 later gives the orvx code.
TEST_F(Identity, AnUnknownVendorTextIsRememberedButTheDeviceTypesAreAskedAgain)
{
    vendor("murata");
    EXPECT_EQ(get_manufacturer(), 0);
    vendor("Murata");
    EXPECT_EQ(get_manufacturer(), 0);
    device_types("other\norvex-d30\n");
    EXPECT_EQ(get_manufacturer(), vendor_code("orvx"));
}

// An absent or empty vendor gives -1 and is not remembered. A later "TDK" is read and translated,
// and the translation is logged once.
TEST_F(Identity, NoVendorIsAskedAgainEveryTime)
{
    EXPECT_EQ(get_manufacturer(), -1);
    vendor("");
    EXPECT_EQ(get_manufacturer(), -1);
    vendor("TDK");
    EXPECT_EQ(get_manufacturer(), vendor_code(" tdk"));
    EXPECT_EQ(root.log_count("Translating vendor TDK"), 1);
}

// A matching device type takes precedence over a recognised vendor text.
TEST_F(Identity, TheMakersOwnDevicesAreOrvx)
{
    vendor("Murata");
    device_types("orvex-d21\n");
    EXPECT_EQ(get_manufacturer(), vendor_code("orvx"));
}

// The SKU is characters 8 to 10 of the WSKU record, so "ABCDEFGHJ5Kxyzuv" gives "J5K". A NUL at
// index 9 cuts it to "J". A '*' gives null and a log line. Each property change is seen, so the
// SKU is not remembered.
TEST_F(Identity, SkuIsBytes8To10OfTheRecord)
{
    EXPECT_EQ(get_sku(), nullptr);
    EXPECT_EQ(root.log_count("SKU could not be determined"), 1);
    std::vector<uint8_t> record = bytes_of("ABCDEFGHJ5Kxyzuv");
    root.property("WSKU", record);
    ASSERT_NE(get_sku(), nullptr);
    EXPECT_STREQ(get_sku(), "J5K");
    record[9] = 0;
    root.property("WSKU", record);
    EXPECT_STREQ(get_sku(), "J");
    record[9] = '*';
    root.property("WSKU", record);
    EXPECT_EQ(get_sku(), nullptr);
    EXPECT_EQ(root.log_count("SKU J*K holds a wildcard, ignored"), 1);
    record.pop_back();
    root.property("WSKU", record);
    EXPECT_EQ(get_sku(), nullptr);
}

// A 256-byte area gets a non-empty name and the call returns 0. A 2-byte area still ends in a NUL,
// and size 0 returns -1.
TEST(HostName, IsAlwaysTerminated)
{
    char area[256] = {};
    ASSERT_EQ(get_device_name(area, sizeof area), 0);
    EXPECT_GT(std::strlen(area), 0u);
    char tiny[2];
    std::memset(tiny, 'x', sizeof tiny);
    get_device_name(tiny, sizeof tiny);
    EXPECT_EQ(tiny[1], '\0');
    EXPECT_EQ(get_device_name(tiny, 0), -1);
}

} // namespace
