// The service's watchdog and the mending of reply texts.
#include "interpreter/message_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

TEST(ServiceWatchdog, EndsTheProcessWithStatusOneWhileTheMainThreadIsBlocked)
{
    // mkstemp needs the trailing XXXXXX and rewrites them in place, so log then holds the real
    // path of the file it created.
    char log[] = "/tmp/strelkit-watchdog-log.XXXXXX";
    const int fd = mkstemp(log);
    ASSERT_GE(fd, 0);
    close(fd);
    // Set before EXPECT_EXIT, so the child in which the body runs inherits it and writes its
    // record to this file.
    setenv("STRELKIT_LOG_FILE", log, 1);
    EXPECT_EXIT(
        {
            os_timer_ptr watchdog = qmx_watchdog_arm(10);
            for (;;)
                pause();
        },
        ::testing::ExitedWithCode(1), "");
    unsetenv("STRELKIT_LOG_FILE");
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    unlink(log);
    // The whole file must be exactly the one timeout record, with nothing else logged.
    EXPECT_EQ(text.str(), "error com.orvex.bluetooth Strelkit Strelkit timed out! Exiting...\n");
}

TEST(ServiceWatchdog, ReleasedBeforeItFiresDoesNothing)
{
    EXPECT_EXIT(
        {
            qmx_watchdog_arm(10).reset();
            usleep(200000);
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST(ReplyText, InvalidUtf8BecomesReplacementCharacters)
{
    // The UTF-8 encoding of U+FFFD, which stands in for bytes that cannot be kept.
    const std::string mark = "\xEF\xBF\xBD";
    const struct {
        const char *name;
        std::string in;
        std::string out;
    } cases[] = {
        {"ascii", "a b \n", "a b \n"},
        {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"stray continuation", "a\x80" "b", "a" + mark + "b"},
        {"overlong", "\xC0\xAF", mark + mark},
        {"cut short at the end", "ab\xE2\x82", "ab" + mark + mark},
        {"surrogate", "\xED\xA0\x80", mark + mark + mark},
        {"above the range", "\xF4\x90\x80\x80", mark + mark + mark + mark},
        {"noncharacter", "\xEF\xBF\xBE", mark + mark + mark},
        {"high byte", "\xFF", mark},
    };
    // Each byte that is not kept becomes its own mark. For example, the three-byte surrogate gives
    // three marks and the two-byte overlong form gives two.
    for (const auto &c : cases)
        EXPECT_EQ(qmx_valid_text(c.in), c.out) << c.name;
}

} // namespace
