// Boot and init images: zax -F, zax -W, zax -w and the two record readers.
#include "zax/zax_fixture.h"
#include "test_files.h"

#include "chips/zax/zax.h"
#include "transport/hci_opcodes.h"


#include <cerrno>
#include <filesystem>
#include <unistd.h>

namespace {

const std::vector<uint8_t> record_a = h4(BCM_OP_WRITE_RAM, {1, 2, 3});
const std::vector<uint8_t> record_b = h4(0xFD20, {});
const std::vector<uint8_t> record_c = h4(ZAX_OP_UNANSWERED_RECORD, {9});

const std::vector<std::string> boot_lines{"power off", "power on", "device -D", "zax -B", "hci info",
                                          "hci cmd 0xfe1f"};

class Boot : public ZaxTest {
protected:
    void SetUp() override
    {
        ZaxTest::SetUp();
        // Every Boot test reads a status block of parameter length 61.
        chip.zax.status.parameter_length = 61;
        // The chip's bin id is 4660, written to status fields 27 to 30 (the MAC bin id of zax -U).
        // The logs show it as 0x00001234.
        chip.zax.status.set_u32(27, 4660);
    }
};

// The first line of the bin id file equals the chip's id, so zax -F runs no boot command. The
// second line does not stop the match. A pause of 2000 is still taken.
TEST_F(Boot, SkipsWhenTheChipHoldsTheConfiguredBinId)
{
    put_text("/etc/strelkit/bin_id.zax", "4660\nignored\n");
    EXPECT_EQ(zax({"-F"}).result, 0);
    EXPECT_TRUE(doubles.lines.empty());
    EXPECT_TRUE(logged("ZAX BGA chip BIN_ID=00001234 equals CPF bin_id -> Skip the boot."));
    EXPECT_TRUE(logged("CPF bin id: 0x00001234."));
    EXPECT_TRUE(logged("error com.orvex.bluetooth Strelkit manufacturer = 76, zax_platform=1"));
    EXPECT_EQ(doubles.pauses.at(0), 2000u);
}

// The full boot runs in three cases: with no file, with a file of 0, and with a file of 4661
// (logged as 00001235). doubles.lines is cleared between runs so that each run's commands can be
// compared alone.
TEST_F(Boot, GoesOnWithoutAMatchingFile)
{
    EXPECT_EQ(zax({"-F"}).result, 0); // no file
    EXPECT_TRUE(logged("Unable to open file path=/etc/strelkit/bin_id.zax"));
    EXPECT_EQ(doubles.lines, boot_lines);
    for (std::string text : {"0\n", "4661\n"}) {
        doubles.lines.clear();
        put_text("/etc/strelkit/bin_id.zax", text);
        EXPECT_EQ(zax({"-F"}).result, 0);
        EXPECT_EQ(doubles.lines, boot_lines) << text;
    }
    EXPECT_TRUE(logged("ZAX BGA chip BIN_ID 00001234 differ from CPF bin_id 00001235 -> Go boot."));
    EXPECT_TRUE(logged("BOOT Done! for zax_platform=1"));
}

// A chip bin id of 0 is never taken as a match, so a file holding 0 still lets the boot run.
TEST_F(Boot, ChipIdZeroBootsEvenWhenTheFileSaysZero)
{
    chip.zax.status.set_u32(27, 0);
    put_text("/etc/strelkit/bin_id.zax", "0\n");
    EXPECT_EQ(zax({"-F"}).result, 0);
    EXPECT_EQ(doubles.lines, boot_lines);
}

// Revision 0x0F gives platform 2, which has no boot script. 0xFF gives platform 0, which boots
// with the listed pauses. A silent status read gives platform 255 and runs no boot command.
TEST_F(Boot, ByPlatform)
{
    chip.zax.status.revision() = 0x0F;
    EXPECT_EQ(zax({"-F"}).result, 0);
    EXPECT_TRUE(doubles.lines.empty());
    EXPECT_TRUE(logged("No boot script for the platform- zax_platform=2"));

    chip.zax.status.revision() = 0xFF;
    doubles.pauses.clear();
    EXPECT_EQ(zax({"-F"}).result, 0);
    EXPECT_EQ(doubles.lines, boot_lines);
    EXPECT_EQ(doubles.pauses, (std::vector<uint32_t>{2000, 50, 50, 2000, 50}));

    chip.faults.push_back({FAULT_SILENT, ZAX_OP_SYSTEM_STATUS});
    doubles.lines.clear();
    EXPECT_EQ(zax({"-F"}).result, 0);
    EXPECT_TRUE(logged("ZAX UNKNOWN chip with sw version"));
    EXPECT_TRUE(logged("No boot script for the platform- zax_platform=255"));
    EXPECT_TRUE(doubles.lines.empty());
}

// The boot image's records go to the chip before the boot commands run. current_file holds the
// device's path, not the one below the temporary root.
TEST_F(Boot, DownloadsTheBootImageFirst)
{
    put_file("/etc/strelkit/zax_boot.hcd", join({record_a, record_b}));
    EXPECT_EQ(zax({"-F"}).result, 0);
    EXPECT_EQ(chip.of(BCM_OP_WRITE_RAM).at(0).bytes, record_a);
    EXPECT_EQ(chip.of(0xFD20).at(0).bytes, record_b);
    EXPECT_EQ(doubles.lines, boot_lines);
    EXPECT_EQ(doubles.current_file, "/etc/strelkit/zax_boot.hcd"); // the device's path

    doubles.lines.clear();
    // A status of 1 on the image's 0xFD20 record fails the boot. The failure is logged, no boot
    // command runs, and zax -F still returns 0.
    chip.faults.push_back({FAULT_STATUS, 0xFD20, 1});
    EXPECT_EQ(zax({"-F"}).result, 0);
    EXPECT_TRUE(logged("BOOT failed!!! for the platform- zax_platform=1"));
    EXPECT_TRUE(doubles.lines.empty());
}

// A link in place of a file of the configuration folder that leads to
// nothing or loops: no file, with its record; the boot or init goes on as
// without one.
struct linked_config_case {
    const char *name;
    const char *device_path;
    const char *option;
    bool loops; // else it leads to nothing
    const char *also_logged;
};

std::ostream &operator<<(std::ostream &os, const linked_config_case &c) { return os << c.name; }

// LinkedConfigFile keeps Boot's status setup, so the -F cases see a chip bin id of 4660.
class LinkedConfigFile : public Boot, public testing::WithParamInterface<linked_config_case> {};

TEST_P(LinkedConfigFile, CountsAsNoFileWithARecord)
{
    const linked_config_case &c = GetParam();
    // The link is made at the device path below the temporary root, where zax looks for the
    // configuration file.
    const std::string path = root() + c.device_path;
    std::filesystem::create_directories(root() + "/etc/strelkit");
    // A looping link points at its own path. A dangling one points at the path with .gone added,
    // which is never created.
    std::filesystem::create_symlink(c.loops ? path : path + ".gone", path);
    // record_b as the default init image means that any Write RAM record sent would have come from
    // the linked file.
    doubles.image = record_b;
    EXPECT_EQ(zax({c.option}).result, 0);
    // The logged reason is the errno text of the failed open: ELOOP's text for a loop, ENOENT's
    // for a dangling link.
    EXPECT_TRUE(logged(std::string("error com.orvex.bluetooth Strelkit ") + c.device_path +
                       " cannot be read, ignored: " +
                       (c.loops ? "Too many levels of symbolic links" : "No such file or directory") + "\n"))
        << log();
    EXPECT_TRUE(logged(c.also_logged)) << log();
    // An unreadable link counts as an absent file: no failure is logged and no Write RAM record
    // goes out.
    EXPECT_FALSE(logged("failed!!!"));
    EXPECT_TRUE(chip.of(BCM_OP_WRITE_RAM).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkedConfigFile,
    testing::Values(linked_config_case{"boot_image_to_nothing", "/etc/strelkit/zax_boot.hcd", "-F", false,
                                       "BOOT Done! for zax_platform=1"},
                    linked_config_case{"boot_image_looping", "/etc/strelkit/zax_boot.hcd", "-F", true,
                                       "BOOT Done! for zax_platform=1"},
                    linked_config_case{"bin_id_looping", "/etc/strelkit/bin_id.zax", "-F", true,
                                       "Unable to open file path=/etc/strelkit/bin_id.zax"},
                    linked_config_case{"init_image_to_nothing", "/etc/strelkit/zax_init.hcd", "-W", false,
                                       "Using default init file"}),
    [](const testing::TestParamInfo<linked_config_case> &p) { return std::string(p.param.name); });

using Init = ZaxTest;

// The cursor is set part-way, yet the catalogue image is still sent from its first byte. Every
// write-packet record except the status read is collected and must equal the three records in
// order.
TEST_F(Init, CatalogueImageFromItsFirstByte)
{
    doubles.image = join({record_a, record_c, record_b});
    doubles.default_file = "zax_velspar2_init.hcd";
    doubles.cursor = 5; // a failed download left it part-way
    EXPECT_EQ(zax({"-W"}).result, 0);
    EXPECT_EQ(doubles.current_file, "zax_velspar2_init.hcd");
    EXPECT_TRUE(logged("Using default init file"));
    EXPECT_TRUE(logged("INIT Done! for zax_platform=1"));
    std::vector<std::vector<uint8_t>> written;
    for (const auto &p : chip.received)
        if (p.via == VIA_WRITE_PACKET && p.opcode() != ZAX_OP_SYSTEM_STATUS)
            written.push_back(p.bytes);
    EXPECT_EQ(written, (std::vector<std::vector<uint8_t>>{record_a, record_c, record_b}));
    EXPECT_EQ(doubles.pauses, std::vector<uint32_t>{3}); // after 0xFF83, instead of a wait
    EXPECT_TRUE(chip.events.empty());
}

// With no default image given, -W sends only the status read and logs the failure. current_file
// keeps the doubles' initial text, and the result stays 0. Platform 2 has no init script at all.
TEST_F(Init, NoRowFailsAtOnceAndStillReturnsZero)
{
    EXPECT_EQ(zax({"-W"}).result, 0);
    EXPECT_EQ(doubles.current_file, "(never set)");
    EXPECT_TRUE(logged("INIT failed!!! for the platform- zax_platform=1"));
    EXPECT_EQ(chip.opcodes(), std::vector<uint16_t>{ZAX_OP_SYSTEM_STATUS});

    chip.zax.status.revision() = 0x0F;
    EXPECT_EQ(zax({"-W"}).result, 0);
    EXPECT_TRUE(logged("No init script for the platform- zax_platform=2"));
}

// An init file in the configuration folder is used in place of the catalogue image. Only its
// 0xFD20 record goes out, and none of record_a.
TEST_F(Init, OverrideFileWins)
{
    doubles.image = record_a;
    put_file("/etc/strelkit/zax_init.hcd", record_b);
    EXPECT_EQ(zax({"-W"}).result, 0);
    EXPECT_TRUE(logged("Using non-default init file: /etc/strelkit/zax_init.hcd"));
    EXPECT_TRUE(logged("stat_result=0 file path=/etc/strelkit/zax_init.hcd"));
    EXPECT_EQ(chip.of(0xFD20).size(), 1u);
    EXPECT_TRUE(chip.of(BCM_OP_WRITE_RAM).empty());
    EXPECT_EQ(doubles.current_file, "/etc/strelkit/zax_init.hcd");
}

TEST_F(Init, CatalogueRecordForms)
{
    // A 3-byte-header record with no parameters, then one with parameters.
    doubles.image = octets({0x20, 0xFD, 0x00, 0x4C, 0xFC, 0x02, 0xAA, 0xBB, 0x21, 0xFD, 0x00});
    // zax_download_catalogue is called directly, without the platform check. The records here lack
    // the leading packet-type byte, and each is sent with 0x01 added in front, just as h4 builds
    // it.
    EXPECT_EQ(zax_download_catalogue(), 0);
    std::vector<std::vector<uint8_t>> written;
    for (const auto &p : chip.received)
        written.push_back(p.bytes);
    EXPECT_EQ(written, (std::vector<std::vector<uint8_t>>{h4(0xFD20, {}),
                                                            h4(BCM_OP_WRITE_RAM, {0xAA, 0xBB}),
                                                            h4(0xFD21, {})}));
}

TEST_F(Init, TruncatedCatalogueImageFails)
{
    // Both images are cut after a whole record_b. The first is cut inside a header; the second has
    // a length of 3 but only 2 parameter bytes. Each fails with EBADMSG after record_b alone has
    // been sent.
    for (auto image : {octets({1, 0x4C, 0xFC}), octets({1, 0x4C, 0xFC, 3, 1, 2})}) {
        chip.received.clear();
        doubles.image = join({record_b, image});
        errno = 0;
        EXPECT_EQ(zax_download_catalogue(), -1);
        EXPECT_EQ(errno, EBADMSG);
        EXPECT_EQ(chip.received.size(), 1u);
    }
    // The next download sends the whole image again.
    doubles.image = join({record_b, record_a});
    chip.received.clear();
    // A whole image sent afterwards goes out from its first record, so a failed download leaves no
    // read position behind.
    EXPECT_EQ(zax_download_catalogue(), 0);
    EXPECT_EQ(chip.opcodes(), (std::vector<uint16_t>{0xFD20, BCM_OP_WRITE_RAM}));
}

using HcdFile = ZaxTest;

// record_b has 4 bytes and no parameters, and it comes first. zax_input_file is back at -1 after
// the download.
TEST_F(HcdFile, SendsEveryRecordAndSetsTheCurrentFile)
{
    const std::string path = put_file("/fw/x.hcd", join({record_b, record_a}));
    outcome o = zax({"-w", path});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(chip.opcodes(), (std::vector<uint16_t>{0xFD20, BCM_OP_WRITE_RAM})); // the 4-byte record is no end
    EXPECT_EQ(doubles.current_file, path);
    EXPECT_TRUE(logged("stat_result=0 file path=" + path));
    EXPECT_EQ(zax_input_file, -1);
}

TEST_F(HcdFile, BadFilesFail)
{
    struct bad_case {
        std::vector<uint8_t> bytes;
        size_t sent;
    };
    // A first byte of 0x4C instead of 0x01 sends nothing. Two stray bytes after record_a, or a
    // record whose length says 2 but holds 1 byte, fail after record_a has gone.
    for (const bad_case &c : {bad_case{octets({0x4C, 0xFC, 0x01, 0x00}), 0}, bad_case{join({record_a, {1, 2}}), 1},
                              bad_case{join({record_a, {1, 0x4C, 0xFC, 2, 7}}), 1}}) {
        chip.received.clear();
        const std::string path = put_file("/fw/bad.hcd", c.bytes);
        errno = 0;
        EXPECT_EQ(zax({"-w", path}).result, -1);
        EXPECT_EQ(errno, EBADMSG);
        EXPECT_EQ(chip.received.size(), c.sent);
    }
    EXPECT_TRUE(logged("No HCI command at first byte-0x01, first byte=0x4c"));

    // A missing file fails at stat and prints the errno text on stderr. It leaves current_file as
    // it was.
    doubles.current_file = "kept";
    outcome o = zax({"-w", root() + "/fw/missing.hcd"});
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.err, "stat : No such file or directory\n");
    EXPECT_TRUE(logged("Unable to load HCD, file path=" + root() + "/fw/missing.hcd"));
    EXPECT_EQ(doubles.current_file, "kept");

    doubles.chip.reset(); // no chip label: nothing is read
    const std::string path = put_file("/fw/ok.hcd", record_a);
    EXPECT_EQ(zax({"-w", path}).result, -1);
    EXPECT_EQ(errno, EBADMSG);
}

// An image file that shrinks, grows or is rewritten in place while it is
// read, at a record boundary, would pass for whole: the download fails with a
// record before its Launch RAM goes, or once the reader finds the end, and
// says what the chip kept. The chip changes the file as the 50th of its 300
// Write RAM records comes, through the file's path, while the reader holds it
// open; a part that grew is never read.
enum image_change { CUT_TO_50_RECORDS, GROWN_BY_10_RECORDS, REWRITTEN_IN_PLACE };

struct changing_image_case {
    const char *name;
    bool init_file; // /etc/strelkit/zax_init.hcd by zax -W; else the file of zax -w
    bool launches;  // a Launch RAM after the 300 records
    image_change change;
    size_t records_sent;
    const char *record; // with {path}
};

std::ostream &operator<<(std::ostream &os, const changing_image_case &c) { return os << c.name; }

class ChangingImage : public ZaxTest, public testing::WithParamInterface<changing_image_case> {};

// Copies of one record laid end to end. With record_a's 7 bytes, image_records(300) is 2100 bytes.
std::vector<uint8_t> image_records(size_t count, const std::vector<uint8_t> &record = record_a)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < count; ++i)
        out.insert(out.end(), record.begin(), record.end());
    return out;
}

