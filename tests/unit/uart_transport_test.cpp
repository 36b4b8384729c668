// The UART binding against a pseudo-terminal: what it writes, the line
// settings it leaves, and the H4 reader.
#include "pty_line.h"
#include "transport/hci_deadline.h"
#include "transport/hci_device.h"
#include "transport/hci_exchange.h"
#include "transport/uart_transport.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

class Uart : public testing::Test {
protected:
    // Each test starts and ends with a reset device; TearDown first closes a line the test left
    // open so its descriptor does not outlive the test.
    void SetUp() override { hci_device_reset(current_device); }
    void TearDown() override
    {
        if (current_device.is_open != 0)
            current_device.ops.close(current_device.handle);
        hci_device_reset(current_device);
    }
    void open_line(uint32_t baud = 115200) { ASSERT_EQ(uart_open(line.control().c_str(), baud), 0); }
    uint64_t handle() const { return current_device.handle; }

    // Declared before line, which is built from it, since members are built in declaration order.
    temp_device_root root;
    pty_line line{root};
};

class UartSpeed : public Uart, public testing::WithParamInterface<uint32_t> {};

TEST_P(UartSpeed, OpensRawWithTheExactSpeedAndFlowControl)
{
    open_line(GetParam());
    // termios2 holds the exact rate in c_ispeed and c_ospeed, so rates such as 1500000 or 3000000
    // are checked as they are; the flags below check 8 data bits, RTS/CTS flow control, no parity,
    // and raw input and output.
    const termios2 tio = line.attributes();
    EXPECT_EQ(tio.c_ospeed, GetParam());
    EXPECT_EQ(tio.c_ispeed, GetParam());
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_NE(tio.c_cflag & CREAD, 0u);
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(tio.c_cflag & PARENB, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_NE(tio.c_iflag & IGNPAR, 0u);
    // The device name is "UART - " followed by the control name.
    EXPECT_STREQ(current_device.name, "UART - test.uart");
    EXPECT_EQ(current_device.is_open, 1);
    EXPECT_EQ(current_device.ops.read_event, uart_get_hci_event);
}

INSTANTIATE_TEST_SUITE_P(Speeds, UartSpeed, testing::Values(115200u, 1500000u, 2400000u, 3000000u, 921600u, 9600u));

TEST_F(Uart, SetSpeedChangesTheOpenLine)
{
    open_line();
    EXPECT_EQ(current_device.ops.set_speed(handle(), 3000000), 0);
    EXPECT_EQ(line.attributes().c_ospeed, 3000000u);
}

TEST_F(Uart, WritesCommandsPacketsAndRawBytes)
{
    open_line();
    const uint8_t command[] = {0x03, 0x0C, 0x00};
    EXPECT_EQ(current_device.ops.send_command(handle(), command, sizeof command), 0);
    const uint8_t packet[] = {0x01, 0x14, 0x0C, 0x00};
    EXPECT_EQ(current_device.ops.write_packet(handle(), packet, sizeof packet), 0);
    const uint8_t raw[] = {0xAA, 0x55};
    EXPECT_EQ(current_device.ops.send_bytes(handle(), raw, sizeof raw), 0);
    // A length of 0 writes nothing, so the stream ends with the single AA 55 from send_bytes.
    EXPECT_EQ(uart_write_chunked(handle(), raw, 0, 1), 0);
    // send_command put 01 ahead of the three command bytes, while write_packet and send_bytes sent
    // theirs as given.
    EXPECT_EQ(hex(line.chip_reads()), "01 03 0C 00 01 14 0C 00 AA 55");
}

TEST_F(Uart, ReadsAnEventAfterNoiseAndReportsTheParameterLength)
{
    open_line();
    // 00, 01 and 7F ahead of the 04 indicator are skipped; the buffer gets the event without its
    // indicator, and length is the parameter count, 4.
    line.chip_writes({0x00, 0x01, 0x7F, 0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00});
    uint8_t buffer[258] = {};
    uint64_t length = 0;
    EXPECT_EQ(current_device.ops.read_event(handle(), buffer, sizeof buffer, &length), 0);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(hex(octets(buffer, buffer + 6)), "0E 04 01 03 0C 00");
}

TEST_F(Uart, DropsAclAndScoPacketsBeforeAnEvent)
{
    open_line();
    // The handle bytes 01 20, then length 2C 01, that is 300, little-endian; the payload is all 04
    // so that only skipping by the length keeps those bytes from being read as an event.
    octets stream{0x02, 0x01, 0x20, 0x2C, 0x01}; // ACL, 300 payload octets
    stream.insert(stream.end(), 300, 0x04);
    stream.insert(stream.end(), {0x03, 0x01, 0x00, 0x03, 0x04, 0x04, 0x04}); // SCO, 3 octets
    stream.insert(stream.end(), {0x04, 0x0F, 0x04, 0x00, 0x01, 0x05, 0x0C});
    line.chip_writes(stream);
    uint8_t buffer[258] = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(uart_get_hci_event(handle(), buffer, sizeof buffer, nullptr), 0);
    const std::string complaint = "ACL/SCO DATA?!?!? What do you think I am? A Bluetooth stack?\n";
    // One complaint per dropped packet, ACL then SCO.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), complaint + complaint);
    EXPECT_EQ(hex(octets(buffer, buffer + 6)), "0F 04 00 01 05 0C");
}

TEST_F(Uart, AnEventOf255ParametersNeeds257Bytes)
{
    open_line();
    // Code FF and 255 parameters make 257 bytes after the indicator, so a 258-byte buffer holds it
    // and leaves buffer[257] at 0.
    octets event{0x04, 0xFF, 0xFF};
    event.insert(event.end(), 255, 0x5A);
    line.chip_writes(event);
    uint8_t buffer[258] = {};
    uint64_t length = 0;
    ASSERT_EQ(uart_get_hci_event(handle(), buffer, 258, &length), 0);
    EXPECT_EQ(length, 255u);
    EXPECT_EQ(buffer[256], 0x5A);
    EXPECT_EQ(buffer[257], 0);

    line.chip_writes(event);
    testing::internal::CaptureStderr();
    EXPECT_EQ(uart_get_hci_event(handle(), buffer, 256, &length), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "buffer passed into uart_get_hci_event is too small to hold 257 bytes\n");
    // The parameters left in the stream are skipped as noise by the next read.
    line.chip_writes({0x04, 0x0E, 0x01, 0x07});
    EXPECT_EQ(uart_get_hci_event(handle(), buffer, 258, &length), 0);
    EXPECT_EQ(hex(octets(buffer, buffer + 3)), "0E 01 07");
}

TEST_F(Uart, AReadFailsWhenTheOtherEndGoes)
{
    open_line();
    // With the far end gone the read fails and logs, yet the device stays marked open: a failed
    // read does not close it.
    line.hang_up();
    uint8_t buffer[258];
    EXPECT_EQ(uart_get_hci_event(handle(), buffer, sizeof buffer, nullptr), -1);
    ASSERT_FALSE(root.messages("error").empty());
    EXPECT_EQ(root.messages("error").back().rfind("read() returned ", 0), 0u);
    EXPECT_EQ(current_device.is_open, 1);
}

TEST_F(Uart, PollAndFlush)
{
    open_line();
    EXPECT_EQ(uart_poll(handle()), 0);
    line.chip_writes({0x04, 0x0E, 0x00});
    // The pty hands bytes on asynchronously, so poll is retried up to 100 times, 1 ms apart.
    for (int i = 0; i < 100 && uart_poll(handle()) == 0; ++i)
        usleep(1000);
    EXPECT_EQ(uart_poll(handle()), 1);
    // Flush drops the unread input, so poll is 0 again.
    uart_flush(handle());
    EXPECT_EQ(uart_poll(handle()), 0);
}

TEST_F(Uart, AClosedDescriptorIsNeverUsedAgain)
{
    open_line();
    const uint64_t old = handle();
    // After close, every call with the old handle fails or reports nothing, and no byte reaches
    // the chip side; the device name is kept.
    EXPECT_EQ(uart_close(old), 0);
    EXPECT_EQ(current_device.is_open, 0);
    EXPECT_STREQ(current_device.name, "UART - test.uart");
    const uint8_t raw[] = {0xAA};
    EXPECT_EQ(uart_send_bytes(old, raw, 1), -1);
    EXPECT_EQ(uart_send_hci_command(old, raw, 1), -1);
    EXPECT_EQ(uart_poll(old), 0);
    EXPECT_EQ(uart_get_cts(old), 0);
    EXPECT_EQ(root.messages("info").back(), "CTS is DEASSERTED");
    EXPECT_TRUE(line.chip_reads().empty());
}

// A deadline that falls in the middle of an event cuts it: nothing is shown,
// the cut is noted for the exchange, and before the next command what is left
// of it is drained, so the next answer is read from its own first byte.
TEST_F(Uart, AnEventCutAtTheDeadlineIsDrainedBeforeTheNextCommand)
{
    open_line();
    // Code 0E with length 0A promises 10 parameters but only 3 come, so the packet is cut: 6 bytes
    // of the 13 it needs came, indicator included.
    line.chip_writes({0x04, 0x0E, 0x0A, 0x01, 0x14, 0x0C});
    uint8_t buffer[258] = {};
    uint64_t length = 0;
    testing::internal::CaptureStderr();
    hci_transfer_begin_for_tests(hci_deadline_after_ms(50));
    EXPECT_EQ(uart_get_hci_event(handle(), buffer, sizeof buffer, &length), -1);
    const hci_transfer_report cut = hci_transfer_end_for_tests();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(cut.cut);
    // What came of it, for the exchange to tell whose answer it was.
    EXPECT_EQ(cut.packet.indicator, 0x04);
    EXPECT_EQ(cut.packet.came, 6);
    EXPECT_EQ(cut.packet.whole, 13u);
    EXPECT_EQ(hex(octets(cut.packet.head, cut.packet.head + 5)), "0E 0A 01 14 0C");

    // The rest of the cut event, then the chip falls quiet.
    line.chip_writes({0x00, 0x41, 0x42, 0x04, 0x0E, 0x04, 0x01});
    // The drain owes 13 - 6 = 7 bytes and drops all of them by length, 04 0E among them, then logs
    // the count once.
    uart_bring_in_step(handle());
    EXPECT_EQ(root.log_count("UART: 7 bytes of the event cut at the deadline dropped; the stream is in step again"), 1);
    line.chip_writes({0x04, 0x0E, 0x04, 0x01, 0x01, 0x10, 0x00});
    ASSERT_EQ(uart_get_hci_event(handle(), buffer, sizeof buffer, &length), 0);
    EXPECT_EQ(hex(octets(buffer, buffer + 6)), "0E 04 01 01 10 00");
    // In step, nothing is drained.
    uart_bring_in_step(handle());
    // The substring still matches only the first record, so the second call logged nothing.
    EXPECT_EQ(root.log_count("bytes of the event cut at the deadline dropped"), 1);
}

// The drain drops the rest of the cut packet by its own length, and no more:
// what the chip sent right after it (a late answer) is read whole.
struct rest_case {
    const char *name;
    octets first; // what came before the deadline
    octets rest;  // the rest of that packet
    const char *record;
};

void PrintTo(const rest_case &c, std::ostream *os) { *os << c.name; }

class UartRest : public Uart, public testing::WithParamInterface<rest_case> {};

TEST_P(UartRest, IsDroppedAndTheAnswerAfterItRead)
{
    const rest_case &c = GetParam();
    open_line();
    line.chip_writes(c.first);
    uint8_t buffer[258] = {};
    uint64_t length = 0;
    testing::internal::CaptureStderr();
    hci_transfer_begin_for_tests(hci_deadline_after_ms(50));
    EXPECT_EQ(uart_get_hci_event(handle(), buffer, sizeof buffer, &length), -1);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_TRUE(hci_transfer_end_for_tests().cut);
    octets after = c.rest;
    const octets answer{0x04, 0x0E, 0x04, 0x01, 0x01, 0x10, 0x00};
    after.insert(after.end(), answer.begin(), answer.end());
    line.chip_writes(after);
    // Drops just c.rest, so the answer written right after it is the next event read, and exactly
    // one error record, c.record, is logged.
    uart_bring_in_step(handle());
    EXPECT_EQ(root.messages("error"), std::vector<std::string>{c.record});
    ASSERT_EQ(uart_get_hci_event(handle(), buffer, sizeof buffer, &length), 0);
    EXPECT_EQ(hex(octets(buffer, buffer + 6)), "0E 04 01 01 10 00");
}

// Worked lengths: cut before its length, 04 0E came and the rest is length 02 plus 2 parameters, 3
// bytes; an ACL cut after 02 01 20 still owes its length bytes 03 00, little-endian 3, and 3
// payload bytes, 5 in all.
INSTANTIATE_TEST_SUITE_P(
    Cases, UartRest,
    testing::Values(
        rest_case{"event_cut_in_its_parameters",
                  {0x04, 0x0E, 0x0A, 0x01, 0x14, 0x0C},
                  {0x00, 0x41, 0x42, 0x04, 0x0E, 0x04, 0x01},
                  "UART: 7 bytes of the event cut at the deadline dropped; the stream is in step again"},
        rest_case{"event_cut_before_its_length",
                  {0x04, 0x0E},
                  {0x02, 0x04, 0x0E},
                  "UART: 3 bytes of the event cut at the deadline dropped; the stream is in step again"},
        rest_case{"acl_packet_cut_in_its_header",
                  {0x02, 0x01, 0x20},
                  {0x03, 0x00, 0x04, 0x0E, 0x04},
                  "UART: 5 bytes of the ACL packet cut at the deadline dropped; the stream is in step again"}),
    [](const testing::TestParamInfo<rest_case> &row) { return std::string(row.param.name); });

// Waiting for the first byte of an event is no cut: the stream stays in step.
TEST_F(Uart, ADeadlineBeforeAnEventBeganCutsNothing)
{
    open_line();
    uint8_t buffer[258] = {};
    hci_transfer_begin_for_tests(hci_deadline_after_ms(20));
    EXPECT_EQ(uart_get_hci_event(handle(), buffer, sizeof buffer, nullptr), -1);
    EXPECT_FALSE(hci_transfer_end_for_tests().cut);
    EXPECT_TRUE(root.messages("error").empty());
}

class UartControlName : public Uart, public testing::WithParamInterface<std::string> {};

TEST_P(UartControlName, IsRefusedAndLeavesTheDeviceAsItWas)
{
    // Each bad name is refused before anything is opened: the device stays closed, named <NONE>,
    // with one error record.
    EXPECT_FALSE(uart_control_name_valid(GetParam()));
    EXPECT_EQ(uart_open(GetParam().c_str(), 115200), -1);
    EXPECT_EQ(current_device.is_open, 0);
    EXPECT_STREQ(current_device.name, "<NONE>");
    EXPECT_EQ(root.messages("error").size(), 1u);
}

// Empty, dot names, names with a slash and one of 96 bytes; the test after this one shows that 95
// bytes pass.
INSTANTIATE_TEST_SUITE_P(Invalid, UartControlName,
                         testing::Values("", ".", "..", "../kctl/test.uart", "a/b", std::string(96, 'c')),
                         [](const testing::TestParamInfo<std::string> &p) { return "case" + std::to_string(p.index); });

TEST_F(Uart, ANameOf95BytesIsAccepted)
{
    const std::string name(95, 'c');
    // Makes a pty whose control carries the 95-byte name, so the open can succeed.
    pty_line longer(root, name);
    EXPECT_EQ(uart_open(name.c_str(), 115200), 0);
    EXPECT_EQ(std::string(current_device.name), "UART - " + name);
}

TEST_F(Uart, AMissingControlOrOneThatIsNoTerminalFails)
{
    EXPECT_EQ(uart_open("nosuch", 115200), -1);
    // A plain file where controls are looked up: it is found but fails the terminal ioctl, ENOTTY,
    // unlike the missing name's ENOENT.
    root.touch("run/strelkit/kctl/plain");
    EXPECT_EQ(uart_open("plain", 115200), -1);
    EXPECT_EQ(current_device.is_open, 0);
    const std::vector<std::string> errors = root.messages("error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "connect(nosuch) failed (error = No such file or directory)");
    EXPECT_EQ(errors[1], "connect(plain) failed (error = Inappropriate ioctl for device)");
}

} // namespace
