// The generator refuses data that breaks what the releases must keep: each
// case copies the checked-in data, breaks one thing and expects the build step
// to fail naming the breach.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "child_process.h"

namespace fs = std::filesystem;

namespace {

// Checks that the catalogue generator accepts the checked-in data and rejects data broken in one
// place. Each breach names a file below the source folder, the text of one line in it, a
// replacement for that text (or none, to drop the line) and a piece of the report expected. A case
// copies the three data folders into a temporary folder, edits the one file, runs the generator
// with --check on the copy, and expects exit status 1, the named message and "nothing generated"
// on standard error. The unedited copy must exit 0 with nothing on standard error.
struct breach {
    const char *name;
    const char *file;    // below the catalogue source folder
    const char *find;    // text of the line to change (its first occurrence)
    const char *replace; // replacement of that text; empty removes the whole line
    const char *message; // part of the generator's report
};

const breach breaches[] = {
    {"MissingRow", "data/rows.tsv", "5\tBCM43452A2\tTDK", "", "the number of rows is 198, not 199"},
    {"SizeOutOfRange", "data/rows.tsv", "\t80990\tembedded", "\t80989\tembedded", "is outside 80990-80991"},
    {"FileNameOfAnotherForm", "data/rows.tsv", "_BM_MCC_20200727.hcd", "_MCC_20200727.hcd", "is not of the form"},
    {"RowTwice", "data/rows.tsv", "2\tBCM4350C5\tUSI", "2\tBCM4350C5\tMUR", "a second row for product"},
    {"RegulatoryBlobMissing", "data/rows.tsv", "quit_script\tbcm_uart_deepsleep_nopulse_script\tB07",
     "quit_script\tbcm_uart_deepsleep_nopulse_script\t-", "is followed by a regulatory registration"},
    {"EmbeddedTotalOff", "data/rows.tsv", "\t53758\t", "\t53759\t", "the bytes of all embedded images is"},
    {"BoardWordOutsideThreeAntennaNames", "data/rows.tsv", "Elm_OS_MUR", "Brantle_OS_MUR",
     "board word Brantle in a name without _3ANT"},
    {"OneByteChangeElsewhere", "r142/data/rows.tsv", "derive 146 -678", "derive 146 -677",
     "one image byte changed, 678 bytes before the end"},
    {"EmptyProductRunsSequences", "r136/data/rows.tsv", "empty_boot_script\tempty_init_script",
     "quit_script\tzax_init_script", "product 85 keeps its row but runs the three empty sequences"},
    {"OwnBlobTooClose", "r136/data/blobs.tsv", "derive B36 3,17,31,45,59,73,87,101,115,129,143,157,171,185",
     "derive B36 3,17,31", "differs in 14 or 15 bytes"},
    {"HashNotLowercase", "data/products.tsv", "\t", "\tA", "is not 40 lowercase hex digits"},
    {"StandInNoticeMissing", "r142/data/blobs.tsv", "# Stand-in values", "# Values", "the first line must say"},
};

// Lets gtest print a case by its name rather than as the struct's raw bytes.
std::ostream &operator<<(std::ostream &os, const breach &b) { return os << b.name; }

class CatalogueGeneratorBreach : public ::testing::TestWithParam<breach> {};

fs::path copy_data(const std::string &name)
{
    const fs::path source = STRELKIT_CATALOGUE_SOURCE;
    // The case name and the process id keep apart the copies of different cases and of test
    // processes running at once; removing first clears a copy left by an earlier run that had the
    // same id.
    const fs::path dir = fs::temp_directory_path() / ("strelkit-catalogue-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    // Only these three folders are copied, so every breach file must lie in one of them; each
    // target folder is created before the recursive copy fills it.
    for (const char *sub : {"data", "r142/data", "r136/data"}) {
        fs::create_directories(dir / sub);
        fs::copy(source / sub, dir / sub, fs::copy_options::recursive);
    }
    return dir;
}

child_result check(const fs::path &dir)
{
    child_options options;
    options.limit = std::chrono::seconds(120);
    return run_child({STRELKIT_CATALOGUE_GEN, "--check", dir.string()}, options);
}

TEST(CatalogueGenerator, AcceptsTheCheckedInData)
{
    const fs::path dir = copy_data("clean");
    child_result r = check(dir);
    fs::remove_all(dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST_P(CatalogueGeneratorBreach, FailsNamingTheBreach)
{
    const breach &b = GetParam();
    const fs::path dir = copy_data(b.name);
    const fs::path file = dir / b.file;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    std::string data = text.str();
    // The products file's first data line: past the three comment lines.
    size_t at = std::string(b.file) == "data/products.tsv" ? data.find(b.find, data.find("\n1\t")) : data.find(b.find);
    // A find text missing from the copy stops the case here; otherwise the generator would check
    // unchanged data and pass.
    ASSERT_NE(at, std::string::npos) << b.find;
    if (*b.replace == '\0') {
        // Removing cuts from just after the newline before the match through the newline ending
        // its line: for "a\nXY\nb" with the match at 2, start is 2, end is 4 and "XY\n" goes. With
        // no newline before the match, rfind gives npos and the +1 wraps to 0.
        size_t start = data.rfind('\n', at) + 1, end = data.find('\n', at);
        data.erase(start, end - start + 1);
    } else {
        // Only the first occurrence changes, and only the matched text, so the rest of that line
        // stays.
        data.replace(at, std::strlen(b.find), b.replace);
    }
    std::ofstream(file, std::ios::trunc) << data;
    child_result r = check(dir);
    // The copy goes before the expectations, which do not end the test, so it is removed whether
    // or not they pass.
    fs::remove_all(dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing generated"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, CatalogueGeneratorBreach, ::testing::ValuesIn(breaches),
                         [](const ::testing::TestParamInfo<breach> &c) { return std::string(c.param.name); });

} // namespace
