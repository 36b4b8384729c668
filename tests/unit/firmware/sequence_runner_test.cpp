/*
 * Exercises run_builtin_script and run_builtin_sequence against a firmware fixture. A catalogue
 * row registered through fw_catalogue_add supplies boot and init functions that append to
 * fake->lines and return 71 and 72, so a result tells the catalogue's sequence apart from a script
 * file's lines and from the runner's own codes 3, 5, 10, 13 and 15. Script files are written under
 * /etc/strelkit/ as prefix.word.script. They run for the release types Internal and Vendor, but
 * not for the other answers tried here, and an AlternateScriptPrefix file is tried before the
 * product hash's own. Each test sets device properties, vendor answers and line results before its
 * runs, then checks the lines run, the pauses taken and the error records logged.
 */
#include "firmware/sequence_runner.h"
#include "firmware_fixture.h"
#include "platform/product_identity.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Product hash that every test gives the device; script file names and the no-firmware record are
// built from it.
constexpr const char HASH[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// Vendor the device answers by default; a row added as "MUR" matches it, as
// RowSequenceRunsWithItsIndex and RowFoundAtOnce show.
const int32_t MURATA = vendor_code("mura");

// Catalogue boot function: records the row index it was handed and returns 71, a number none of
// the runner's own codes use, so a result of 71 shows the row's boot sequence ran.
int boot_sequence(int index) { return fake->lines.emplace_back("boot " + std::to_string(index)), 71; }
// Catalogue init function: records "init" and returns 72, ignoring its index.
int init_sequence(int) { return fake->lines.emplace_back("init"), 72; }

class runner_test : public firmware_test {
protected:
    void SetUp() override
    {
        firmware_test::SetUp();
        // Hash, chip "C1" and one vendor answer are set for every test, so a row added with
        // add_row matches unless a test changes them.
        device.hash = HASH;
        device.chip = "C1";
        device.vendors = {MURATA};
    }
    // Registers one catalogue row for HASH and chip "C1" with the given vendor text, the two
    // recording sequences and an optional deepsleep function; the order of add_row calls gives the
    // index boot_sequence reports.
    void add_row(const char *vendor, start_sequence deepsleep = nullptr)
    {
        // Static so the pointer handed to the catalogue stays valid after add_row returns.
        static const uint8_t image[1] = {0};
        fw_catalogue_add(HASH, "C1", vendor, boot_sequence, init_sequence, deepsleep, "f.hcd", nullptr, 1, image,
                         nullptr);
    }
    // Writes /etc/strelkit/<prefix>.<word>.script under the fixture's root; word names the
    // sequence, such as boot, init or deepsleep.
    void script(const std::string &prefix, const std::string &word, const std::string &text)
    {
        write_file("/etc/strelkit/" + prefix + "." + word + ".script", text);
    }
    // Counts the log records that begin with prefix; starts_with yields a bool, which adds as 0 or
    // 1.
    int count(const std::string &prefix) const
    {
        int n = 0;
        for (const std::string &record : log_records())
            n += record.starts_with(prefix);
        return n;
    }
};

// Without a product hash the result is 10, no firmware row: even an Internal build that has a boot
// script runs no line and takes no pause.
TEST_F(runner_test, NoProductHashIs10EvenWithScripts)
{
    device.hash = nullptr;
    device.properties["ReleaseType"] = "Internal";
    script(HASH, "boot", "echo x\n");
    EXPECT_EQ(run_builtin_script(SEQUENCE_BOOT), 10);
    EXPECT_TRUE(device.lines.empty());
    EXPECT_TRUE(device.pauses.empty());
}

// The two rows differ only in vendor text, and only the second, "MUR", matches, so boot_sequence
// receives index 1 and returns 71; the init type calls init_sequence for 72.
TEST_F(runner_test, RowSequenceRunsWithItsIndex)
{
    add_row("USI");
    add_row("MUR");
    EXPECT_EQ(run_builtin_script(SEQUENCE_BOOT), 71);
    EXPECT_EQ(device.lines, std::vector<std::string>{"boot 1"});
    EXPECT_EQ(run_builtin_script(SEQUENCE_INIT), 72);
}

// No ReleaseType is set, so no script applies: a row without a deepsleep function gives 5, and
// types 7 and 0 give 15; neither runs a line.
TEST_F(runner_test, TypesWithoutASequence)
{
    add_row("MUR");
    EXPECT_EQ(run_builtin_script(SEQUENCE_DEEPSLEEP), 5);
    EXPECT_EQ(run_builtin_script(7), 15);
    EXPECT_EQ(run_builtin_script(0), 15);
    EXPECT_TRUE(device.lines.empty());
}

// One row of the release-type table: name labels the test, release_type is the ReleaseType answer,
// type the sequence asked for, word the middle part of the script file's name, and runs whether
// that file's lines are expected to run.
struct script_case {
    const char *name;
    const char *release_type; // null: no answer
    int type;
    const char *word;
    bool runs;
};

// Prints only the case name, so gtest shows a readable parameter.
std::ostream &operator<<(std::ostream &os, const script_case &c) { return os << c.name; }

class override_test : public runner_test, public testing::WithParamInterface<script_case> {};

TEST_P(override_test, ScriptFileRunsOnVendorAndInternalBuilds)
{
    const script_case &c = GetParam();
    add_row("MUR");
    if (c.release_type != nullptr)
        device.properties["ReleaseType"] = c.release_type;
    // Blank, indented and unterminated lines are each expected to run as written: the newline is
    // stripped and nothing is trimmed.
    script(HASH, c.word, "first line\n\n  second\nlast without newline");
    const int result = run_builtin_script(c.type);
    // A script that runs gives 0, and the lines hold only its own lines, so the catalogue's
    // sequence did not run as well.
    if (c.runs) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(device.lines, (std::vector<std::string>{"first line", "", "  second", "last without newline"}));
    } else {
        EXPECT_NE(result, 0);
        // Otherwise no script line ran: either nothing ran, or the catalogue's sequence ran in its
        // place ("boot 0" or "init").
        EXPECT_TRUE(device.lines.empty() || device.lines[0].starts_with("boot") || device.lines[0] == "init");
    }
}

