// The btsnoop file decodes with an outside decoder, btmon -r.
#include "child_process.h"
#include "temp_folder.h"
#include "sim_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(Btsnoop, BtmonDecodesTheTrafficAndNamesBroadcomVendorCommands)
{
    // The test is skipped when btmon is absent, rather than failed.
    if (access("/usr/bin/btmon", X_OK) != 0)
        GTEST_SKIP() << "btmon is not installed (Debian package bluez)";
    const temp_folder folder{"strelkit-snoop"};
    const std::string path = (folder / "trace.btsnoop").string();
    {
        // The simulator lives inside this block, so it is destroyed before btmon reads the trace.
        auto sim = start_sim("uart-bcm", {}, true, path);
        host_uart host(sim->root(), 115200);
        // Each raw H4 command is followed by a read, so every exchange is in the trace before the
        // simulator goes.
        host.write_bytes({0x01, 0x03, 0x0C, 0x00});
        ASSERT_TRUE(host.read_event().has_value());
        host.write_bytes({0x01, 0x01, 0x10, 0x00});
        ASSERT_TRUE(host.read_event().has_value());
        host.write_bytes({0x01, 0x18, 0xFC, 0x06, 0x00, 0x00, 0x60, 0xE3, 0x16, 0x00}); // a vendor speed command
        ASSERT_TRUE(host.read_event().has_value());
    }
    const child_result r = run_child({"/usr/bin/btmon", "-r", path}, {.limit = std::chrono::milliseconds(20000)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Reset"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Read Local Version Information"), std::string::npos) << r.out;
    // Finding the vendor's name shows btmon decoded the vendor command, not only the standard
    // ones.
    EXPECT_NE(r.out.find("Broadcom"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Update UART Baud Rate"), std::string::npos) << r.out;
}

} // namespace
