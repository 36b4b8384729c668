// The device-property service stand-in: answers by key and device types.
#include "os/device_properties.h"
#include "temp_device_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(DeviceProperties, AnswersCarryTheirType)
{
    temp_device_root root;
    // A value stored without a type comes back as bytes, equal to what was stored.
    std::vector<uint8_t> hash(20, 0xAB);
    root.property("ProductHash", hash);
    // The text value is eight bytes long, with NULs at its end that the reader drops.
    root.property("WifiVendor", bytes_of(std::string("Murata\0\0", 8)), "text");
    root.property("InternalBuild", bytes_of("true\n"), "bool");
    // "true\n" reads as true and "0" as false.
    root.property("Shipping", bytes_of("0"), "bool");
    root.property("Layout", bytes_of("x"), "dict");

    auto product = os_property_copy("ProductHash");
    ASSERT_TRUE(product);
    EXPECT_EQ(product->type, OS_PROPERTY_BYTES);
    EXPECT_EQ(product->bytes, hash);

    auto vendor = os_property_copy("WifiVendor");
    ASSERT_TRUE(vendor);
    EXPECT_EQ(vendor->type, OS_PROPERTY_TEXT);
    EXPECT_EQ(vendor->text(), "Murata"); // trailing NULs dropped

    auto internal = os_property_copy("InternalBuild");
    ASSERT_TRUE(internal);
    EXPECT_EQ(internal->type, OS_PROPERTY_BOOL);
    EXPECT_TRUE(internal->boolean);
    EXPECT_FALSE(os_property_copy("Shipping")->boolean);
    EXPECT_EQ(os_property_copy("Layout")->type, OS_PROPERTY_DICT);
}

TEST(DeviceProperties, MissingOrUnreadableIsNoAnswer)
{
    temp_device_root root;
    EXPECT_FALSE(os_property_copy("ReleaseType"));
    // A key reaching out of the properties folder, an empty key, a folder or a FIFO give no
    // answer.
    EXPECT_FALSE(os_property_copy("../properties/x"));
    EXPECT_FALSE(os_property_copy(""));
    root.make_dir("run/strelkit/properties/Folder");
    EXPECT_FALSE(os_property_copy("Folder"));
    // A FIFO must not hang the reader.
    std::string fifo = root.path() + "/run/strelkit/properties/Pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(os_property_copy("Pipe"));
}

TEST(DeviceProperties, OversizedValueIsRefusedWithARecord)
{
    temp_device_root root;
    root.property("Huge", bytes_of("x"));
    std::string path = root.path() + "/run/strelkit/properties/Huge";
    // One byte over OS_PROPERTY_MAX_BYTES gives no answer and exactly one error log record.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(OS_PROPERTY_MAX_BYTES) + 1), 0);
    EXPECT_FALSE(os_property_copy("Huge"));
    EXPECT_EQ(root.log_count("error com.orvex.bluetooth Strelkit property"), 1);
}

TEST(DeviceProperties, DeviceTypesAreWholeLines)
{
    temp_device_root root;
    const std::string_view wanted[] = {"D52gAP", "D53pAP"};
    EXPECT_FALSE(os_device_is_one_of(wanted)); // no list at all
    // Lines are compared after trimming spaces and the carriage return; a part of a line never
    // matches, and an empty wanted list gives false.
    root.property("device-types", bytes_of("X11AP\n  D53pAP \r\n\n"));
    EXPECT_TRUE(os_device_is_one_of(wanted));
    const std::string_view partial[] = {"D53", "X11"};
    EXPECT_FALSE(os_device_is_one_of(partial));
    EXPECT_FALSE(os_device_is_one_of({}));
}

} // namespace