// Among these answers only "Internal" and "Vendor", in exactly that case, run scripts. Type 7
// reads the deepsleep file, and a file named for another sequence is never picked up.
INSTANTIATE_TEST_SUITE_P(
    release_types, override_test,
    testing::Values(script_case{"Internal", "Internal", SEQUENCE_BOOT, "boot", true},
                    script_case{"Vendor", "Vendor", SEQUENCE_INIT, "init", true},
                    script_case{"OtherTypesGoToDeepsleep", "Internal", 7, "deepsleep", true},
                    script_case{"NonUI", "NonUI", SEQUENCE_BOOT, "boot", false},
                    script_case{"VendorNonUI", "VendorNonUI", SEQUENCE_BOOT, "boot", false},
                    script_case{"CaseCounts", "internal", SEQUENCE_BOOT, "boot", false},
                    script_case{"NoAnswer", nullptr, SEQUENCE_BOOT, "boot", false},
                    script_case{"OtherWordsFile", "Internal", SEQUENCE_BOOT, "init", false}),
    [](const testing::TestParamInfo<script_case> &p) { return p.param.name; });

// Each line returns 3, yet both lines still run and the script's result stays 0.
TEST_F(runner_test, ScriptResultIsZeroWhateverItsLinesReturn)
{
    device.properties["ReleaseType"] = "Internal";
    device.line_result = [](const std::string &) { return 3; };
    script(HASH, "boot", "a\nb\n");
    EXPECT_EQ(run_builtin_script(SEQUENCE_BOOT), 0);
    EXPECT_EQ(device.lines, (std::vector<std::string>{"a", "b"}));
}

// The script's descriptor, found by its path among the process's own.
int descriptor_of(const std::filesystem::path &path)
{
    // Each entry of /proc/self/fd is a link naming the open file. The error_code overload returns
    // an empty path instead of throwing when a link cannot be read, and an empty path never equals
    // the script's path.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == path)
            return std::stoi(entry.path().filename().string());
    }
    // -1 when the script is not open at the moment of the call.
    return -1;
}

