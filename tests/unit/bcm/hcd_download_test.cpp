// HCD records and the firmware download: both record forms, both readers,
// the Command Complete after every record, -w, -W and -v.
#include "bcm/bcm_fixture.h"
#include "test_files.h"

#include "chips/bcm/bcm.h"
#include "transport/hci_device.h"
#include "transport/hci_opcodes.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

// Builds a record in the three-byte-header form: opcode low byte, opcode high byte, then one
// parameter-length byte. For example, rec3(0xFC2F, {}) gives 2F FC 00. The length is cast to one
// byte, so parameter lists must stay under 256 bytes for the header to match them.
std::vector<uint8_t> rec3(uint16_t opcode, const std::vector<uint8_t> &params)
{
    std::vector<uint8_t> out{static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8),
                             static_cast<uint8_t>(params.size())};
    out.insert(out.end(), params.begin(), params.end());
    return out;
}

// A Write RAM record whose first four parameter bytes are a little-endian address, 0x00200000,
// followed by two data bytes. It is 9 bytes long: a 3-byte header and 6 parameters.
const std::vector<uint8_t> write_ram = rec3(BCM_OP_WRITE_RAM, {0x00, 0x00, 0x20, 0x00, 0xAA, 0xBB});
// A Launch RAM record with four 0xFF parameter bytes, 7 bytes long. This is why a stream of 300
// one-byte Write RAM records plus this launch totals 2400 + 7 = 2407 bytes.
const std::vector<uint8_t> launch = rec3(BCM_OP_LAUNCH_RAM, {0xFF, 0xFF, 0xFF, 0xFF});
// The download-mode command as it goes on the wire in H4 form: packet type 0x01, opcode 0xFC2E
// little-endian, and no parameters. Every download expects it as the first command.
const std::vector<uint8_t> download_mode = {0x01, 0x2E, 0xFC, 0x00};

// Where a record stream reaches the tool: written to a file and named to -w, or set as the
// catalogue row's image and picked by -W.
enum record_source { FROM_FILE, FROM_CATALOGUE };

// One record stream, the result the download must return, and the exact commands that must follow
// download mode.
struct stream_case {
    const char *name;
    std::vector<uint8_t> stream;
    int result;
    std::vector<std::vector<uint8_t>> records; // sent after download mode, in H4 form
    // When set, the log must contain this text. Null means the log is not checked.
    const char *log_text;                      // an error record expected, or null
};

// Lets gtest print a case by its name instead of dumping its byte vectors.
std::ostream &operator<<(std::ostream &os, const stream_case &c) { return os << c.name; }

// Takes the cross product of the stream cases and both record sources, so each stream is checked
// through each reader.
class RecordStreams : public BcmTest, public testing::WithParamInterface<std::tuple<stream_case, record_source>> {};

TEST_P(RecordStreams, SendsEveryRecordInH4FormAndStopsAtTheFirstBadOne)
{
    const auto &[c, source] = GetParam();
    // A fresh chip on the UART route, which is where the two-digit-free BCM4355C0 download runs
    // record by record.
    open_route(HCI_BINDING_UART);
    outcome o{};
    // The file path is inside the test's own root, so runs never share files.
    if (source == FROM_FILE) {
        const std::string path = root() + "/fw.hcd";
        write_file(path, c.stream);
        o = bcm({"-w", path});
    } else {
        // -W needs a chip name to pick the catalogue row. Without one, a UART download sends
        // nothing at all (see AChipThatCouldNotBeIdentifiedGetsNothing).
        world.chip = "BCM4355C0";
        world.image = c.stream;
        o = bcm({"-W"});
    }
    EXPECT_EQ(o.result, c.result);
    // Collects only the bytes of each command, so the comparison ignores which route each one went
    // by.
    std::vector<std::vector<uint8_t>> sent;
    for (const test_chip_packet &p : chip.commands())
        sent.push_back(p.bytes);
    // Download mode always comes first, even for the empty stream, which still succeeds with
    // nothing after it.
    std::vector<std::vector<uint8_t>> expected{download_mode};
    expected.insert(expected.end(), c.records.begin(), c.records.end());
    EXPECT_EQ(sent, expected);
    // Only cases that expect an error record check the log.
    if (c.log_text != nullptr) {
        EXPECT_TRUE(logged(c.log_text)) << log();
    }
}

// 11 streams × 2 sources give 22 tests. A record whose first byte is 0x01 is read as H4; any other
// is read with a three-byte header. In cut_in_header, the two trailing bytes 4C FC cannot form a
// header, so the whole record before them still goes and the run fails as corrupt. In
// cut_in_parameters, the header promises 6 parameters but only 2 follow, so nothing is sent.
// fc01_with_length_fc reads 01 FC FC 01 09 as H4 with opcode 0xFCFC and one parameter, 09, and
// sends it unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordStreams,
    testing::Combine(
        testing::Values(
            stream_case{"empty", {}, 0, {}, nullptr},
            stream_case{"three_byte_headers", join({write_ram, launch}), 0,
                        {h4(BCM_OP_WRITE_RAM, {0x00, 0x00, 0x20, 0x00, 0xAA, 0xBB}),
                         h4(BCM_OP_LAUNCH_RAM, {0xFF, 0xFF, 0xFF, 0xFF})},
                        nullptr},
            stream_case{"h4_and_three_byte_mixed", join({h4(BCM_OP_WRITE_RAM, {1, 2, 3, 4, 5}), launch}), 0,
                        {h4(BCM_OP_WRITE_RAM, {1, 2, 3, 4, 5}), h4(BCM_OP_LAUNCH_RAM, {0xFF, 0xFF, 0xFF, 0xFF})}, nullptr},
            // No parameters: the byte after the header starts the next record.
            stream_case{"no_parameters_then_more", join({rec3(BCM_OP_LAUNCH_RAM, {}), write_ram, rec3(0xFC2F, {})}), 0,
                        {h4(BCM_OP_LAUNCH_RAM, {}), h4(BCM_OP_WRITE_RAM, {0x00, 0x00, 0x20, 0x00, 0xAA, 0xBB}),
                         h4(0xFC2F, {})},
                        nullptr},
            stream_case{"h4_no_parameters", join({h4(BCM_OP_LAUNCH_RAM, {}), launch}), 0,
                        {h4(BCM_OP_LAUNCH_RAM, {}), h4(BCM_OP_LAUNCH_RAM, {0xFF, 0xFF, 0xFF, 0xFF})}, nullptr},
            stream_case{"cut_in_header", join({write_ram, octets_from_ints({0x4C, 0xFC})}), -1,
                        {h4(BCM_OP_WRITE_RAM, {0x00, 0x00, 0x20, 0x00, 0xAA, 0xBB})}, "HCD file corrupt!"},
            stream_case{"lone_held_byte", join({rec3(BCM_OP_LAUNCH_RAM, {}), octets_from_ints({0x4C})}), -1,
                        {h4(BCM_OP_LAUNCH_RAM, {})}, "HCD file corrupt!"},
            stream_case{"cut_in_parameters", octets_from_ints({0x4C, 0xFC, 0x06, 0x00, 0x00}), -1, {},
                        "Packet read FAILED"},
            stream_case{"not_vendor_specific", join({rec3(HCI_OP_RESET, {1, 2}), launch}), -1, {},
                        "HCI command is messed up: 74"},
            // 01 FC n: read as an H4 record whose high opcode byte is n.
            stream_case{"fc01_read_as_h4", rec3(0xFC01, {1, 2, 3}), -1, {}, "HCI command is messed up"},
            stream_case{"fc01_with_length_fc",
                        join({octets_from_ints({0x01, 0xFC, 0xFC, 0x01}), octets_from_ints({9})}), 0,
                        {octets_from_ints({0x01, 0xFC, 0xFC, 0x01, 0x09})}, nullptr}),
        testing::Values(FROM_FILE, FROM_CATALOGUE)),
    [](const auto &param_info) {
        // Test names join the case name and source, for example "empty_file" or
        // "cut_in_header_catalogue".
        return std::string(std::get<0>(param_info.param).name) +
               (std::get<1>(param_info.param) == FROM_FILE ? "_file" : "_catalogue");
    });