TEST_P(ChangingImage, FailsTheDownloadBeforeItsLaunch)
{
    const changing_image_case &c = GetParam();
    // A Launch RAM record of 4 parameter bytes takes 8 bytes, making 2108 with the 300 records.
    const std::vector<uint8_t> launch = h4(BCM_OP_LAUNCH_RAM, {0x00, 0x00, 0x20, 0x00});
    const std::string path = put_file(c.init_file ? "/etc/strelkit/zax_init.hcd" : "/fw/x.hcd",
                                      c.launches ? join({image_records(300), launch}) : image_records(300));
    const std::string shown = c.init_file ? "/etc/strelkit/zax_init.hcd" : path;
    const image_change change = c.change;
    // chip.respond runs as each packet reaches the chip. It acts only while exactly 50 Write RAM
    // records have arrived, and changes the file while the reader still holds it open.
    chip.respond = [path, change](test_chip &seen, const test_chip_packet &) {
        if (seen.of(BCM_OP_WRITE_RAM).size() != 50)
            return;
        if (change == GROWN_BY_10_RECORDS) {
            // Ten more records, 70 bytes, are appended. The download stops at the 300 it expected
            // and never sends the appended ones.
            append_to_file(path, image_records(10));
        } else if (change == REWRITTEN_IN_PLACE) {
            // The rewrite keeps the file's size but changes every record's parameters. Only the
            // file's change times can reveal it.
            rewrite_in_place(path, 0, image_records(300, h4(BCM_OP_WRITE_RAM, {4, 5, 6})));
        } else {
            // Truncating to 50 * 7 = 350 bytes keeps exactly the 50 records already sent, so the
            // cut falls on a record boundary.
            ASSERT_EQ(::truncate(path.c_str(), 50 * 7), 0);
        }
    };
    // record_b as the catalogue image lets the 0xFD20 check catch any fallback to the catalogue
    // after the file fails.
    doubles.image = record_b;
    outcome o = c.init_file ? zax({"-W"}) : zax({"-w", path});
    if (c.init_file) {
        // zax -W reports a failed download only in the log.
        EXPECT_EQ(o.result, 0); // init says its failure and returns 0
        EXPECT_TRUE(logged("INIT failed!!! for the platform- zax_platform=1")) << log();
    } else {
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(errno, EBADMSG);
    }
    EXPECT_EQ(chip.of(BCM_OP_WRITE_RAM).size(), c.records_sent);
    EXPECT_TRUE(chip.of(BCM_OP_LAUNCH_RAM).empty());
    EXPECT_TRUE(chip.of(0xFD20).empty()); // never the catalogue's image instead
    std::string record = c.record;
    // 6 is the length of "{path}", which is replaced by the path the log shows.
    record.replace(record.find("{path}"), 6, shown);
    EXPECT_TRUE(logged("error com.orvex.bluetooth Strelkit " + record + "\n"
                       "error com.orvex.bluetooth Strelkit Records already sent stay in the chip: " +
                       std::to_string(c.records_sent) +
                       " of this download; power cycle or reset it before another download\n"))
        << log();
    EXPECT_FALSE(logged("Packet read FAILED"));
    EXPECT_EQ(zax_input_file, -1);
}

