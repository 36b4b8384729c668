// A firmware file read in pieces, as the downloads read it: never past the
// size it had when it was opened, and found changed when it shrank, grew or
// was rewritten in place at its size between two reads.
#include "firmware/hcd_record_stream.h"
#include "os/unique_fd.h"
#include "temp_device_root.h"
#include "test_files.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

enum hcd_file_change { UNCHANGED, CUT_TO_70_BYTES, GROWN_BY_50_BYTES, REWRITTEN_IN_PLACE };

struct hcd_file_case {
    const char *name;
    hcd_file_change change; // after the first 40 of its 100 bytes were read
    long rest;              // what a read of 100 more gives then
    const char *record;     // what the checks say, before "it changed while it was read"; null: unchanged
};

std::ostream &operator<<(std::ostream &os, const hcd_file_case &c) { return os << c.name; }

class HcdFileRead : public testing::TestWithParam<hcd_file_case> {
protected:
    temp_device_root root;
};

std::string bytes_from(char first, size_t count)
{
    std::string bytes;
    for (size_t i = 0; i < count; ++i)
        bytes += static_cast<char>(first + i);
    return bytes;
}

TEST_P(HcdFileRead, GivesNoMoreThanTheFileHadAndSaysWhenItChanged)
{
    const hcd_file_case &c = GetParam();
    const std::string path = root.at("fw.hcd");
    const std::string original = bytes_from(0, 100);
    write_file(path, original);
    os_unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const hcd_file_identity opened = hcd_file_identity_now(fd.get());
    ASSERT_TRUE(opened.known);
    EXPECT_EQ(opened.bytes, 100);

    uint8_t read[256] = {};
    ASSERT_EQ(hcd_file_read(fd.get(), opened, read, 40), 40);
    const std::string other = bytes_from(100, 100);
    switch (c.change) {
    case UNCHANGED: break;
    case CUT_TO_70_BYTES: ASSERT_EQ(::truncate(path.c_str(), 70), 0); break;
    case GROWN_BY_50_BYTES: rewrite_in_place(path, 100, std::vector<uint8_t>(other.begin(), other.begin() + 50)); break;
    case REWRITTEN_IN_PLACE: rewrite_in_place(path, 0, std::vector<uint8_t>(other.begin(), other.end())); break;
    }

    // As before a Launch RAM goes.
    EXPECT_EQ(hcd_file_unchanged(fd.get(), opened, "fw.hcd"), c.record == nullptr);
    ASSERT_EQ(hcd_file_read(fd.get(), opened, read + 40, 100), c.rest);
    const std::string tail = c.change == REWRITTEN_IN_PLACE ? other.substr(40, 60) : original.substr(40, c.rest);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(read + 40), static_cast<size_t>(c.rest)), tail);
    EXPECT_EQ(hcd_file_read(fd.get(), opened, read, 100), 0); // nothing past the size it had

    // As at the end of the download.
    errno = 0;
    EXPECT_EQ(hcd_file_read_as_opened(fd.get(), opened, "fw.hcd"), c.record == nullptr);
    if (c.record != nullptr) {
        EXPECT_EQ(errno, EBADMSG);
        const std::string said = std::string("Firmware file fw.hcd ") + c.record + ": it changed while it was read";
        EXPECT_EQ(root.messages("error"), (std::vector<std::string>{said, said}));
    } else {
        EXPECT_TRUE(root.messages("error").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, HcdFileRead,
    testing::Values(hcd_file_case{"unchanged", UNCHANGED, 60, nullptr},
                    hcd_file_case{"cut", CUT_TO_70_BYTES, 30, "ended after 70 of its 100 bytes"},
                    hcd_file_case{"grown", GROWN_BY_50_BYTES, 60, "went on past its 100 bytes"},
                    hcd_file_case{"rewritten_in_place", REWRITTEN_IN_PLACE, 60,
                                  "kept its 100 bytes but not its change times"}),
    [](const testing::TestParamInfo<hcd_file_case> &p) { return std::string(p.param.name); });

// A pipe has no size to keep to: it is read as it comes, and never found changed.
TEST(HcdFilePipe, IsReadAsItComes)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    os_unique_fd in(ends[0]), out(ends[1]);
    ASSERT_EQ(::write(out.get(), "abcdef", 6), 6);
    out.reset();
    const hcd_file_identity opened = hcd_file_identity_now(in.get());
    EXPECT_FALSE(opened.known);
    uint8_t read[8] = {};
    EXPECT_EQ(hcd_file_read(in.get(), opened, read, sizeof read), 6);
    EXPECT_TRUE(hcd_file_unchanged(in.get(), opened, "pipe"));
    EXPECT_TRUE(hcd_file_read_as_opened(in.get(), opened, "pipe"));
}

} // namespace
