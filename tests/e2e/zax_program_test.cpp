// The zax command in the built programs, before any chip is opened.
#include "child_process.h"
#include "temp_device_root.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The version line printed when no transport node is set. Both banners are looked for as
// substrings of stdout, so other lines may come before or after them.
const std::string banner = "Using ZAX Chipset changes (ZAX_BT_SW_9_0027_0025)\n\n";
const std::string banner_hci = "Using ZAX Chipset changes (ZAX_BT_SW_9_0027_0025, transport OrvexBTHci)\n\n";

class ZaxProgram : public testing::TestWithParam<const char *> {
protected:
    // Runs the parameter's built program with all commands in one -c argument, newline-separated.
    // STRELKIT_ROOT points at this test's temporary device root, so the child sees only the nodes
    // this test made. Each run is cut off after 20 seconds.
    child_result run(const std::string &commands, child_options options = {})
    {
        options.env["STRELKIT_ROOT"] = root.path();
        options.limit = std::chrono::milliseconds(20000);
        return run_child({built_program(GetParam()), "-c", commands}, options);
    }
    // Writes 6 as a 32-bit little-endian transport-encoding property on the velspar-bt node. After
    // this, the banner names OrvexBTHci and the speed options report no failure.
    void kernel_hci_device() { root.node_property("velspar-bt", "transport-encoding", le32(6)); }
    temp_device_root root;
};

TEST_P(ZaxProgram, BannerNamesTheTransport)
{
    child_result r = run("zax -V");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(banner), std::string::npos) << r.out;
    kernel_hci_device();
    r = run("zax -V");
    EXPECT_NE(r.out.find(banner_hci), std::string::npos) << r.out;
}

TEST_P(ZaxProgram, ChipOptionsWantAnOpenDevice)
{
    // Both commands run in one process. Their errors appear on stderr, yet the process itself
    // still exits with status 0.
    child_result r = run("zax -U\nzax -x");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("First open the port with device -D command\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("zax returned 1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Invalid option '?'\n"), std::string::npos) << r.err;
}

TEST_P(ZaxProgram, SpeedOptionsDoNothingOnTheKernelHciTransport)
{
    kernel_hci_device();
    child_result r = run("zax -b 115200\nzax -B");
    EXPECT_EQ(r.status, 0);
    // No "returned" anywhere on stderr means neither command reported a result.
    EXPECT_EQ(r.err.find("returned"), std::string::npos) << r.err;
}

// Each test runs once for each program name listed; run() reaches the name through GetParam.
INSTANTIATE_TEST_SUITE_P(Programs, ZaxProgram, testing::Values("strelkit", "strelkit-r142", "strelkit-r136"));

} // namespace
