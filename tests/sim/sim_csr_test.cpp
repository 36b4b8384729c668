// The CSR chip model's BCCMD rows, reached over the simulated UART.
#include "sim_fixture.h"

#include "chips/csr/csr_command.h"
#include "os/little_endian.h"
#include "transport/hci_device.h"
#include "transport/hci_opcodes.h"
#include "transport/uart_transport.h"

#include <gtest/gtest.h>

namespace {

using bytes = std::vector<uint8_t>;
using words = std::vector<uint16_t>;

// H4 vendor command CSR_OP_BCCMD carrying one BCCMD message on channel 0xC2.
bytes bccmd_command(uint16_t type, uint16_t sequence, uint16_t varid, const words &payload)
{
    // Builds the BCCMD message as little-endian 16-bit words: type, then a length in words that
    // counts the five header words, then sequence, varid, a zero status and the payload. Four
    // payload words give a length of 9 words, or 18 bytes.
    bytes message;
    auto put = [&message](uint16_t w) { le_append16(message, w); };
    put(type);
    put(static_cast<uint16_t>(5 + payload.size()));
    put(sequence);
    put(varid);
    put(0);
    for (uint16_t w : payload)
        put(w);
    // H4 command indicator, then the vendor opcode with its low byte first, then a one-byte
    // parameter length covering the channel byte plus the message (1 + 18 = 19 for four payload
    // words), then the channel.
    bytes command{0x01, CSR_OP_BCCMD & 0xFF, CSR_OP_BCCMD >> 8, static_cast<uint8_t>(1 + message.size()), 0xC2};
    command.insert(command.end(), message.begin(), message.end());
    return command;
}

struct bccmd_reply {
    uint16_t type, length, sequence, varid, status;
    words payload;
};

std::optional<bccmd_reply> read_reply(host_uart &host)
{
    const auto event = host.read_event();
    // Indicator, vendor event, length, channel, a whole header.
    if (!event || event->size() < 14 || (*event)[1] != 0xFF || (*event)[3] != 0xC2)
        return std::nullopt;
    // The header words sit at byte offsets 4 to 12, after the indicator, event code, length and
    // channel. Payload words follow from offset 14, and a trailing odd byte is dropped.
    auto word = [&event](size_t i) { return le_get16(*event, i); };
    bccmd_reply r{word(4), word(6), word(8), word(10), word(12), {}};
    for (size_t i = 14; i + 1 < event->size(); i += 2)
        r.payload.push_back(word(i));
    return r;
}

class CsrSimChip : public testing::Test {
protected:
    // Each test gets a freshly started CSR device and a host UART opened on its root at 115200
    // baud. The test stops at once if either step fails.
    void SetUp() override
    {
        ASSERT_TRUE(sim_.start("uart-csr"));
        host_.emplace(sim_.root(), 115200);
        ASSERT_TRUE(host_->ok());
    }
    // Sends one request and returns the next event as a reply, or nullopt when that event is not a
    // BCCMD reply on channel 0xC2.
    std::optional<bccmd_reply> ask(uint16_t type, uint16_t sequence, uint16_t varid, const words &payload)
    {
        host_->write_bytes(bccmd_command(type, sequence, varid, payload));
        return read_reply(*host_);
    }
    sim_fixture sim_;
    std::optional<host_uart> host_; // closed before the device stops
};

TEST_F(CsrSimChip, AnswersVersionRequestsWithTheirSequenceNumbers)
{
    // The payload is filled with 0xFFFF, so the reply shows that the chip overwrites only the
    // first word and echoes the other three.
    const words filled(4, 0xFFFF);
    struct version_case {
        uint16_t varid;
        uint16_t value;
    };
    // Each request uses a new sequence number, so a reply that echoed a stale number would fail.
    uint16_t sequence = 0x1234;
    for (const version_case &c : {version_case{0x281A, 0x0020}, version_case{0x281B, 0x0060},
                                  version_case{0x2819, 0x12E9}}) {
        const auto r = ask(0, sequence, c.varid, filled);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->type, 1);
        EXPECT_EQ(r->length, 9);
        EXPECT_EQ(r->sequence, sequence);
        EXPECT_EQ(r->varid, c.varid);
        EXPECT_EQ(r->status, 0);
        EXPECT_EQ(r->payload, (words{c.value, 0xFFFF, 0xFFFF, 0xFFFF}));
        ++sequence;
    }
}

