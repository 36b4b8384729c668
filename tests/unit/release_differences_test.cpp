// What the older builds do differently in hci and in the vendor table; this
// file is built once per release.
#include "catalogue/release_traits.h"
#include "interpreter/interpreter.h"
#include "platform/product_identity.h"
#include "test_chip.h"
#include "transport/hci_opcodes.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// Sends the reset opcode through the interpreter. Release 146 prints the whole event, starting 0E
// 04, and returns a reply string that the caller frees. Other releases print only the bytes after
// 0E 04 and return no reply.
TEST(ReleaseDifferences, HciCmdAndItsReplyText)
{
    test_chip chip;
    test_chip_install(chip, test_standard_family);
    chip.events = {command_complete(HCI_OP_RESET, 0)};
    char *reply = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(strelkit_run_command_line("hci cmd 0x0c03", &reply), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // The chip is removed before the checks, so an ASSERT that returns early cannot leave it
    // installed.
    test_chip_remove();
    if (strelkit_release.release == 146) {
        EXPECT_EQ(err, "HCI Command Response: 0E 04 01 03 0C 00 \n");
        ASSERT_NE(reply, nullptr);
        EXPECT_STREQ(reply, "0x0e 0x04 0x01 0x03 0x0c 0x00");
    } else {
        EXPECT_EQ(err, "HCI Command Response: 01 03 0C 00 \n");
        EXPECT_EQ(reply, nullptr);
    }
    std::free(reply);
}

// STATS and V=g map to the stat code except on release 136, where they give 0; Murata maps the
// same on every release.
TEST(ReleaseDifferences, StatsIsAVendorFromRelease142On)
{
    const int32_t expected = strelkit_release.release == 136 ? 0 : vendor_code("stat");
    EXPECT_EQ(module_vendor_from_text("STATS"), expected);
    EXPECT_EQ(module_vendor_from_text("V=g"), expected);
    EXPECT_EQ(module_vendor_from_text("Murata"), vendor_code("mura"));
}

} // namespace
