// Files found by a fixed name: only a regular file opens; anything else in
// its place is no file, and only a truly absent one is silent (MISSING).
#include "os/regular_file.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// One case: its name also names the generated test. The path is opened below the folder, `make`
// builds what sits there beforehand, and `error` is the errno expected when the result is FAILED.
struct file_kind {
    const char *name;
    const char *path; // below the test's folder
    void (*make)(const fs::path &folder);
    os_regular_file_result result;
    int error; // errno for FAILED
};

std::ostream &operator<<(std::ostream &os, const file_kind &k) { return os << k.name; }

class RegularFile : public testing::TestWithParam<file_kind> {};

// Each case gets a fresh temporary folder. The descriptor must be set exactly when the result is
// OPENED.
TEST_P(RegularFile, OpensOnlyARegularFileAndTellsAnAbsentOneFromALinkToNothing)
{
    const file_kind &k = GetParam();
    const temp_folder folder("strelkit-regular");
    k.make(folder.path());
    os_unique_fd fd;
    // errno is cleared so a FAILED case checks the value the open left, not one left over from
    // earlier.
    errno = 0;
    EXPECT_EQ(os_open_regular_file((folder / k.path).string(), fd), k.result);
    if (k.result == OS_REGULAR_FILE_FAILED) {
        EXPECT_EQ(errno, k.error);
    }
    EXPECT_EQ(static_cast<bool>(fd), k.result == OS_REGULAR_FILE_OPENED);
}

// An absent file, an absent parent folder, and a plain file used as a folder all give MISSING. A
// folder, or a link to a device node, gives NOT_REGULAR. A dangling link fails with ENOENT. A link
// to itself, whether as the final name or as a folder on the path, fails with ELOOP.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RegularFile,
    testing::Values(
        file_kind{"regular", "f", [](const fs::path &d) { std::ofstream(d / "f") << "x"; }, OS_REGULAR_FILE_OPENED, 0},
        file_kind{"absent", "f", [](const fs::path &) {}, OS_REGULAR_FILE_MISSING, 0},
        file_kind{"absent_below_a_missing_folder", "gone/f", [](const fs::path &) {}, OS_REGULAR_FILE_MISSING, 0},
        file_kind{"below_a_file", "plain/f", [](const fs::path &d) { std::ofstream(d / "plain") << "x"; },
                  OS_REGULAR_FILE_MISSING, 0},
        file_kind{"folder", "f", [](const fs::path &d) { fs::create_directory(d / "f"); },
                  OS_REGULAR_FILE_NOT_REGULAR, 0},
        file_kind{"link_to_a_device", "f", [](const fs::path &d) { fs::create_symlink("/dev/null", d / "f"); },
                  OS_REGULAR_FILE_NOT_REGULAR, 0},
        file_kind{"link_to_nothing", "f", [](const fs::path &d) { fs::create_symlink(d / "nowhere", d / "f"); },
                  OS_REGULAR_FILE_FAILED, ENOENT},
        file_kind{"link_to_itself", "f", [](const fs::path &d) { fs::create_symlink("f", d / "f"); },
                  OS_REGULAR_FILE_FAILED, ELOOP},
        file_kind{"below_a_folder_link_to_itself", "loop/f",
                  [](const fs::path &d) { fs::create_symlink("loop", d / "loop"); }, OS_REGULAR_FILE_FAILED, ELOOP}),
    [](const testing::TestParamInfo<file_kind> &p) { return std::string(p.param.name); });

} // namespace