// Expected sizes follow from 7-byte records and an 8-byte launch. Three hundred records make 2100
// bytes, or 2108 with the launch, and a cut at 50 records leaves 350.
INSTANTIATE_TEST_SUITE_P(
    Files, ChangingImage,
    testing::Values(changing_image_case{"file_cut_between_records", false, false, CUT_TO_50_RECORDS, 50,
                                        "Firmware file {path} ended after 350 of its 2100 bytes: it changed while it "
                                        "was read"},
                    changing_image_case{"file_grown_by_records", false, false, GROWN_BY_10_RECORDS, 300,
                                        "Firmware file {path} went on past its 2100 bytes: it changed while it was "
                                        "read"},
                    changing_image_case{"file_grown_before_its_launch", false, true, GROWN_BY_10_RECORDS, 300,
                                        "Firmware file {path} went on past its 2108 bytes: it changed while it was "
                                        "read"},
                    changing_image_case{"file_rewritten_before_its_launch", false, true, REWRITTEN_IN_PLACE, 300,
                                        "Firmware file {path} kept its 2108 bytes but not its change times: it "
                                        "changed while it was read"},
                    changing_image_case{"init_file_cut_between_records", true, false, CUT_TO_50_RECORDS, 50,
                                        "Firmware file {path} ended after 350 of its 2100 bytes: it changed while it "
                                        "was read"},
                    changing_image_case{"init_file_grown_before_its_launch", true, true, GROWN_BY_10_RECORDS, 300,
                                        "Firmware file {path} went on past its 2108 bytes: it changed while it was "
                                        "read"},
                    changing_image_case{"init_file_rewritten_before_its_launch", true, true, REWRITTEN_IN_PLACE, 300,
                                        "Firmware file {path} kept its 2108 bytes but not its change times: it "
                                        "changed while it was read"}),
    [](const testing::TestParamInfo<changing_image_case> &p) { return std::string(p.param.name); });

