// The bcm command in each program, before any device is open.
#include "child_process.h"

#include <gtest/gtest.h>

namespace {

child_result run(const char *program, const char *line)
{
    child_options options;
    options.limit = std::chrono::milliseconds(20000);
    return run_child({built_program(program), "-c", line}, options);
}

TEST(BcmCommand, ExchangeWithoutDeviceIsRefusedInEveryProgram)
{
    // Every program must refuse bcm -A while no device is open. The exit status stays 0 even
    // though the command returned 3.
    for (const char *program : {"strelkit", "strelkit-r142", "strelkit-r136"}) {
        child_result r = run(program, "bcm -A");
        EXPECT_EQ(r.status, 0) << program;
        EXPECT_EQ(r.err, "Device not open yet, use 'device' to open it.\nbcm returned 3\n") << program;
    }
}

TEST(BcmCommand, SerialFlashOptionOnlyInTheNewerReleases)
{
    EXPECT_EQ(run("strelkit", "bcm -u").err, "bcm returned 5\n");
    EXPECT_EQ(run("strelkit-r142", "bcm -u").err, "bcm returned 5\n");
    // Release 136's option parser does not know -u and reports it as invalid. The newer builds
    // accept it and return 5 without a device.
    EXPECT_EQ(run("strelkit-r136", "bcm -u").err, "bcm: invalid option -- 'u'\nInvalid option '?'\n");
}

TEST(BcmCommand, HelpEndsByRelease)
{
    const std::string current = run("strelkit", "bcm -h").err;
    // rfind at position 0 checks that the help text starts with this heading.
    EXPECT_EQ(current.rfind("bcm - Broadcom Specific Commands\n", 0), 0u);
    EXPECT_NE(current.find("-u    - Update firmware in serial flash\n\n"), std::string::npos);
    const std::string old = run("strelkit-r136", "bcm -h").err;
    EXPECT_NE(old.find("-r\t\t-  Writes to RAM-x\t\t- Load regulatory power table\n"), std::string::npos);
    // The old help must not mention -u anywhere.
    EXPECT_EQ(old.find("-u"), std::string::npos);
}

} // namespace
