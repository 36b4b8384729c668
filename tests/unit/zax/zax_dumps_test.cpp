// The debug dumps of zax -c and -s, read from a UART descriptor.
#include "zax/zax_fixture.h"

#include "chips/zax/zax.h"
#include "os/unique_fd.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Puts one end of a local socket pair in place as the chip's UART line, so each test writes the
// chip's bytes into the other end.
class Dumps : public ZaxTest {
protected:
    void SetUp() override
    {
        ZaxTest::SetUp();
        // SOCK_CLOEXEC keeps both descriptors from surviving an exec.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line_), 0);
        // The base SetUp installed the chip on the UART binding; reinstalling with line_[0] makes
        // the dumps read this socket.
        reinstall(HCI_BINDING_UART, line_[0]);
    }
    void TearDown() override
    {
        ::close(line_[0]);
        ::close(line_[1]);
        ZaxTest::TearDown();
    }
    // What the chip sends, then the end of the line (or not).
    void chip_sends(const std::vector<uint8_t> &bytes, bool then_end = true)
    {
        // A short write would leave the line holding fewer bytes than the test checks for, so the
        // whole write is asserted.
        ASSERT_EQ(::write(line_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // Shutting the write side lets the reader see end of file once the bytes are consumed;
        // leaving it open makes reads wait instead.
        if (then_end)
            ::shutdown(line_[1], SHUT_WR);
    }
    // lstat reports a link at the path as itself, not its target. The mask keeps only the
    // permission bits, so 0600 compares exactly.
    mode_t mode_of(const std::string &device_path) const
    {
        struct stat st {};
        EXPECT_EQ(::lstat((root() + device_path).c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // line_[0] is the side zax reads and line_[1] is the test's side; TearDown closes both before
    // the base fixture tears down.
    int line_[2] = {-1, -1};
};

// The payload 7, 200, 13 is written to the file as decimal digits with no separator, "720013",
// while standard error shows hex. The file is created with mode 0600.
TEST_F(Dumps, AclPacketToTheFileInDecimal)
{
    chip_sends(octets({2, 0x01, 0x20, 0x03, 0x00, 7, 200, 13}));
    outcome o = zax({"-c"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "ACL data header 4 bytes=0x1, 0x20, 0x3, 0x0\nACL data length=3\n"
                     "Data 0 = 0x7\nData 1 = 0xc8\nData 2 = 0xd\n");
    EXPECT_EQ(read_file("/var/log/strelkit/acl_data.txt"), "720013");
    EXPECT_EQ(mode_of("/var/log/strelkit/acl_data.txt"), 0600u);
}

TEST_F(Dumps, AclReadsAtMost256Bytes)
{
    // The 16-bit length is little-endian: 0x2C, 0x01 is 0x012C.
    std::vector<uint8_t> packet = octets({2, 0x01, 0x20, 0x2C, 0x01}); // 300 bytes announced
    packet.resize(packet.size() + 300, 1);
    chip_sends(packet);
    outcome o = zax({"-c"});
    EXPECT_EQ(o.result, 0);
    EXPECT_NE(o.err.find("ACL data length=300\n"), std::string::npos);
    // Only 256 of the 300 bytes are read: two header lines plus one line per byte, and 256 '1'
    // digits in the file.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2 + 256);
    EXPECT_EQ(read_file("/var/log/strelkit/acl_data.txt"), std::string(256, '1'));
}

// A first byte other than 2 is not ACL. Its value is printed and nothing is dumped.
TEST_F(Dumps, AclWithoutData)
{
    chip_sends(octets({5}));
    EXPECT_EQ(zax({"-c"}).err, "No ACL data, first byte=5\n");
}

// End of file before any byte still gives 0 for -c.
TEST_F(Dumps, AclLineEndsBeforeAnyByteOrInsideThePacket)
{
    chip_sends({});
    outcome o = zax({"-c"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "No ACL data: the line ended before any byte\n");
}

// A first byte that never came is said, on standard error and as an error
// record, and no byte value is shown for it.
struct no_byte_case {
    const char *name;
    const char *option;
    bool folder_as_line;       // the line's reads fail
    std::vector<uint8_t> sent; // else what the chip sends before the line ends
    // For the same missing byte, -c returns 0 and -s returns 1.
    int result;
    std::string err; // its last line is the error record too
};

std::ostream &operator<<(std::ostream &os, const no_byte_case &c) { return os << c.name; }

class NoFirstByte : public Dumps, public testing::WithParamInterface<no_byte_case> {};

// Reading from a directory descriptor fails with EISDIR, printed as "Is a directory".
TEST_P(NoFirstByte, IsSaidWithoutAValue)
{
    const no_byte_case &c = GetParam();
    // os_unique_fd holds the directory descriptor for the whole test, so the installed line stays
    // open until the end.
    os_unique_fd folder;
    if (c.folder_as_line) {
        folder.reset(::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder);
        reinstall(HCI_BINDING_UART, folder.get());
    } else {
        chip_sends(c.sent);
    }
    outcome o = zax({c.option});
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.err, c.err);
    // Searching back from size() - 2 skips the final newline, so last is the newline before the
    // last line. With a single line rfind gives npos and the whole text is the record.
    const size_t last = c.err.rfind('\n', c.err.size() - 2);
    const std::string record = c.err.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_TRUE(logged("error com.orvex.bluetooth Strelkit " + record)) << log();
}

// The last case applies the rule per packet: after one whole SCO packet, end of file is reported
// as "No more SCO data".
INSTANTIATE_TEST_SUITE_P(
    Lines, NoFirstByte,
    testing::Values(
        no_byte_case{"acl_read_fails", "-c", true, {}, 0, "No ACL data: reading the line failed: Is a directory\n"},
        no_byte_case{"sco_line_ends", "-s", false, {}, 1, "No SCO data: the line ended before any byte\n"},
        no_byte_case{"sco_read_fails", "-s", true, {}, 1, "No SCO data: reading the line failed: Is a directory\n"},
        no_byte_case{"sco_line_ends_after_a_packet", "-s", false, octets({3, 0x01, 0x00, 0}), 1,
                     "header=0x3\ncount = 1, length=0\nNo more SCO data: the line ended before any byte\n"}),
    [](const testing::TestParamInfo<no_byte_case> &p) { return std::string(p.param.name); });

// A packet whose first byte came but not its rest: every further read of it
// keeps one deadline from that byte, and the cut is said on standard error
// and as an error record. These cases sleep out the deadline ("waits").
struct cut_case {
    const char *name;
    const char *option;
    std::vector<uint8_t> sent; // then the chip sends nothing, and the line stays
    std::string err;           // its last line is the error record too
    std::string dumped;        // what the dump file holds afterwards
};

std::ostream &operator<<(std::ostream &os, const cut_case &c) { return os << c.name; }

class CutPacket : public Dumps, public testing::WithParamInterface<cut_case> {};

TEST_P(CutPacket, EndsAtItsDeadlineAndSaysHowMuchCame)
{
    const cut_case &c = GetParam();
    // The line stays open, so the reader waits for the rest of the packet until its deadline.
    chip_sends(c.sent, false);
    outcome o = zax({c.option});
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.err, c.err);
    const size_t last = c.err.rfind('\n', c.err.size() - 2);
    const std::string record = c.err.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_TRUE(logged("error com.orvex.bluetooth Strelkit " + record)) << log();
    EXPECT_EQ(read_file(std::string("/var/log/strelkit/") + (c.option == std::string("-c") ? "acl" : "sco") +
                        "_data.txt"),
              c.dumped);
}

// Counts are of the part being read: ACL headers are 4 bytes, SCO headers 3 and event headers 2.
// Data and parameter counts come from the announced length. A cut packet dumps nothing; only a
// whole packet before it (0x55) stays in the SCO file.
INSTANTIATE_TEST_SUITE_P(
    Dumps, CutPacket,
    testing::Values(
        cut_case{"acl_lone_indicator", "-c", octets({2}),
                 "ACL data: the packet was cut at the deadline: 0 of 4 header bytes came within 10000 ms\n", ""},
        cut_case{"acl_header_cut", "-c", octets({2, 0x01, 0x20}),
                 "ACL data: the packet was cut at the deadline: 2 of 4 header bytes came within 10000 ms\n", ""},
        cut_case{"acl_header_announcing_10_bytes", "-c", octets({2, 0x01, 0x20, 10, 0}),
                 "ACL data header 4 bytes=0x1, 0x20, 0xa, 0x0\nACL data length=10\n"
                 "ACL data: the packet was cut at the deadline: 0 of 10 data bytes came within 10000 ms\n",
                 ""},
        cut_case{"sco_lone_indicator", "-s", octets({3}),
                 "header=0x3\nSCO data: the packet was cut at the deadline: 0 of 3 header bytes came within 10000 ms\n",
                 ""},
        cut_case{"sco_data_cut", "-s", octets({3, 0x01, 0x00, 4, 0xAA}),
                 "header=0x3\nSCO data: the packet was cut at the deadline: 1 of 4 data bytes came within 10000 ms\n",
                 ""},
        // Each packet has its own deadline, from its own first byte.
        cut_case{"sco_cut_after_a_whole_packet", "-s", octets({3, 0x01, 0x00, 1, 0x55, 3, 0x01}),
                 "header=0x3\ncount = 1, length=1\nheader=0x3\n"
                 "SCO data: the packet was cut at the deadline: 1 of 3 header bytes came within 10000 ms\n",
                 "\x55"},
        cut_case{"event_header_cut", "-s", octets({4, 0x0E}),
                 "header=0x4\nEvent data: the packet was cut at the deadline: 1 of 2 header bytes came within 10000 "
                 "ms\n",
                 ""},
        cut_case{"event_parameters_cut", "-s", octets({4, 0x0E, 3, 0x01}),
                 "header=0x4\nEvent opcode=0xe, length=3\n"
                 "Event data: the packet was cut at the deadline: 1 of 3 parameter bytes came within 10000 ms\n",
                 ""}),
    [](const testing::TestParamInfo<cut_case> &p) { return std::string(p.param.name); });

// End of file after two header bytes makes -c return 1.
TEST_F(Dumps, AclHeaderCutShort)
{
    chip_sends(octets({2, 1, 0x20}));
    EXPECT_EQ(zax({"-c"}).result, 1);
}

// -s reads packets in a loop. SCO payloads go to the file, event parameters are printed after
// "R:", and the SCO count rises with each SCO packet. An unknown indicator (9) ends the loop with
// result 0.
TEST_F(Dumps, ScoAndEventsUntilAnotherIndicator)
{
    chip_sends(octets({3, 0x01, 0x00, 2, 0xAB, 0xCD, 4, 0x0E, 1, 0x7F, 3, 0x01, 0x00, 0, 9}));
    outcome o = zax({"-s"});
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.err, "header=0x3\ncount = 1, length=2\n"
                     "header=0x4\nEvent opcode=0xe, length=1\nR: 0x7f\n"
                     "header=0x3\ncount = 2, length=0\n"
                     "header=0x9\nNo H4 data, first byte=9, finish reading\n");
    EXPECT_EQ(read_file("/var/log/strelkit/sco_data.txt"), "\xAB\xCD");
    EXPECT_EQ(mode_of("/var/log/strelkit/sco_data.txt"), 0600u);
}

// An SCO packet that announces 4 data bytes but ends after 2 gives 1.
TEST_F(Dumps, ScoEndsWithOneOnAnyFailure)
{
    chip_sends(octets({3, 0x01, 0x00, 4, 1, 2}));
    EXPECT_EQ(zax({"-s"}).result, 1);
}

// On a non-blocking line each read returns at once with no data, so the part's loop ends by its
// call count. The pauses are recorded by the double, not slept.
TEST_F(Dumps, ScoPartGivesUpAfterItsCallLimit)
{
    ASSERT_EQ(fcntl(line_[0], F_SETFL, O_NONBLOCK), 0);
    chip_sends(octets({3, 0x01}), false);
    EXPECT_EQ(zax({"-s"}).result, 1);
    EXPECT_EQ(doubles.pauses.size(), 29999u - 1u); // every call after the one byte waited 1 ms
}

// On the kernel HCI binding, both dumps refuse with 1 before any file is created.
TEST_F(Dumps, OnlyOnTheUart)
{
    reinstall(HCI_BINDING_KERNEL_HCI, 0);
    for (const char *option : {"-c", "-s"}) {
        outcome o = zax({option});
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.err, "The debug dumps read the UART transport only\n");
    }
    EXPECT_FALSE(std::filesystem::exists(root() + "/var/log/strelkit/acl_data.txt"));
}

// A symbolic link at the dump path makes the open fail with result 1, and the link's target keeps
// its contents.
TEST_F(Dumps, NeverWriteThroughALink)
{
    std::filesystem::create_directories(root() + "/var/log/strelkit");
    const std::string target = put_text("/elsewhere.txt", "keep");
    std::filesystem::create_symlink(target, root() + "/var/log/strelkit/acl_data.txt");
    chip_sends(octets({2, 1, 0x20, 1, 0, 5}));
    outcome o = zax({"-c"});
    EXPECT_EQ(o.result, 1);
    EXPECT_NE(o.err.find("Unable to open " + root() + "/var/log/strelkit/acl_data.txt: "), std::string::npos);
    EXPECT_EQ(read_file("/elsewhere.txt"), "keep");
}

} // namespace