// A failed download leaves the records sent since the chip's last launch in
// it, and the next download's launch would run them with its own: the
// failure says how many.
struct kept_case {
    const char *name;
    std::vector<uint8_t> image;
    std::optional<test_fault> fault;
    size_t kept; // 0: nothing said
};

std::ostream &operator<<(std::ostream &os, const kept_case &c) { return os << c.name; }

class RecordsKept : public ZaxTest, public testing::WithParamInterface<kept_case> {};

TEST_P(RecordsKept, AreSaidWhenTheDownloadFails)
{
    // The case's image goes through zax -w, with the case's fault added when it has one. Every
    // case fails with -1.
    const kept_case &c = GetParam();
    if (c.fault)
        chip.faults.push_back(*c.fault);
    EXPECT_EQ(zax({"-w", put_file("/fw/x.hcd", c.image)}).result, -1);
    const std::string record = "error com.orvex.bluetooth Strelkit Records already sent stay in the chip: " +
                               std::to_string(c.kept) + " of this download; power cycle or reset it before another "
                                                        "download\n";
    // A kept count of 0 means the log must not mention kept records at all.
    if (c.kept != 0) {
        EXPECT_TRUE(logged(record)) << log();
    } else {
        EXPECT_FALSE(logged("Records already sent stay in the chip")) << log();
    }
}

