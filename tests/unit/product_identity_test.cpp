// Chip labels from the controller's version report, and the module-vendor
// table, against a chip played in-process.
#include "platform/product_identity.h"
#include "support/fake_chip.h"
#include "transport/hci_device.h"

#include <gtest/gtest.h>
#include <optional>

namespace {

struct chip_case {
    uint16_t manufacturer;
    uint16_t subversion;
    std::optional<std::string> local_name; // answered when the label needs it
    const char *label;
};

std::ostream &operator<<(std::ostream &os, const chip_case &c)
{
    return os << c.manufacturer << "/" << std::hex << c.subversion << " " << c.label;
}

// A chip that answers the version and the local name.
void play(fake_chip &chip, uint16_t manufacturer, uint16_t subversion, std::optional<std::string> name)
{
    chip.respond = [=](fake_chip &c, const bytes &command) {
        if (command == bytes{0x01, 0x10, 0x00})
            c.events.push_back(version_complete(9, 0x1000, 9, manufacturer, subversion));
        else if (command == bytes{0x14, 0x0C, 0x00} && name.has_value())
            c.events.push_back(name_complete(*name));
    };
}

class ChipName : public testing::TestWithParam<chip_case> {
protected:
    void SetUp() override
    {
        product_identity_forget();
        fake_chip_install(chip);
    }
    void TearDown() override
    {
        fake_chip_uninstall();
        product_identity_forget();
    }
    fake_chip chip;
};

TEST_P(ChipName, FollowsManufacturerAndSubversionAndIsRemembered)
{
    const chip_case &c = GetParam();
    play(chip, c.manufacturer, c.subversion, c.local_name);
    const char *label = get_chip_name();
    ASSERT_NE(label, nullptr);
    EXPECT_STREQ(label, c.label);
    const size_t asked = chip.commands.size();
    EXPECT_EQ(asked, c.local_name.has_value() ? 2u : 1u);
    EXPECT_STREQ(get_chip_name(), c.label);
    EXPECT_EQ(chip.commands.size(), asked);
}

INSTANTIATE_TEST_SUITE_P(
    Csr, ChipName,
    testing::Values(chip_case{10, 0x12E9, std::nullopt, "BC6"}, chip_case{10, 0x12E8, std::nullopt, "CSR"},
                    chip_case{10, 0, std::nullopt, "CSR"}));

INSTANTIATE_TEST_SUITE_P(
    OtherMakers, ChipName,
    testing::Values(chip_case{0, 0x4109, std::nullopt, "ALL"}, chip_case{2, 0, std::nullopt, "ALL"},
                    chip_case{14, 0x12E9, std::nullopt, "ALL"}, chip_case{0xFFFF, 0, std::nullopt, "ALL"}));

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

TEST(ChipNameClosed, IsNullWhileNothingIsOpenAndAskedAgainLater)
{
    product_identity_forget();
    hci_device_reset(current_device);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_chip_name(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Device not open yet, use 'device' to open it.\n");
    fake_chip chip;
    fake_chip_install(chip);
    play(chip, 15, 0x6607, std::nullopt);
    EXPECT_STREQ(get_chip_name(), "BCM4350C5");
    fake_chip_uninstall();
    product_identity_forget();
}

TEST(ChipNameFailure, AFailedNameReadRemembersNothing)
{
    product_identity_forget();
    fake_chip chip;
    fake_chip_install(chip);
    play(chip, 15, 0x4109, std::nullopt); // the chip never answers the name
    EXPECT_EQ(get_chip_name(), nullptr);
    play(chip, 15, 0x4109, "BCM43430B0");
    EXPECT_STREQ(get_chip_name(), "BCM43430B0");
    fake_chip_uninstall();
    product_identity_forget();
}

struct vendor_case {
    const char *text;
    int32_t code;
};

std::ostream &operator<<(std::ostream &os, const vendor_case &c) { return os << testing::PrintToString(c.text); }

class ModuleVendor : public testing::TestWithParam<vendor_case> {};

TEST_P(ModuleVendor, MapsTheWholeTextExactly)
{
    EXPECT_EQ(module_vendor_from_text(GetParam().text), GetParam().code);
}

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

} // namespace
