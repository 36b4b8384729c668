// -F on a device whose identity gives no product hash: nothing runs, no
// firmware lookup is retried, and the program still exits 0.
#include "child_process.h"
#include "temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

// Each test runs once per build named in the suite's values, and all runs of one test share the
// root folder and one log file. The -F run is given 20000 ms before it counts as timed out.
class StartSequence : public testing::TestWithParam<const char *> {
protected:
    const temp_folder root{"strelkit-sequence"};
};

TEST_P(StartSequence, WithoutProductHashNothingRuns)
{
    const std::filesystem::path log = root / "log";
    // All three words append to the same log, so the two searches after the loop cover every run
    // at once: a match left by any word fails them.
    for (const char *word : {"boot", "init", "deepsleep"}) {
        child_options options;
        options.env["STRELKIT_ROOT"] = root.string();
        options.env["STRELKIT_LOG_FILE"] = log.string();
        options.limit = std::chrono::milliseconds(20000);
        const child_result r = run_child({built_program(GetParam()), "-F", word}, options);
        EXPECT_FALSE(r.timed_out) << word;
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.out, "") << word;
    }
    std::ifstream in(log);
    std::stringstream records;
    records << in.rdbuf();
    EXPECT_EQ(records.str().find("No WiFi - Iteration"), std::string::npos);
    EXPECT_EQ(records.str().find("Error - no firmware for this platform."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Builds, StartSequence, testing::Values("strelkit", "strelkit-r142", "strelkit-r136"));

} // namespace