// A read that fails after some lines ran: the sequence has failed, and the
// catalogue's sequence does not run over what the script did.
TEST_F(runner_test, ScriptCutPartWayEndsTheSequenceWithThree)
{
    device.properties["ReleaseType"] = "Internal";
    add_row("MUR");
    script(HASH, "boot", "first\nsecond\n");
    // Made canonical so it compares equal to the link text in /proc/self/fd, with any links inside
    // root resolved.
    const std::filesystem::path file =
        std::filesystem::canonical(root / "etc/strelkit" / (std::string(HASH) + ".boot.script"));
    // The fixture's root, a directory that open accepts with O_DIRECTORY.
    const std::filesystem::path folder = root;
    // The first line puts a folder in place of the script's descriptor: the
    // lines already buffered still run, the next read fails.
    device.line_result = [file, folder](const std::string &line) {
        if (line == "first") {
            // Looked up inside the first line's callback, while the runner still holds the script
            // open.
            const int fd = descriptor_of(file);
            const int in_place = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            EXPECT_GE(fd, 0);
            EXPECT_GE(in_place, 0);
            // dup3 swaps the directory in under the script's own descriptor number, so the
            // runner's next read on that number fails with EISDIR.
            EXPECT_EQ(::dup3(in_place, fd, O_CLOEXEC), fd);
            ::close(in_place);
        }
        return 0;
    };
    // 3 says the file could not be read to its end; "boot 0" is absent from the lines, so the
    // catalogue's sequence did not follow the partial script.
    EXPECT_EQ(run_builtin_script(SEQUENCE_BOOT), 3);
    EXPECT_EQ(device.lines, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(logged(std::string("error Error reading script /etc/strelkit/") + HASH +
                       ".boot.script: Is a directory"));
}

// The runner's own results have words; a command's result is said to be one,
// whatever its number.
TEST_F(runner_test, OutcomesSayWhatTheirResultMeans)
{
    // The runner's own codes with their words; these words apply only when from_runner is true.
    const struct {
        int result;
        const char *words;
    } own[] = {
        {3, "the script file could not be read to its end"},
        {5, "the device's row has no such sequence"},
        {10, "no firmware row for this device"},
        {13, "no firmware row: the Wi-Fi vendor is not known"},
        {15, "no such sequence type"},
    };
    for (const auto &row : own) {
        EXPECT_STREQ(sequence_outcome_words({row.result, true}), row.words);
        // The same number coming from a command (from_runner false) reads as a command's result.
        EXPECT_STREQ(sequence_outcome_words({row.result, false}), "a command's result");
    }
    EXPECT_STREQ(sequence_outcome_words({-1, false}), "a command's result");
    // 22 is none of the runner's codes, so even with from_runner true it falls to the command
    // text, as -1 does.
    EXPECT_STREQ(sequence_outcome_words({22, true}), "a command's result");

    add_row("MUR");
    // The row's boot function returns 71 and is marked as not coming from the runner; the missing
    // deepsleep function's 5 is marked as coming from it.
    const sequence_outcome by_row = run_builtin_sequence(SEQUENCE_BOOT);
    EXPECT_EQ(by_row.result, 71);
    EXPECT_FALSE(by_row.from_runner);
    const sequence_outcome none = run_builtin_sequence(SEQUENCE_DEEPSLEEP);
    EXPECT_EQ(none.result, 5);
    EXPECT_TRUE(none.from_runner);
}

// Lines up to 65535 characters are read whole. The 1500-character line runs as one line, and the
// 1031-character comment (1 + 1022 + 8) is not split, so its tail "injected" never runs as a line
// of its own.
TEST_F(runner_test, LongLinesRunWholeOrNotAtAll)
{
    device.properties["ReleaseType"] = "Internal";
    const std::string line(1500, 'w');
    const std::string comment = "#" + std::string(1022, 'x') + "injected";
    const std::string too_long(65536, 'z');
    script(HASH, "boot", line + "\n" + comment + "\n" + too_long + "\nend\n");
    EXPECT_EQ(run_builtin_script(SEQUENCE_BOOT), 0);
    EXPECT_EQ(device.lines, (std::vector<std::string>{line, comment, "end"}));
    EXPECT_TRUE(logged(std::string("error Line 3 of /etc/strelkit/") + HASH +
                       ".boot.script is longer than 65535 characters, not run"));
}

// With ReleaseType Internal but no deepsleep file, type 7 still gives 15, not the 5 of a row
// without a deepsleep function.
TEST_F(runner_test, DeepsleepForOtherTypesWithoutAFileIs15)
{
    device.properties["ReleaseType"] = "Internal";
    add_row("MUR");
    EXPECT_EQ(run_builtin_script(7), 15);
}

// On a Vendor build the AlternateScriptPrefix file is taken before the hash's own script, and its
// use is logged.
TEST_F(runner_test, AlternatePrefixComesFirst)
{
    device.properties["ReleaseType"] = "Vendor";
    device.properties["AlternateScriptPrefix"] = "lab";
    script("lab", "boot", "alternate\n");
    script(HASH, "boot", "own\n");
    EXPECT_EQ(run_builtin_script(SEQUENCE_BOOT), 0);
    EXPECT_EQ(device.lines, std::vector<std::string>{"alternate"});
    EXPECT_TRUE(logged("error Using alternate script /etc/strelkit/lab.boot.script"));
}

// An alternate prefix with no file is passed over without a record, and the hash's own script
// runs.
TEST_F(runner_test, AlternatePrefixWithoutAFileFallsBackToTheHash)
{
    device.properties["ReleaseType"] = "Vendor";
    device.properties["AlternateScriptPrefix"] = "lab";
    script(HASH, "boot", "own\n");
    EXPECT_EQ(run_builtin_script(SEQUENCE_BOOT), 0);
    EXPECT_EQ(device.lines, std::vector<std::string>{"own"});
    EXPECT_EQ(count("error Using alternate script"), 0);
}

// Each prefix is empty, is made of dots, holds a slash or holds a NUL. "../x" would reach the
// decoy /etc/x.boot.script, and ".." would build "/etc/strelkit/...boot.script", the other decoy.
// Every one is rejected with a record, and the hash's own script runs.
TEST_F(runner_test, UnusablePrefixesAreSkipped)
{
    device.properties["ReleaseType"] = "Internal";
    write_file("/etc/x.boot.script", "escaped\n");
    write_file("/etc/strelkit/...boot.script", "dots\n");
    script(HASH, "boot", "own\n");
    // The two-argument constructor keeps the NUL and the "x" after it; the literal alone would
    // stop at the NUL.
    const std::string prefixes[] = {"", ".", "..", "../x", "a/b", std::string("lab\0x", 5)};
    for (const std::string &prefix : prefixes) {
        SCOPED_TRACE(prefix);
        // Cleared each round so each check sees only that round's run.
        device.lines.clear();
        device.properties["AlternateScriptPrefix"] = prefix;
        EXPECT_EQ(run_builtin_script(SEQUENCE_BOOT), 0);
        EXPECT_EQ(device.lines, std::vector<std::string>{"own"});
    }
    // Six prefixes, six records: one per skip.
    EXPECT_EQ(count("error Alternate script prefix not usable, skipped"), 6);
}

// A prefix whose path would not fit is skipped rather than cut. The ".boot.scrip" decoy carries
// the too-long path's first 127 characters (14 + 102 + 11), the name that cutting would open.
TEST_F(runner_test, PathThatWouldBeCutIsSkipped)
{
    device.properties["ReleaseType"] = "Internal";
    // "/etc/strelkit/" + prefix + ".boot.script" is 127 characters with 101, 128 with 102.
    const std::string fits(101, 'p'), too_long(102, 'p');
    script(fits, "boot", "fits\n");
    script(too_long, "boot", "too long\n");
    write_file("/etc/strelkit/" + too_long + ".boot.scrip", "cut\n");
    script(HASH, "boot", "own\n");
    device.properties["AlternateScriptPrefix"] = fits;
    EXPECT_EQ(run_builtin_script(SEQUENCE_BOOT), 0);
    // 101 characters fit, so that prefix's script runs.
    EXPECT_EQ(device.lines, std::vector<std::string>{"fits"});
    device.lines.clear();
    device.properties["AlternateScriptPrefix"] = too_long;
    EXPECT_EQ(run_builtin_script(SEQUENCE_BOOT), 0);
    EXPECT_EQ(device.lines, std::vector<std::string>{"own"});
    // Only the 102-character prefix produces a "Script path for" record.
    EXPECT_EQ(count("error Script path for "), 1);
}

// Only a regular file that can be read is a script: anything else in its
// place is no file, and the catalogue's sequence runs (for the alternate
// prefix, the product's own script).
struct odd_script_case {
    const char *name;
    const char *prefix; // null: the product hash's own script
    // Creates whatever stands at the script's path under the fixture root.
    void (*make)(const std::filesystem::path &path);
    // 71 when the catalogue's boot sequence ran; 0 when the hash's own script ran in place of the
    // alternate.
    int result;
    std::vector<std::string> lines;
    const char *record;          // after "error ", with {path} for the script's device path
    bool alternate_said = false; // "Using alternate script" comes first
};

std::ostream &operator<<(std::ostream &os, const odd_script_case &c) { return os << c.name; }

class odd_script_test : public runner_test, public testing::WithParamInterface<odd_script_case> {};

TEST_P(odd_script_test, CountsAsNoFileWithARecord)
{
    const odd_script_case &c = GetParam();
    // A Vendor build, so scripts are looked for; the row provides the catalogue's boot sequence to
    // fall back on.
    device.properties["ReleaseType"] = "Vendor";
    add_row("MUR");
    std::string path = "/etc/strelkit/" + std::string(c.prefix != nullptr ? c.prefix : HASH) + ".boot.script";
    if (c.prefix != nullptr) {
        device.properties["AlternateScriptPrefix"] = c.prefix;
        script(HASH, "boot", "own\n");
    }
    // Needed for the cases without a prefix, where no script() call has made the folder.
    std::filesystem::create_directories(root / "etc/strelkit");
    // substr(1) drops the leading slash: joining an absolute path with / would replace root
    // instead of adding to it.
    c.make(root / path.substr(1));
    EXPECT_EQ(run_builtin_script(SEQUENCE_BOOT), c.result);
    EXPECT_EQ(device.lines, c.lines);
    std::string record = c.record;
    // 6 is the length of "{path}".
    record.replace(record.find("{path}"), 6, path);
    EXPECT_TRUE(logged("error " + record)) << record;
    EXPECT_EQ(count("error Using alternate script"), c.alternate_said ? 1 : 0);
    std::vector<std::string> naming; // one record says what became of the file, after the alternate line
    for (const std::string &line : log_records())
        if (line.find(path) != std::string::npos)
            naming.push_back(line);
    // Only the "Using" record and the one outcome record may name the path, in that order.
    if (c.alternate_said)
        EXPECT_EQ(naming, (std::vector<std::string>{"error Using alternate script " + path, "error " + record}));
    else
        EXPECT_EQ(naming, std::vector<std::string>{"error " + record});
}

// Cases without a prefix fall back to the catalogue's boot ("boot 0", 71), and "lab" cases fall
// back to the hash's own script ("own", 0). Only the cases marked true expect the "Using alternate
// script" record; the link to /dev/zero is rejected without it.
INSTANTIATE_TEST_SUITE_P(
    kinds, odd_script_test,
    testing::Values(
        odd_script_case{"Folder", nullptr, [](const std::filesystem::path &p) { std::filesystem::create_directory(p); },
                        71, {"boot 0"}, "Script {path} is not a regular file, ignored"},
        odd_script_case{"Fifo", nullptr, [](const std::filesystem::path &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
                        71, {"boot 0"}, "Script {path} is not a regular file, ignored"},
        odd_script_case{"AlternateLinkedToADevice", "lab",
                        [](const std::filesystem::path &p) { std::filesystem::create_symlink("/dev/zero", p); }, 0,
                        {"own"}, "Script {path} is not a regular file, ignored"},
        // A regular file whose read fails at once: none of its lines ran, so it is none.
        odd_script_case{"ReadError", nullptr,
                        [](const std::filesystem::path &p) { std::filesystem::create_symlink("/proc/self/mem", p); },
                        71, {"boot 0"}, "Error reading script {path}: Input/output error"},
        // A regular file that does not open, even for root (a setting of mode 0200).
        odd_script_case{"Unreadable", nullptr,
                        [](const std::filesystem::path &p) {
                            // The symlink leads to a file described above as mode 0200, so opening
                            // it for reading is refused.
                            std::filesystem::create_symlink("/proc/sys/vm/drop_caches", p);
                        },
                        71, {"boot 0"}, "Script {path} cannot be read, ignored: Permission denied"},
        odd_script_case{"AlternateUnreadable", "lab",
                        [](const std::filesystem::path &p) {
                            std::filesystem::create_symlink("/proc/sys/vm/drop_caches", p);
                        },
                        0, {"own"}, "Script {path} cannot be read, ignored: Permission denied", true},
        // A link in the script's place that leads to nothing or loops.
        odd_script_case{"LinkToNothing", nullptr,
                        [](const std::filesystem::path &p) {
                            // Nothing is ever made at the ".gone" name, so the link leads nowhere.
                            std::filesystem::create_symlink(p.string() + ".gone", p);
                        },
                        71, {"boot 0"}, "Script {path} cannot be read, ignored: No such file or directory"},
        odd_script_case{"LinkToItself", nullptr,
                        [](const std::filesystem::path &p) { std::filesystem::create_symlink(p, p); }, 71, {"boot 0"},
                        "Script {path} cannot be read, ignored: Too many levels of symbolic links"},
        odd_script_case{"AlternateLinkToItself", "lab",
                        [](const std::filesystem::path &p) { std::filesystem::create_symlink(p, p); }, 0, {"own"},
                        "Script {path} cannot be read, ignored: Too many levels of symbolic links", true},
        odd_script_case{"AlternateReadError", "lab",
                        [](const std::filesystem::path &p) { std::filesystem::create_symlink("/proc/self/mem", p); },
                        0, {"own"}, "Error reading script {path}: Input/output error", true}),
    [](const testing::TestParamInfo<odd_script_case> &p) { return p.param.name; });

// One vendor-retry scenario: the vendor answers the device gives, the catalogue row's vendor, the
// expected result and the expected number of tries.
struct retry_case {
    const char *name;
    std::vector<int32_t> vendors; // answers of get_manufacturer, the first one before the tries
    const char *row_vendor;       // null: no row
    // Expected run_builtin_script result.
    int result;
    // Expected number of 500 pauses and of "No WiFi - Iteration" records.
    size_t tries;
};

std::ostream &operator<<(std::ostream &os, const retry_case &c) { return os << c.name; }

class retry_test : public runner_test, public testing::WithParamInterface<retry_case> {};

TEST_P(retry_test, TriesWhileTheVendorIsUnknown)
{
    const retry_case &c = GetParam();
    device.vendors = c.vendors;
    if (c.row_vendor != nullptr)
        add_row(c.row_vendor);
    EXPECT_EQ(run_builtin_script(SEQUENCE_BOOT), c.result);
    EXPECT_EQ(device.pauses, std::vector<uint32_t>(c.tries, 500));
    EXPECT_EQ(static_cast<size_t>(count("error No WiFi - Iteration ")), c.tries);
    // Iterations are numbered from 0.
    for (size_t i = 0; i < c.tries; ++i)
        EXPECT_TRUE(logged("error No WiFi - Iteration " + std::to_string(i)));
    // Both no-row results log the no-firmware record exactly once, however many tries were taken.
    if (c.result == 10 || c.result == 13) {
        EXPECT_EQ(count("error Error - no firmware for this platform.  Looking for "), 1);
    }
}

// Tries happen while no row matches; they end after the first try that gets an answer other than
// -1, or after 10. With {MURATA} and no row, one try is taken. With {-1, -1, -1, MURATA}, the
// first -1 comes before trying, then tries 0 to 2 get -1, -1 and MURATA: three pauses, ending on
// the MUR row for 71. Only an answer that stays -1 ends in 13.
INSTANTIATE_TEST_SUITE_P(
    vendors, retry_test,
    testing::Values(retry_case{"KnownVendorNoRow", {MURATA}, nullptr, 10, 1},
                    retry_case{"UnrecognisedVendorNoRow", {0}, nullptr, 10, 1},
                    retry_case{"VendorNeverKnown", {-1}, nullptr, 13, 10},
                    retry_case{"VendorNeverKnownAndRowForAnother", {-1}, "USI", 13, 10},
                    retry_case{"VendorArrivesAndRowMatches", {-1, -1, -1, MURATA}, "MUR", 71, 3},
                    retry_case{"VendorArrivesWithoutRow", {-1, -1, vendor_code(" usi")}, "MUR", 10, 2},
                    retry_case{"RowFoundAtOnce", {MURATA}, "MUR", 71, 0}),
    [](const testing::TestParamInfo<retry_case> &p) { return p.param.name; });

// The record names the hash, the chip and the vendor of the last answer, here "USI"; with no chip
// and an answer that stays -1, it prints "(null)" and "ALL".
TEST_F(runner_test, NoFirmwareRecordNamesTheLastTry)
{
    device.vendors = {-1, -1, vendor_code(" usi")};
    EXPECT_EQ(run_builtin_script(SEQUENCE_BOOT), 10);
    EXPECT_TRUE(logged(std::string("error Error - no firmware for this platform.  Looking for ") + HASH + " C1 USI"));
    device.chip = nullptr;
    device.vendors = {-1};
    device.vendor_calls = 0;
    EXPECT_EQ(run_builtin_script(SEQUENCE_BOOT), 13);
    EXPECT_TRUE(logged(std::string("error Error - no firmware for this platform.  Looking for ") + HASH + " (null) ALL"));
}

} // namespace