const std::vector<uint8_t> image_launch = h4(BCM_OP_LAUNCH_RAM, {0x00, 0x00, 0x20, 0x00});

// In second_record_unconfirmed, record_b and the misanswered record_a give 2. The count runs from
// the last launch, so the record after one gives 1. A third record starting with 0x02 leaves 2
// sent. A cut after record_c gives 1. An unanswered launch counts with record_a to give 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordsKept,
    testing::Values(
        kept_case{"second_record_unconfirmed", join({record_b, record_a, record_a}),
                  test_fault{FAULT_ANSWER_AS, BCM_OP_WRITE_RAM, 0xFC4D}, 2},
        kept_case{"first_record_unconfirmed", join({record_a, record_b}),
                  test_fault{FAULT_ANSWER_AS, BCM_OP_WRITE_RAM, 0xFC4D}, 1},
        kept_case{"record_after_a_launch_unconfirmed", join({record_a, image_launch, record_a, record_a}),
                  test_fault{FAULT_STATUS, BCM_OP_WRITE_RAM, 0x12, 1}, 1},
        kept_case{"no_command_after_two_records", join({record_a, record_a, octets({0x02, 0x4C, 0xFC, 0x00})}),
                  std::nullopt, 2},
        kept_case{"cut_after_a_record", join({record_c, octets({0x01, 0x4C})}), std::nullopt, 1},
        kept_case{"cut_before_any_record", octets({0x01, 0x4C}), std::nullopt, 0},
        kept_case{"launch_unconfirmed", join({record_a, image_launch}),
                  test_fault{FAULT_SILENT, BCM_OP_LAUNCH_RAM}, 2}),
    [](const testing::TestParamInfo<kept_case> &p) { return std::string(p.param.name); });

// A Write RAM answered under opcode 0xFC4D is taken as a bad result. The download stops after that
// one record, and record_b is never sent.
TEST_F(HcdFile, UnconfirmedRecordStopsTheDownload)
{
    const std::string path = put_file("/fw/x.hcd", join({record_a, record_b}));
    chip.faults.push_back({FAULT_ANSWER_AS, BCM_OP_WRITE_RAM, 0xFC4D});
    EXPECT_EQ(zax({"-w", path}).result, -1);
    EXPECT_TRUE(logged("Command result code was hosed!"));
    EXPECT_EQ(chip.opcodes(), std::vector<uint16_t>{BCM_OP_WRITE_RAM});
}

} // namespace