// Write RAM records, each of one byte (`data`) to an address of its own.
std::vector<uint8_t> records(size_t count, uint8_t data = 0x55)
{
    // Each record is 3 header bytes plus a 4-byte address and one data byte, so 8 bytes.
    // records(300) is therefore 2400 bytes and records(50) is 400.
    std::vector<uint8_t> out;
    for (size_t i = 0; i < count; ++i) {
        // The address is 0x00200000 plus the low byte of i. Above 256 records the addresses
        // repeat, because i is cast to one byte.
        auto r = rec3(BCM_OP_WRITE_RAM, {static_cast<uint8_t>(i), 0, 0x20, 0, data});
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// Three records plus download mode make four commands. The fault queues unrelated events ahead of
// the answers. The tool must read past each one to the real Command Complete, leaving the event
// queue empty at the end.
TEST_F(BcmTest, EveryRecordWaitsForItsCommandCompleteBeforeTheNext)
{
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4355C0";
    world.image = records(3);
    chip.faults.push_back({FAULT_EVENT_FIRST, std::nullopt, 2});
    EXPECT_EQ(bcm({"-W"}).result, 0);
    EXPECT_EQ(chip.commands().size(), 4u);
    EXPECT_TRUE(chip.events.empty()); // every answer was read before the next record
    EXPECT_TRUE(logged("EVNT: Previous command did not complete yet: 13"));
    // Download mode is written straight to the line, while the records after it go through the
    // packet writer.
    EXPECT_EQ(chip.commands()[0].via, VIA_DIRECT);
    EXPECT_EQ(chip.commands()[1].via, VIA_WRITE_PACKET);
}

// A way to make the chip stop a download. arrange runs after the route is open and the image is
// set. commands_sent counts download mode too.
struct wait_fault {
    const char *name;
    void (*arrange)();
    size_t commands_sent;
    const char *log_text;
};

std::ostream &operator<<(std::ostream &os, const wait_fault &c) { return os << c.name; }

class DownloadFaults : public BcmTest, public testing::WithParamInterface<wait_fault> {};

// Every fault must end the download at once with -1. The count of commands sent shows that no
// record went out after the failing answer.
TEST_P(DownloadFaults, EndTheDownloadAtOnce)
{
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4355C0";
    world.image = records(3);
    GetParam().arrange();
    EXPECT_EQ(bcm({"-W"}).result, -1);
    EXPECT_EQ(chip.commands().size(), GetParam().commands_sent);
    EXPECT_TRUE(logged(GetParam().log_text)) << log();
}

// With 3 records available: refused_record stops after download mode and the first Write RAM (2
// commands). refused_download_mode stops after 1. read_fails lets two reads succeed, so the third
// command goes but its answer is never read. The other_opcode record shows the Command Complete
// bytes: event code 0x0E, length 4, one command allowed, opcode 0xFC4D little-endian, status 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFaults,
    testing::Values(
        wait_fault{"refused_record", [] { chip.faults.push_back({FAULT_STATUS, BCM_OP_WRITE_RAM, 0x12}); }, 2,
                   "Command result code was hosed!"},
        wait_fault{"refused_download_mode",
                   [] { chip.faults.push_back({FAULT_STATUS, BCM_OP_DOWNLOAD_MINIDRIVER, 0x01}); }, 1,
                   "*** Command failed!"},
        wait_fault{"other_opcode", [] { chip.faults.push_back({FAULT_ANSWER_AS, BCM_OP_WRITE_RAM, 0xFC4D}); }, 2,
                   "EVNT: Invalid opcode Got:[0xe 0x4 0x1 0x4d 0xfc 0x0], waiting for [0xfc4c] !"},
        wait_fault{"read_fails", [] { chip.reads_before_failure = 2; }, 3, "EVNT: Empty"},
        wait_fault{"silent_chip", [] { chip.faults.push_back({FAULT_SILENT}); }, 1, "EVNT: Empty"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// Runs one check on each of the three transports.
class ShortEvent : public BcmTest, public testing::WithParamInterface<hci_binding> {};

// The transports report different lengths for the same event; a Command
// Complete cut before its status is empty on each.
TEST_P(ShortEvent, EndsTheWait)
{
    open_route(GetParam());
    // Silencing the chip keeps it from queuing its own answer, so the only event read is the short
    // one queued next.
    chip.faults.push_back({FAULT_SILENT});
    // A Command Complete whose length byte is 3: it holds only the command count and the opcode
    // 0xFC2E, with no status byte.
    chip.events.push_back({0x0E, 3, 1, 0x2E, 0xFC});
    hci_exchange x;
    // The command must be sent through the exchange first, so the wait has an opcode to match the
    // event against.
    ASSERT_EQ(hci_exchange_send(x, {.opcode = BCM_OP_DOWNLOAD_MINIDRIVER}), 0);
    // The wait ends with -1 and errno EIO rather than treating the missing status as success.
    EXPECT_EQ(bcm_wait_command_complete(x), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(logged("EVNT: Empty")) << log();
}

std::string route_name(const testing::TestParamInfo<hci_binding> &row)
{
    // gtest parameter names must be identifiers, so each route gets a short word.
    return row.param == HCI_BINDING_UART ? "uart" : row.param == HCI_BINDING_PCIE ? "pcie" : "kernel_hci";
}

// hci_binding values carry no names of their own, so route_name supplies them.
INSTANTIATE_TEST_SUITE_P(Routes, ShortEvent, testing::Values(HCI_BINDING_UART, HCI_BINDING_KERNEL_HCI, HCI_BINDING_PCIE),
                         route_name);

// A segment line is logged on every 50th call of the reader, and the call that finds the end
// counts too. With 49 records, call 50 finds the end and logs "segment 50". With 100 records,
// calls 50 and 100 log, and call 101 stays below 150.
TEST_F(BcmTest, SegmentLogCountsTheCallThatFindsTheEnd)
{
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4355C0";
    world.image = records(49);
    EXPECT_EQ(bcm({"-W"}).result, 0);
    EXPECT_TRUE(logged("Loading segment 50"));
    world.image = records(100);
    EXPECT_EQ(bcm({"-W"}).result, 0);
    EXPECT_TRUE(logged("Loading segment 100"));
    EXPECT_FALSE(logged("Loading segment 150"));
}

// A chip name, the bytes the chip writes after download mode, the result expected, and an optional
// log text.
struct announcement_case {
    const char *chip;
    std::vector<uint8_t> bytes;
    int result;
    const char *log_text;
};

std::ostream &operator<<(std::ostream &os, const announcement_case &c) { return os << c.chip; }

class LaunchAnnouncement : public BcmTest, public testing::WithParamInterface<announcement_case> {};

// The old chips must write two bytes after download mode. BCM4325 writes "42" and passes. BCM20710
// writes "0x", which is rejected. One byte or none is too little. BCM4355C0 reads no announcement,
// so its silence passes.
TEST_P(LaunchAnnouncement, IsTwoDigitsOnTheOldChips)
{
    open_route(HCI_BINDING_UART);
    world.chip = GetParam().chip;
    world.image = records(1);
    chip.bcm.announcement = GetParam().bytes;
    // The line goes quiet after the announcement, so a read that wants more bytes gets nothing
    // instead of waiting.
    chip.bcm.line_ends_after_announcement = true;
    EXPECT_EQ(bcm({"-W"}).result, GetParam().result);
    if (GetParam().log_text != nullptr) {
        EXPECT_TRUE(logged(GetParam().log_text)) << log();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LaunchAnnouncement,
                         testing::Values(announcement_case{"BCM4325", octets_from_ints({'4', '2'}), 0, nullptr},
                                         announcement_case{"BCM20710", octets_from_ints({'0', 'x'}), -1,
                                                           "Bad response from launch anouncement"},
                                         announcement_case{"BCM4329B1", octets_from_ints({'4'}), -1,
                                                           "Didn't receive enough data"},
                                         announcement_case{"BCM4329C0", {}, -1, "Didn't receive enough data"},
                                         announcement_case{"BCM4355C0", {}, 0, nullptr}));

// Three commands are download mode and two records. Over kernel HCI, download mode goes through
// the packet writer rather than straight to the line. BCM4325 then fails because this route yields
// no announcement bytes.
TEST_F(BcmTest, KernelHciSendsDownloadModeAsAPacketAndCannotReadTheAnnouncement)
{
    open_route(HCI_BINDING_KERNEL_HCI);
    world.chip = "BCM4355C0";
    world.image = records(2);
    EXPECT_EQ(bcm({"-W"}).result, 0);
    ASSERT_EQ(chip.commands().size(), 3u);
    EXPECT_EQ(chip.commands()[0].via, VIA_WRITE_PACKET);
    world.chip = "BCM4325";
    EXPECT_EQ(bcm({"-W"}).result, -1);
    EXPECT_TRUE(logged("Didn't receive enough data"));
}

// The first run fails on its first Write RAM. A fresh chip then receives all five commands again.
TEST_F(BcmTest, DownloadAfterAFailedOneSendsTheWholePatch)
{
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4355C0";
    world.image = records(4);
    world.default_file = "BCM4355C0_patch.hcd";
    chip.faults.push_back({FAULT_STATUS, BCM_OP_WRITE_RAM, 0x12});
    EXPECT_EQ(bcm({"-W"}).result, -1);
    chip = test_chip{};
    EXPECT_EQ(bcm({"-W"}).result, 0);
    ASSERT_EQ(chip.commands().size(), 5u);
    // params() drops the 4-byte H4 header, so element 0 is the address's low byte, which is the
    // record index in records(). A 0 means the second download restarted at record one.
    EXPECT_EQ(chip.commands()[1].params()[0], 0); // the first record again
    // A successful catalogue download records the row's default file name as the current file.
    EXPECT_EQ(world.current_file, "BCM4355C0_patch.hcd");
}

// With no override and no catalogue image, download mode is still sent and confirmed. The missing
// stream then fails as corrupt and the current file name is not touched.
TEST_F(BcmTest, NoOverrideAndNoRowConfirmsDownloadModeThenFails)
{
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4355C0";
    world.current_file = "earlier.hcd";
    EXPECT_EQ(bcm({"-W"}).result, -1);
    EXPECT_EQ(chip.opcodes(), std::vector<uint16_t>{BCM_OP_DOWNLOAD_MINIDRIVER});
    EXPECT_TRUE(logged("HCD file corrupt!"));
    EXPECT_EQ(world.current_file, "earlier.hcd");
}

// Over a UART a chip without a label is one whose version report could not be
// read: no image is chosen for it on a guess.
TEST_F(BcmTest, AChipThatCouldNotBeIdentifiedGetsNothing)
{
    // No chip name is set, so nothing at all is sent, not even download mode, although an image
    // exists.
    open_route(HCI_BINDING_UART);
    world.image = records(2);
    world.current_file = "earlier.hcd";
    EXPECT_EQ(bcm({"-W"}).result, -1);
    EXPECT_TRUE(chip.commands().empty());
    EXPECT_TRUE(logged("The chip could not be identified: no firmware to download")) << log();
    EXPECT_EQ(world.current_file, "earlier.hcd");
}

// On PCIe no HCI command is sent. The whole image goes in one transfer and is recorded in
// pcie_images.
TEST_F(BcmTest, PcieSendsTheWholeImageOrFileInOneTransfer)
{
    open_route(HCI_BINDING_PCIE);
    world.image = records(3);
    EXPECT_EQ(bcm({"-W"}).result, 0);
    ASSERT_EQ(world.pcie_images.size(), 1u);
    EXPECT_EQ(world.pcie_images[0], *world.image);
    EXPECT_TRUE(chip.received.empty());

    const std::string path = root() + "/any.bin";
    // These 7 bytes are no HCD stream, but PCIe sends the file as it stands.
    write_file(path, octets_from_ints({1, 2, 3, 4, 5, 6, 7}));
    // The transfer itself is made to fail. The image is still recorded as attempted, and the
    // current file is set to the path.
    world.pcie_result = -1;
    EXPECT_EQ(bcm({"-w", path}).result, -1);
    ASSERT_EQ(world.pcie_images.size(), 2u);
    EXPECT_EQ(world.pcie_images[1], octets_from_ints({1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(world.current_file, path);

    // An empty image makes -W fail before any transfer.
    world.image = std::vector<uint8_t>{};
    EXPECT_EQ(bcm({"-W"}).result, -1); // an empty image is not sent
    EXPECT_EQ(world.pcie_images.size(), 2u);
}

// Read Local Version answer: HCI version, revision, LMP version, maker, subversion.
void answer_subversion(uint16_t subversion)
{
    // The eight return bytes after the status are: HCI version 9, a two-byte revision 0, LMP
    // version 9, a two-byte maker 15, and the subversion low byte first. For example, 0x4104 ends
    // the list with 04 41.
    chip.returns[HCI_OP_READ_LOCAL_VERSION] = octets_from_ints({9, 0, 0, 9, 15, 0, subversion & 0xFF, subversion >> 8});
}

// A -w value of "subversion:path" pairs is resolved by reading the chip's version first. That is
// why Read Local Version comes before download mode.
TEST_F(BcmTest, SubversionListPicksTheFileOfTheChip)
{
    open_route(HCI_BINDING_UART);
    const std::string a = root() + "/fw/a", b = root() + "/fw/b";
    write_file(a, join({write_ram}));
    write_file(b, join({write_ram, launch}));
    const std::string list = "0x4103:" + a + ",0x4104:" + b;
    answer_subversion(0x4104);
    EXPECT_EQ(bcm({"-w", list}).result, 0);
    EXPECT_EQ(world.current_file, b);
    EXPECT_EQ(chip.opcodes(), (std::vector<uint16_t>{HCI_OP_READ_LOCAL_VERSION, BCM_OP_DOWNLOAD_MINIDRIVER,
                                                     BCM_OP_WRITE_RAM, BCM_OP_LAUNCH_RAM}));
    EXPECT_TRUE(logged("LMP Subversion: 0x4104"));
    EXPECT_TRUE(logged("Using HCD File: " + b));

    // A fresh chip that reports 0x4105 matches neither pair. The download fails and the current
    // file stays as set.
    chip = test_chip{};
    world.current_file = "kept";
    answer_subversion(0x4105);
    EXPECT_EQ(bcm({"-w", list}).result, -1);
    EXPECT_EQ(world.current_file, "kept");
    EXPECT_TRUE(logged("Unable to load HCD file"));
}

TEST_F(BcmTest, SubversionReadThatFailsChoosesNoFile)
{
    open_route(HCI_BINDING_UART);
    // The very first read fails, so the version is never known. Nothing after Read Local Version
    // is sent, and no pair is chosen even though one names 65535.
    chip.reads_before_failure = 0;
    EXPECT_EQ(bcm({"-w", "65535:/fw/a,0xffffffff:/fw/b"}).result, -1);
    EXPECT_EQ(chip.opcodes(), std::vector<uint16_t>{HCI_OP_READ_LOCAL_VERSION});
}

TEST_F(BcmTest, SubversionListEndingAtANumberChoosesNothing)
{
    open_route(HCI_BINDING_UART);
    answer_subversion(0x10);
    // The last entry "16" matches 0x10 but has no path, so nothing is chosen. The selector does
    // not fall back to another entry.
    EXPECT_EQ(bcm_select_hcd_by_subversion("0x20:/a,16"), std::nullopt);
    // 020 is read as octal, which is 16, so it matches the reported 0x10 and /b is chosen.
    EXPECT_EQ(bcm_select_hcd_by_subversion("0x20:/a,020:/b"), std::optional<std::string>("/b"));
    // A value that starts with no number is taken whole as one path, colon included.
    EXPECT_EQ(bcm_select_hcd_by_subversion("/tmp/x:y"), std::optional<std::string>("/tmp/x:y"));
}

TEST_F(BcmTest, MissingFileLeavesTheCurrentFile)
{
    open_route(HCI_BINDING_UART);
    world.current_file = "kept";
    // A missing -w file fails before download mode, so the chip receives nothing.
    EXPECT_EQ(bcm({"-w", root() + "/absent.hcd"}).result, -1);
    EXPECT_EQ(world.current_file, "kept");
    EXPECT_TRUE(chip.received.empty());
}

// Overrides are searched only on some release types, and Internal is one of them.
TEST_F(BcmTest, OverrideIsTheFirstReadableFileOfTheChipAndIsKept)
{
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4355C0";
    world.properties["ReleaseType"] = "Internal";
    // The first candidate by name is a directory, so it is passed over for BCM4355C0_b. other.hcd
    // lacks the chip-name prefix and is never a candidate.
    std::filesystem::create_directories(root() + "/etc/strelkit/BCM4355C0_a"); // not a file
    write_file(root() + "/etc/strelkit/BCM4355C0_b", join({write_ram}));
    write_file(root() + "/etc/strelkit/other.hcd", join({launch}));
    world.image = records(2);

    EXPECT_EQ(bcm({"-W"}).result, 0);
    EXPECT_EQ(world.current_file, "/etc/strelkit/BCM4355C0_b");
    // The override holds only one Write RAM, and that is what is sent instead of the two catalogue
    // records.
    EXPECT_EQ(chip.opcodes(), (std::vector<uint16_t>{BCM_OP_DOWNLOAD_MINIDRIVER, BCM_OP_WRITE_RAM}));
    EXPECT_TRUE(logged("Using non-default firmware /etc/strelkit/BCM4355C0_b"));
    EXPECT_TRUE(logged("Have access to file BCM4355C0_b"));

    // With the directory gone, the search result is still the kept one. No new "Looking at file"
    // line appears after the log's earlier length.
    std::filesystem::remove_all(root() + "/etc/strelkit/BCM4355C0_a");
    const size_t listed = log().size();
    EXPECT_STREQ(bcm_find_override_firmware(), "/etc/strelkit/BCM4355C0_b");
    EXPECT_EQ(log().find("Looking at file", listed), std::string::npos);

    // -v reports the kept override as the file firmware.
    outcome v = bcm({"-v"});
    EXPECT_EQ(v.out, "File firmware is /etc/strelkit/BCM4355C0_b\n");
}

// Candidates that are no regular file the tool can read are passed over,
// each with a record; the catalogue's image goes instead.
TEST_F(BcmTest, OverrideCandidatesThatAreNoReadableFileAreSaid)
{
    // Each odd candidate fails a different check. A directory, a FIFO and a link to a character
    // device are not regular files. The link to a write-only proc file opens with EACCES.
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4355C0";
    world.properties["ReleaseType"] = "Internal";
    world.default_file = "BCM4355C0_row.hcd";
    world.image = records(1);
    const std::string folder = root() + "/etc/strelkit/";
    std::filesystem::create_directories(folder + "BCM4355C0_dir");
    // Opening a FIFO for reading would wait for a writer, so it must be rejected by its type
    // before any open.
    ASSERT_EQ(::mkfifo((folder + "BCM4355C0_fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", folder + "BCM4355C0_zero");
    std::filesystem::create_symlink("/proc/sys/vm/drop_caches", folder + "BCM4355C0_unreadable"); // 0200, root too

    // Every candidate is passed over, so the catalogue row's one record and its default file name
    // are used.
    EXPECT_EQ(bcm({"-W"}).result, 0);
    EXPECT_EQ(world.current_file, "BCM4355C0_row.hcd");
    EXPECT_EQ(chip.opcodes(), (std::vector<uint16_t>{BCM_OP_DOWNLOAD_MINIDRIVER, BCM_OP_WRITE_RAM}));
    for (const char *name : {"BCM4355C0_dir", "BCM4355C0_fifo", "BCM4355C0_zero"}) {
        EXPECT_TRUE(logged(std::string("error com.orvex.bluetooth Strelkit Firmware file /etc/strelkit/") + name +
                           " is not a regular file, ignored"))
            << name;
    }
    EXPECT_TRUE(logged("error com.orvex.bluetooth Strelkit Firmware file /etc/strelkit/BCM4355C0_unreadable cannot "
                       "be read, ignored: Permission denied"));
    EXPECT_FALSE(logged("Have access to file"));
}

// A firmware file given to -w (in the test's root) or found as the override
// of -W (in /etc/strelkit below the root): the name the tool shows for it,
// where it lies, and the download that takes it.
class FirmwareFileTest : public BcmTest {
protected:
    // The name the tool shows for a file and the real path the test writes it to. They differ only
    // for overrides, which live under the test root.
    struct firmware_file {
        std::string shown, path;
    };
    // For an override, the shown name is /etc/strelkit/<name> and the path is the root followed by
    // that. For a -w file, both are root/<file_name>.
    firmware_file file_of(bool override_file, const std::string &override_name, const std::string &file_name) const
    {
        const std::string shown = override_file ? "/etc/strelkit/" + override_name : root() + "/" + file_name;
        return {shown, override_file ? root() + shown : shown};
    }
    // -w takes the path directly. -W needs a release type that allows overrides before it searches
    // /etc/strelkit.
    outcome download(bool override_file, const std::string &path)
    {
        if (!override_file)
            return bcm({"-w", path});
        world.properties["ReleaseType"] = "Internal";
        return bcm({"-W"});
    }
    // The error record of a case's text, {path} standing for the name shown.
    static std::string error_record(std::string text, const std::string &shown)
    {
        if (const size_t at = text.find("{path}"); at != std::string::npos)
            text.replace(at, 6, shown);
        return "error com.orvex.bluetooth Strelkit " + text;
    }
};

// The PCIe transport takes no image larger than ORVEX_CT_MAX_IMAGE: a larger
// file of -w is refused by its size before any of it is held or sent; a
// larger override of -W is passed over, and the catalogue's image goes. The
// files are sparse: they take no room on the disk.
enum pcie_size_outcome { SENT, REFUSED, PASSED_OVER };

// One file size on one source, and what must happen to it.
struct pcie_size_case {
    const char *name;
    bool override_file; // else the file of -w
    off_t size;
    pcie_size_outcome outcome;
};

std::ostream &operator<<(std::ostream &os, const pcie_size_case &c) { return os << c.name; }

class PcieFileSize : public FirmwareFileTest, public testing::WithParamInterface<pcie_size_case> {};

// The bound is 67108864 bytes, which is 64 << 20. At the bound the file is sent whole. One byte
// over, a -w file is refused, while an override is passed over for the catalogue image.
TEST_P(PcieFileSize, AFileOverTheBoundIsNeverLoaded)
{
    const pcie_size_case &c = GetParam();
    open_route(HCI_BINDING_PCIE);
    world.chip = "BCM4377B2";
    world.image = records(1);
    world.default_file = "BCM4377B2_row.bin";
    const firmware_file named = file_of(c.override_file, "BCM4377B2_big.bin", "big.bin");
    const std::string &shown = named.shown, &path = named.path;
    // truncate extends an empty file to the wanted size as a sparse file, so even the 2 GiB case
    // takes no disk space.
    write_file(path, {});
    ASSERT_EQ(::truncate(path.c_str(), c.size), 0);
    const outcome o = download(c.override_file, path);
    const std::string record = "error com.orvex.bluetooth Strelkit Firmware file " + shown + " is " +
                               std::to_string(c.size) +
                               " bytes, more than the 67108864 bytes of a PCIe image: not loaded";
    switch (c.outcome) {
    case SENT:
        EXPECT_EQ(o.result, 0);
        ASSERT_EQ(world.pcie_images.size(), 1u);
        // At the bound all 64 MiB are held and sent in the one transfer.
        EXPECT_EQ(world.pcie_images[0].size(), static_cast<size_t>(c.size));
        EXPECT_FALSE(logged("of a PCIe image")) << log();
        EXPECT_EQ(world.current_file, shown);
        break;
    case REFUSED:
        EXPECT_EQ(o.result, -1);
        // A refused file is rejected by its size alone, so no short-read "expected: " record
        // appears, yet the current file still names it.
        EXPECT_TRUE(world.pcie_images.empty()); // nothing read, nothing sent
        EXPECT_TRUE(logged(record)) << log();
        EXPECT_FALSE(logged("expected: ")) << log();
        EXPECT_EQ(world.current_file, shown);
        break;
    case PASSED_OVER:
        EXPECT_EQ(o.result, 0);
        // A passed-over override leaves only the catalogue's one-record image sent, and the search
        // afterwards finds no override.
        EXPECT_EQ(world.pcie_images, std::vector<std::vector<uint8_t>>{records(1)});
        EXPECT_TRUE(logged(record)) << log();
        EXPECT_FALSE(logged("Have access to file")) << log();
        EXPECT_FALSE(logged("Using non-default firmware")) << log();
        EXPECT_EQ(world.current_file, "BCM4377B2_row.bin");
        EXPECT_EQ(bcm_find_override_firmware(), nullptr);
        break;
    }
}

// The two largest sizes shift an off_t, because 2 << 30 done in int would overflow. 64 << 20 fits
// in int.
INSTANTIATE_TEST_SUITE_P(Sizes, PcieFileSize,
                         testing::Values(pcie_size_case{"file_at_the_bound", false, 64 << 20, SENT},
                                         pcie_size_case{"file_one_byte_over", false, (64 << 20) + 1, REFUSED},
                                         pcie_size_case{"file_of_two_gib", false, off_t{2} << 30, REFUSED},
                                         pcie_size_case{"override_at_the_bound", true, 64 << 20, SENT},
                                         pcie_size_case{"override_of_one_gib", true, off_t{1} << 30, PASSED_OVER},
                                         pcie_size_case{"override_one_byte_over", true, (64 << 20) + 1, PASSED_OVER}),
                         [](const testing::TestParamInfo<pcie_size_case> &p) { return std::string(p.param.name); });

// A firmware file that shrinks, grows or is rewritten in place while it is
// read, at a record boundary, would pass for whole: the download fails with a
// record before its Launch RAM goes, or once the reader finds the end. The
// chip changes the file as the 50th of its 300 Write RAM records comes,
// through the file's path, while the reader holds it open; a part that grew
// is never read.
enum file_change { CUT_TO_50_RECORDS, GROWN_BY_10_RECORDS, REWRITTEN_IN_PLACE };

// How the file changes mid-download, whether a launch follows the records, how many Write RAMs
// reach the chip, and the record expected.
struct changing_file_case {
    const char *name;
    bool override_file; // else the file of -w
    // A launch adds its 7 bytes, turning 2400 into the 2407 named in the records.
    bool launches;      // a Launch RAM after the 300 records
    file_change change;
    // Cut files send exactly 50 records, because the 400 bytes left end there. Grown or rewritten
    // files send all 300.
    size_t records_sent;
    const char *record; // with {path}
};

std::ostream &operator<<(std::ostream &os, const changing_file_case &c) { return os << c.name; }

class ChangingFile : public FirmwareFileTest, public testing::WithParamInterface<changing_file_case> {};

// The file of 300 records changed through its path, while the reader holds
// it open: the same records with other bytes, in place.
void change_file(const std::string &path, file_change change)
{
    if (change == GROWN_BY_10_RECORDS) {
        append_to_file(path, records(10));
    } else if (change == REWRITTEN_IN_PLACE) {
        rewrite_in_place(path, 0, records(300, 0x66));
    } else {
        // 50 * 8 is exactly 50 eight-byte records, so the cut falls on a record boundary and the
        // reader sees no corruption.
        ASSERT_EQ(::truncate(path.c_str(), 50 * 8), 0);
    }
}

// With a launch, the check after the last record stops the Launch RAM from going. Without one, the
// failure comes when the reader reaches the end.
TEST_P(ChangingFile, FailsTheDownloadBeforeItsLaunch)
{
    const changing_file_case &c = GetParam();
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4355C0";
    world.image = records(2);
    const firmware_file named = file_of(c.override_file, "BCM4355C0_new.hcd", "fw.hcd");
    const std::string &shown = named.shown, &path = named.path;
    write_file(path, c.launches ? join({records(300), launch}) : records(300));
    const file_change change = c.change;
    // The hook runs on every packet the chip receives. The file changes once, when the 50th Write
    // RAM has arrived. path and change are captured by value so the hook holds its own copies.
    chip.respond = [path, change](test_chip &seen, const test_chip_packet &) {
        if (seen.of(BCM_OP_WRITE_RAM).size() == 50)
            change_file(path, change);
    };
    const outcome o = download(c.override_file, path);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(chip.of(BCM_OP_WRITE_RAM).size(), c.records_sent);
    EXPECT_TRUE(chip.of(BCM_OP_LAUNCH_RAM).empty());
    EXPECT_TRUE(logged(error_record(c.record, shown))) << log();
    // A change on a record boundary must show up as a changed file, never as a corrupt one.
    EXPECT_FALSE(logged("HCD file corrupt!"));
}

// The sizes in the records are 300 × 8 = 2400 bytes, or 2407 with the launch. A cut after 50
// records leaves 400.
INSTANTIATE_TEST_SUITE_P(
    Files, ChangingFile,
    testing::Values(changing_file_case{"file_cut_between_records", false, false, CUT_TO_50_RECORDS, 50,
                                       "Firmware file {path} ended after 400 of its 2400 bytes: it changed while it "
                                       "was read"},
                    changing_file_case{"file_grown_by_records", false, false, GROWN_BY_10_RECORDS, 300,
                                       "Firmware file {path} went on past its 2400 bytes: it changed while it was "
                                       "read"},
                    changing_file_case{"file_grown_before_its_launch", false, true, GROWN_BY_10_RECORDS, 300,
                                       "Firmware file {path} went on past its 2407 bytes: it changed while it was "
                                       "read"},
                    changing_file_case{"file_rewritten_in_place", false, false, REWRITTEN_IN_PLACE, 300,
                                       "Firmware file {path} kept its 2400 bytes but not its change times: it "
                                       "changed while it was read"},
                    changing_file_case{"file_rewritten_before_its_launch", false, true, REWRITTEN_IN_PLACE, 300,
                                       "Firmware file {path} kept its 2407 bytes but not its change times: it "
                                       "changed while it was read"},
                    changing_file_case{"override_cut_between_records", true, false, CUT_TO_50_RECORDS, 50,
                                       "Firmware file {path} ended after 400 of its 2400 bytes: it changed while it "
                                       "was read"},
                    changing_file_case{"override_grown_before_its_launch", true, true, GROWN_BY_10_RECORDS, 300,
                                       "Firmware file {path} went on past its 2407 bytes: it changed while it was "
                                       "read"},
                    changing_file_case{"override_rewritten_before_its_launch", true, true, REWRITTEN_IN_PLACE, 300,
                                       "Firmware file {path} kept its 2407 bytes but not its change times: it "
                                       "changed while it was read"}),
    [](const testing::TestParamInfo<changing_file_case> &p) { return std::string(p.param.name); });

// On PCIe the file is read whole and sent in one piece: one that changed
// since it was opened is not sent. It changes here when the chip's name is
// asked, between the open and the read (on a device the Wi-Fi driver gives
// that name, and may take its time).
struct pcie_changing_case {
    const char *name;
    bool override_file; // else the file of -w
    file_change change;
    const char *record; // with {path}
};

std::ostream &operator<<(std::ostream &os, const pcie_changing_case &c) { return os << c.name; }

class PcieChangingFile : public FirmwareFileTest, public testing::WithParamInterface<pcie_changing_case> {};

// What the chip-name double changes, and how.
struct pcie_change_state {
    std::string path;
    file_change change;
};
pcie_change_state pcie_change;

// Changes the file each time it is called, then gives the chip name, so the change lands between
// the file's open and its read.
const char *chip_name_as_the_file_changes()
{
    change_file(pcie_change.path, pcie_change.change);
    return world.chip->c_str();
}

// Whatever the change, the image must not reach the PCIe transfer, and the run fails with the
// case's record.
TEST_P(PcieChangingFile, IsNotSent)
{
    const pcie_changing_case &c = GetParam();
    open_route(HCI_BINDING_PCIE);
    world.chip = "BCM4377B2";
    world.image = records(1);
    const firmware_file named = file_of(c.override_file, "BCM4377B2_new.bin", "fw.bin");
    const std::string &shown = named.shown, &path = named.path;
    write_file(path, records(300));
    pcie_change = {path, c.change};
    platform_svc.chip_name = chip_name_as_the_file_changes;
    const outcome o = download(c.override_file, path);
    EXPECT_EQ(o.result, -1);
    EXPECT_TRUE(world.pcie_images.empty());
    EXPECT_TRUE(logged(error_record(c.record, shown))) << log();
}

// A cut file shows up as a short read of 400 of the 2400 bytes expected. Growth and an in-place
// rewrite are caught by the same size and change-time checks as on the UART route.
INSTANTIATE_TEST_SUITE_P(
    Files, PcieChangingFile,
    testing::Values(pcie_changing_case{"file_cut", false, CUT_TO_50_RECORDS,
                                       "download_config_fd_pcie: expected: 2400, returned: 400"},
                    pcie_changing_case{"file_grown", false, GROWN_BY_10_RECORDS,
                                       "Firmware file {path} went on past its 2400 bytes: it changed while it was "
                                       "read"},
                    pcie_changing_case{"file_rewritten_in_place", false, REWRITTEN_IN_PLACE,
                                       "Firmware file {path} kept its 2400 bytes but not its change times: it "
                                       "changed while it was read"},
                    pcie_changing_case{"override_rewritten_in_place", true, REWRITTEN_IN_PLACE,
                                       "Firmware file {path} kept its 2400 bytes but not its change times: it "
                                       "changed while it was read"}),
    [](const testing::TestParamInfo<pcie_changing_case> &p) { return std::string(p.param.name); });

// An override candidate that opens but would not give its bytes, or a link
// in its place that leads to nothing: each is passed over with its record,
// and the catalogue's image goes instead.
struct unusable_candidate {
    // An override candidate built by make at the given path, and the error text its open or read
    // must report.
    const char *name;
    void (*make)(const std::string &path);
    const char *reason;
};

std::ostream &operator<<(std::ostream &os, const unusable_candidate &c) { return os << c.name; }

class UnusableOverride : public BcmTest, public testing::WithParamInterface<unusable_candidate> {};

// Each unusable candidate is logged with its reason and then skipped. The catalogue's one record
// and default name are used, and afterwards no override is found.
TEST_P(UnusableOverride, IsPassedOverWithItsRecord)
{
    const unusable_candidate &c = GetParam();
    open_route(HCI_BINDING_UART);
    world.chip = "BCM4355C0";
    world.properties["ReleaseType"] = "Internal";
    world.default_file = "BCM4355C0_row.hcd";
    world.image = records(1);
    std::filesystem::create_directories(root() + "/etc/strelkit");
    c.make(root() + "/etc/strelkit/BCM4355C0_odd.hcd");

    EXPECT_EQ(bcm({"-W"}).result, 0);
    EXPECT_EQ(world.current_file, "BCM4355C0_row.hcd");
    EXPECT_EQ(chip.opcodes(), (std::vector<uint16_t>{BCM_OP_DOWNLOAD_MINIDRIVER, BCM_OP_WRITE_RAM}));
    EXPECT_TRUE(logged(std::string("error com.orvex.bluetooth Strelkit Firmware file /etc/strelkit/BCM4355C0_odd.hcd "
                                   "cannot be read, ignored: ") +
                       c.reason + "\n"))
        << log();
    EXPECT_FALSE(logged("Have access to file"));
    EXPECT_FALSE(logged("Using non-default firmware"));
    EXPECT_EQ(bcm_find_override_firmware(), nullptr);
}

// /proc/self/mem stats as a regular file, but reading it at offset 0 fails with EIO. A link to
// itself gives ELOOP, and a link to a missing target gives ENOENT.
INSTANTIATE_TEST_SUITE_P(
    Candidates, UnusableOverride,
    testing::Values(
        // A regular file by its status, whose first read fails.
        unusable_candidate{"first_read_fails",
                           [](const std::string &p) { std::filesystem::create_symlink("/proc/self/mem", p); },
                           "Input/output error"},
        unusable_candidate{"link_to_itself", [](const std::string &p) { std::filesystem::create_symlink(p, p); },
                           "Too many levels of symbolic links"},
        unusable_candidate{"link_to_nothing",
                           [](const std::string &p) { std::filesystem::create_symlink(p + ".gone", p); },
                           "No such file or directory"}),
    [](const testing::TestParamInfo<unusable_candidate> &p) { return std::string(p.param.name); });

// The boot script that bcm -v reads is no script when a link to nothing
// stands in its place, and is said so.
TEST_F(BcmTest, FirmwareReportSaysAScriptLinkThatLoops)
{
    // The script's name comes from the hash, by default 40 'a' characters, followed by
    // ".boot.script".
    world.chip = "BCM4377B3";
    world.default_file = "BCM4377B3_row.bin";
    const std::string script = "/etc/strelkit/" + *world.hash + ".boot.script";
    std::filesystem::create_directories(root() + "/etc/strelkit");
    // The link points at its own path under the root, so opening it loops.
    std::filesystem::create_symlink(root() + script, root() + script);
    // With no readable script, -v lists only the default firmware and the chipset.
    EXPECT_EQ(bcm({"-v"}).out, "Default firmware is BCM4377B3_row.bin\nChipset is BCM4377B3\n");
    EXPECT_TRUE(logged("error com.orvex.bluetooth Strelkit Script " + script +
                       " cannot be read, ignored: Too many levels of symbolic links"))
        << log();
}

// A folder given to -w is a read error, not a corrupt file; the result stays.
TEST_F(BcmTest, FolderGivenToWIsAReadError)
{
    // Both routes must report the folder as a read error rather than as a corrupt or short file.
    // close_device lets the next open_route start fresh.
    for (hci_binding route : {HCI_BINDING_UART, HCI_BINDING_PCIE}) {
        SCOPED_TRACE(route);
        open_route(route);
        EXPECT_EQ(bcm({"-w", root()}).result, -1);
        EXPECT_TRUE(logged("error com.orvex.bluetooth Strelkit Error reading HCD file " + root() + ": Is a directory"))
            << log();
        EXPECT_FALSE(logged("HCD file corrupt!"));
        EXPECT_FALSE(logged("expected: "));
        EXPECT_TRUE(world.pcie_images.empty());
        close_device();
    }
}

// A read that fails after the byte held back by a record without parameters
// is that read error too, with the source's own errno.
TEST_F(BcmTest, AReadErrorAfterAHeldByteIsAReadError)
{
    open_route(HCI_BINDING_UART);
    int fds[2];
    // A socket stands in for the firmware file, so a read can fail partway with an errno a regular
    // file could not give.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // A Launch RAM with no parameters, 3 bytes, followed by the first byte of the next record. The
    // reader holds that byte, then reads again.
    const std::vector<uint8_t> stream = join({rec3(BCM_OP_LAUNCH_RAM, {}), octets_from_ints({0x4C})});
    ASSERT_EQ(::write(fds[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    // This byte sits unread in fds[1]'s queue, so closing fds[1] makes the next read on fds[0]
    // fail with ECONNRESET once the stream is drained.
    ASSERT_EQ(::write(fds[0], "x", 1), 1); // left unread: closing resets the connection
    ::close(fds[1]);
    errno = 0;
    // The descriptor form takes the device handle, the source descriptor and the name used in its
    // records.
    EXPECT_EQ(bcm_download_hcd_descriptor(static_cast<int>(current_device.handle), fds[0], "/fw/reset.hcd"), -1);
    EXPECT_EQ(errno, ECONNRESET);
    ::close(fds[0]);
    EXPECT_TRUE(logged("error com.orvex.bluetooth Strelkit Error reading HCD file /fw/reset.hcd: Connection reset by "
                       "peer"))
        << log();
    EXPECT_FALSE(logged("HCD file corrupt!"));
    // The Launch RAM before the failing read was already sent after download mode.
    EXPECT_EQ(chip.opcodes(), (std::vector<uint16_t>{BCM_OP_DOWNLOAD_MINIDRIVER, BCM_OP_LAUNCH_RAM}));
}

// The override search is cached, so bcm_reset_state clears it before each release type. An empty
// file still counts as a candidate.
TEST_F(BcmTest, OverrideOnlyOnTheFourReleaseTypes)
{
    world.chip = "BCM4355C0";
    write_file(root() + "/etc/strelkit/BCM4355C0_b", {});
    for (const char *type : {"Vendor", "Internal", "NonUI", "VendorNonUI"}) {
        bcm_reset_state();
        world.properties["ReleaseType"] = type;
        EXPECT_NE(bcm_find_override_firmware(), nullptr) << type;
    }
    // The match is case-sensitive, since "internal" fails, and an empty type fails too.
    for (const char *type : {"User", "internal", ""}) {
        bcm_reset_state();
        world.properties["ReleaseType"] = type;
        EXPECT_EQ(bcm_find_override_firmware(), nullptr) << type;
    }
    // With no ReleaseType at all, or with no chip name, no override is found.
    world.properties.clear();
    EXPECT_EQ(bcm_find_override_firmware(), nullptr);
    world.properties["ReleaseType"] = "Vendor";
    world.chip.reset();
    EXPECT_EQ(bcm_find_override_firmware(), nullptr);
}

TEST_F(BcmTest, FirmwareReportListsBootScriptFilesThenTheDefault)
{
    world.chip = "BCM4377B3";
    world.default_file = "BCM4377B3_row.bin";
    // Only lines that start with "bcm -w" followed by a path are listed, in order. The numeric -w
    // value, the -W line and the indented line are not listed.
    const std::string script = "bcm -w /fw/one.hcd\nbcm -w 1\nbcm -W\n  bcm -w /x\nbcm -w /fw/last.hcd";
    write_file(root() + "/etc/strelkit/" + *world.hash + ".boot.script", {script.begin(), script.end()});
    outcome o = bcm({"-v"});
    EXPECT_EQ(o.result, 0);
    // Script files come first, then the default firmware, then the chipset.
    EXPECT_EQ(o.out, "File firmware is /fw/one.hcd\nFile firmware is /fw/last.hcd\n"
                     "Default firmware is BCM4377B3_row.bin\nChipset is BCM4377B3\n");

    // A FIFO in the script's place is no script: nothing waits for a writer.
    const std::string fifo = "/etc/strelkit/" + *world.hash + ".boot.script";
    // The script must be removed before a FIFO can take its name.
    ASSERT_EQ(::unlink((root() + fifo).c_str()), 0);
    ASSERT_EQ(::mkfifo((root() + fifo).c_str(), 0600), 0);
    // The FIFO is rejected by its type, so -v does not block waiting for a writer.
    EXPECT_EQ(bcm({"-v"}).out, "Default firmware is BCM4377B3_row.bin\nChipset is BCM4377B3\n");
    EXPECT_TRUE(logged("error com.orvex.bluetooth Strelkit Script " + fifo + " is not a regular file, ignored"));

    // With no chip, default or hash, the report shows "(none)" for both lines and looks for no
    // script.
    world.chip.reset();
    world.default_file.reset();
    world.hash.reset();
    EXPECT_EQ(bcm({"-v"}).out, "Default firmware is (none)\nChipset is (none)\n");
}

// The descriptor form reads the stream to its end but neither closes nor rewinds the descriptor.
TEST_F(BcmTest, DescriptorDownloadLeavesTheDescriptorOpen)
{
    open_route(HCI_BINDING_UART);
    const std::string path = root() + "/fw.hcd";
    write_file(path, join({write_ram, launch}));
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bcm_download_hcd_descriptor(static_cast<int>(current_device.handle), fd), 0);
    // The offset is 9 + 7 = 16 bytes, the end of both records.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(join({write_ram, launch}).size()));
    ::close(fd);
    EXPECT_EQ(chip.opcodes(), (std::vector<uint16_t>{BCM_OP_DOWNLOAD_MINIDRIVER, BCM_OP_WRITE_RAM, BCM_OP_LAUNCH_RAM}));
}

// ":02000004 0021" sets the upper address to 0x0021, so the base is 0x00210000. The data records
// land at 0x00210000 and 0x00210010. The junk line is skipped, and ":00000001" ends the file. The
// first data record is held back and sent after the others.
TEST_F(BcmTest, IntelHexSendsTheFirstDataRecordLast)
{
    open_route(HCI_BINDING_UART);
    const std::string path = root() + "/fw.hex";
    const std::string hex = ":020000040021D9\n"
                            ":04000000AABBCCDDEE\n"
                            "junk line\n"
                            ":0300100011223396\n"
                            ":00000001FF\n";
    write_file(path, {hex.begin(), hex.end()});
    uint32_t launch_address = 0;
    EXPECT_EQ(bcm_load_intel_hex(path.c_str(), &launch_address), 0);
    // The launch address is the base set by the extended linear address record.
    EXPECT_EQ(launch_address, 0x00210000u);
    ASSERT_EQ(chip.commands().size(), 2u);
    EXPECT_EQ(chip.commands()[0].bytes, h4(BCM_OP_WRITE_RAM, {0x10, 0x00, 0x21, 0x00, 0x11, 0x22, 0x33}));
    EXPECT_EQ(chip.commands()[1].bytes, h4(BCM_OP_WRITE_RAM, {0x00, 0x00, 0x21, 0x00, 0xAA, 0xBB, 0xCC, 0xDD}));

    // After use_release_136 the same file fails and nothing is sent.
    use_release_136();
    chip = test_chip{};
    EXPECT_EQ(bcm_load_intel_hex(path.c_str(), &launch_address), -1);
    EXPECT_TRUE(chip.received.empty());
}

} // namespace