TEST_F(CsrSimChip, KeepsPskeysAcrossAWarmReset)
{
    // Type 2 sets key 446 to one word, 9830. After the reset, the type 0 reads must still find
    // both its size and its value.
    auto r = ask(2, 1, 0x7003, {446, 1, 0, 9830});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 0);

    // A reset goes unanswered; the next request is served by the rebooted chip.
    host_->write_bytes(bccmd_command(2, 2, 0x4002, {0, 0, 0, 0}));
    // varid 0x3006 reports the key's size in payload[1], which is one word here.
    r = ask(0, 3, 0x3006, {446, 0, 0, 0});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->sequence, 3);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->payload[1], 1);
    r = ask(0, 4, 0x7003, {446, 1, 0, 0});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->payload, (words{446, 1, 0, 9830}));
}

TEST_F(CsrSimChip, TellsItsFaultsApartByStatus)
{
    struct status_case {
        const char *name;
        uint16_t type;
        uint16_t varid;
        words payload;
        uint16_t status;
    };
    const status_case cases[] = {
        {"absent key size", 0, 0x3006, {5, 0, 0, 0}, 3},
        {"absent key", 0, 0x7003, {5, 1, 0, 0}, 3},
        {"unknown varid", 0, 0x1234, {0, 0, 0, 0}, 1},
        {"count beyond the message", 2, 0x7003, {5, 4, 0, 1}, 4},
        {"version is read-only", 2, 0x281A, {0, 0, 0, 0}, 6},
    };
    // Every case sends sequence 9, and the reply must echo it whatever the status.
    for (const status_case &c : cases) {
        const auto r = ask(c.type, 9, c.varid, c.payload);
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(r->sequence, 9) << c.name;
    }

    // A length word that does not match the message.
    bytes command = bccmd_command(0, 10, 0x281A, {0, 0, 0, 0});
    // Byte 7 is the low byte of the length word, coming after the indicator, opcode, parameter
    // length, channel and type. The header now claims 4 words while 9 are sent.
    command[7] = 4;
    host_->write_bytes(command);
    const auto r = read_reply(*host_);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 4);
}

TEST_F(CsrSimChip, AHaltedChipAnswersNothing)
{
    // A set on varid 0x4004 halts the chip. The HCI Read Local Version sent next then gets no
    // event within 50 ms, and the model logs the command instead.
    host_->write_bytes(bccmd_command(2, 1, 0x4004, {0, 0, 0, 0}));
    host_->write_bytes({0x01, 0x01, 0x10, 0x00});
    EXPECT_EQ(host_->read_event(std::chrono::milliseconds(50)), std::nullopt);
    EXPECT_TRUE(sim_.wait_for_transcript("command to a halted chip"));
}

// The tool's csr handler over its own UART binding, against the simulated
// BlueCore: a request sent without waiting is still answered, and the next
// awaited request passes over that older reply to its own.
class CsrThroughTheTool : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim_.start("uart-csr"));
        ASSERT_EQ(uart_open(UART_DEFAULT_CONTROL, 115200), 0);
    }
    // Closes the tool's global device if the test left it open, then resets it, so the next test
    // opens from a clean state.
    void TearDown() override
    {
        if (current_device.is_open != 0)
            current_device.ops.close(current_device.handle);
        hci_device_reset(current_device);
    }
    // Prepends "csr" as argv[0] and ends argv with a null pointer. The pointers refer into line,
    // which lives until the call returns because it is taken by value.
    int csr(std::vector<std::string> line)
    {
        line.insert(line.begin(), "csr");
        std::vector<char *> argv;
        for (std::string &w : line)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        return strelkit_command_csr(static_cast<int>(line.size()), argv.data(), nullptr);
    }

    sim_fixture sim_;
};

TEST_F(CsrThroughTheTool, AnAwaitedRequestSkipsTheReplyOfAnUnawaitedOne)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Asks for loopback mode 1 and two version queries. Each query puts "Build: " on stderr and an
    // "Unknown: 0x12e9" line on stdout, where 0x12e9 is the value the model gives for varid
    // 0x2819.
    EXPECT_EQ(csr({"-l", "1", "-V", "-V"}), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Unable to get CSR specific revision information"), std::string::npos) << err;
    EXPECT_EQ(err, "Chip now in PCM Loopback Mode 1\n"
                   "CSR BlueCore Version 0x0020, Revision 0x0060, Build: CSR BlueCore Version 0x0020, Revision "
                   "0x0060, Build: ")
        << err;
    EXPECT_EQ(out, "Unknown: 0x" + std::string("12e9") + "\nUnknown: 0x12e9\n");
    // The loopback setting must have reached the chip model's state, not only the tool's output.
    sim_.with_state([](sim_device_state &state) { EXPECT_EQ(state.chip.state().pcm_loopback_mode, 1); });
}

} // namespace
