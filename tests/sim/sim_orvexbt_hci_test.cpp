// The kernel HCI driver client and its binding in-process against the
// simulator's driver, which reads and writes the caller's records by address,
// as a kernel does. Faults are the simulator's forms; what the driver took is
// read from its records and the transcript.
#include "sim_fixture.h"
#include "test_packets.h"
#include "transport/hci_deadline.h"
#include "transport/hci_device.h"
#include "transport/hci_exchange.h"
#include "transport/orvexbt_hci_client.h"
#include "transport/orvexbt_io.h"
#include "os/user_client_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

class KernelHci : public testing::Test {
protected:
    void TearDown() override
    {
        orvexbt_hci_reset_for_tests();
        hci_device_reset(current_device);
        sim.stop();
    }

    // The device of the kernel HCI transport, with these faults from the start.
    void start(std::vector<std::string> faults = {})
    {
        ASSERT_TRUE(sim.start("orvexbt-zax", std::move(faults)));
        orvexbt_hci_reset_for_tests();
        orvexbt_io_set_counters_for_tests({0, 0});
        hci_device_reset(current_device);
    }
    // A fault from now on, as --fault FORM gives it.
    void fault(const std::string &form) { ASSERT_TRUE(sim.fault(form)); }
    // The chip sends this packet by itself.
    void chip_sends(const octets &packet)
    {
        sim.with_state([&](sim_device_state &s) { s.chip.send_to_host(packet); });
    }

    int log_count(std::string_view text) const { return sim.log_count(text); }
    bool logged(std::string_view text) const { return sim.logged(text); }

    // The types of the connections opened to the driver, one a connection.
    std::vector<uint32_t> open_types() { return sim.driver_opens("OrvexBTHci"); }
    int connections() { return static_cast<int>(open_types().size()); }
    // The driver's methods called, one a call.
    std::vector<uint32_t> calls() { return sim.driver_calls("OrvexBTHci"); }
    int read_calls()
    {
        const std::vector<uint32_t> all = calls();
        return static_cast<int>(std::count(all.begin(), all.end(), ORVEXBT_HCI_READ));
    }
    std::vector<sim_orvexbt_record> written() { return sim.hci_records(); }

    int32_t read_event(uint8_t *buffer, uint64_t capacity, uint64_t *length)
    {
        return current_device.ops.read_event(current_device.handle, buffer, capacity, length);
    }

    sim_fixture sim;
};

TEST(KernelHciNames, StatusNames)
{
    const std::pair<uint32_t, const char *> cases[] = {
        {0, "UC_STATUS_SUCCESS"},
        {5, "UC_STATUS_KERNEL_FAILURE"},
        {0xE00002BD, "UC_STATUS_NO_MEMORY"},
        {0xE00002C2, "UC_STATUS_BAD_ARGUMENT"},
        {0xE00002CA, "UC_STATUS_IO_ERROR"},
        {0xE00002CD, "UC_STATUS_NOT_OPEN"},
        {0xE00002CE, "UC_STATUS_READ_NOT_SUPPORTED"},
        {0xE00002CF, "UC_STATUS_WRITE_NOT_SUPPORTED"},
        {0xE00002D7, "UC_STATUS_OFFLINE"},
        {0xE00002DB, "UC_STATUS_NO_SPACE"},
        {0xE00002E9, "UC_STATUS_DEVICE_ERROR"},
        {0xE00002EB, "UC_STATUS_ABORTED"},
        {0xE00002F0, "UC_STATUS_NOT_FOUND"},
        {0xE00002BC, "UC_STATUS_ERROR"},
        {1, "UNKNOWN"},
        {0xE00002ED, "UNKNOWN"},
    };
    for (const auto &[code, name] : cases)
        EXPECT_STREQ(orvexbt_ioreturn_name(static_cast<int32_t>(code)), name) << std::hex << code;
}

TEST_F(KernelHci, OpenFindsARegisteredServiceAndFillsTheDevice)
{
    start();
    current_device.pcie_open = 1;
    ASSERT_EQ(orvexbt_io_open(), 0);
    EXPECT_STREQ(current_device.name, "OrvexBT HCI device");
    EXPECT_EQ(current_device.is_open, 1);
    EXPECT_EQ(current_device.handle, 0u);
    EXPECT_EQ(current_device.pcie_open, 1); // never touched
    EXPECT_EQ(current_device.ops.send_command, &orvexbt_io_send_hci_command);
    EXPECT_EQ(log_count("waiting for first match"), 0);
    EXPECT_EQ(log_count("default com.orvex.bluetooth orvexbt_hci orvexbt_hci_connect: Service OrvexBTHci connected!"), 1);
    EXPECT_EQ(log_count("default com.orvex.bluetooth orvexbt_hci orvexbt_hci_open: Service OrvexBTHci opened!"), 1);

    // A second open only refills the record.
    EXPECT_EQ(orvexbt_io_open(), 0);
    EXPECT_EQ(connections(), 1);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0], ORVEXBT_HCI_OPEN);
    EXPECT_EQ(open_types(), std::vector<uint32_t>{0});
}

// The service is registered only once the client waits for it; the session
// then works as any other.
TEST_F(KernelHci, OpenWaitsForALateService)
{
    start({"late:OrvexBTHci=600000"});
    std::thread late([this] {
        for (int i = 0; i < 2000 && !logged("waiting for first match"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sim.with_state([](sim_device_state &s) {
            for (auto &service : s.services)
                if (service->service().name == "OrvexBTHci") {
                    std::string error;
                    service->publish(error);
                }
        });
    });
    EXPECT_EQ(orvexbt_hci_open(), 0);
    late.join();
    EXPECT_EQ(orvexbt_io_open(), 0); // the session stands: only the record is filled
    EXPECT_EQ(log_count("waiting for first match"), 1);
    EXPECT_TRUE(logged("orvexbt_hci_connect: Couldn't find OrvexBTHci service, waiting for first match"));
    EXPECT_EQ(log_count("DeviceFoundCB: releasing waiting thread"), 1);
    EXPECT_EQ(log_count("Service OrvexBTHci opened!"), 1);
    const uint8_t reset[] = {0x03, 0x0C, 0x00};
    ASSERT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), 0);
    uint8_t event[258];
    uint64_t length = 0;
    ASSERT_EQ(current_device.ops.read_event(0, event, sizeof(event), &length), 0);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(event[0], 0x0E);
    ASSERT_TRUE(orvexbt_hci_pipes_info().has_value());
    EXPECT_EQ(orvexbt_hci_transport_reset(), 0);
}

TEST_F(KernelHci, FailedOpenMethodKeepsTheConnection)
{
    start({"method:OrvexBTHci:0=0xE00002D7*1"});
    hci_device before = current_device;
    EXPECT_EQ(orvexbt_io_open(), UC_STATUS_OFFLINE);
    EXPECT_EQ(std::memcmp(&before, &current_device, sizeof(before)), 0);
    EXPECT_EQ(log_count("error com.orvex.bluetooth orvexbt_hci orvexbt_hci_open: method kOrvexBTHciOpen returned "
                        "0xE00002D7 (UC_STATUS_OFFLINE)"),
              1);
    EXPECT_EQ(orvexbt_io_open(), 0);
    EXPECT_EQ(connections(), 1);
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(KernelHci, RefusedConnectionReleasesTheService)
{
    start({"connect:OrvexBTHci=0xE00002E2*1"});
    EXPECT_EQ(orvexbt_hci_open(), UC_STATUS_NOT_PERMITTED);
    EXPECT_EQ(log_count("orvexbt_hci_connect: uc_open returned 0xE00002E2"), 1);
    EXPECT_EQ(log_count("orvexbt_hci_open: orvexbt_hci_connect returned 0xE00002E2"), 1);
    EXPECT_EQ(log_count("connected!"), 0);
    EXPECT_FALSE(orvexbt_hci_pipes_info().has_value()); // no service held
    EXPECT_TRUE(calls().empty());
}

TEST_F(KernelHci, CallsWhileNotOpened)
{
    start();
    orvexbt_pipe_descriptor descriptor{};
    orvexbt_pipe_result result{};
    EXPECT_EQ(orvexbt_hci_close(), 5);
    EXPECT_EQ(orvexbt_hci_write(1, &descriptor), 5);
    EXPECT_EQ(orvexbt_hci_read(1, &descriptor, &result), 5);
    EXPECT_EQ(orvexbt_hci_transport_reset(), 5);
    EXPECT_FALSE(orvexbt_hci_pipes_info().has_value());
    for (const char *text : {"orvexbt_hci_close: Not opened", "orvexbt_hci_write: Not opened",
                             "orvexbt_hci_read: Not opened", "orvexbt_hci_transport_reset: Not opened",
                             "orvexbt_hci_pipes_info: service not opened"})
        EXPECT_EQ(log_count(text), 1) << text;
    EXPECT_EQ(connections(), 0); // nothing reached the driver
}

TEST_F(KernelHci, CloseDisconnectsAndTheNextOpenConnectsAnew)
{
    start({"method:OrvexBTHci:1=0xE00002E9*1"});
    ASSERT_EQ(orvexbt_io_open(), 0);
    const std::optional<os_property> pipes = orvexbt_hci_pipes_info();
    ASSERT_TRUE(pipes.has_value());
    EXPECT_EQ(pipes->text(), "0:command,5:event");
    EXPECT_EQ(orvexbt_hci_transport_reset(), 0);
    EXPECT_EQ(log_count("orvexbt_hci_transport_reset: HCI Transport was reset!"), 1);
    EXPECT_EQ(sim.transcript_count("DRIVER OrvexBTHci transport reset"), 1);

    EXPECT_EQ(current_device.ops.close(0), 0);
    EXPECT_EQ(current_device.is_open, 0);
    EXPECT_EQ(log_count("orvexbt_hci_close: method kOrvexBTHciClose returned 0xE00002E9 (UC_STATUS_DEVICE_ERROR), "
                        "closing the connection"),
              1);
    EXPECT_EQ(log_count("orvexbt_hci_close: Service OrvexBTHci closed and disconnected!"), 1);
    EXPECT_FALSE(orvexbt_hci_pipes_info().has_value());

    ASSERT_EQ(orvexbt_io_open(), 0);
    EXPECT_EQ(connections(), 2);
    EXPECT_STREQ(current_device.name, "OrvexBT HCI device");
}

TEST_F(KernelHci, RecordsAreNumberedAndWrapAfter256)
{
    start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    const uint8_t reset[] = {0x03, 0x0C, 0x00};
    for (int i = 0; i < 257; ++i)
        ASSERT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), 0);
    const std::vector<sim_orvexbt_record> records = written();
    ASSERT_EQ(records.size(), 257u);
    for (size_t i = 0; i < records.size(); ++i)
        ASSERT_EQ(records[i].header.sequence, static_cast<uint8_t>(i)) << i;
    const sim_orvexbt_record &first = records.front();
    EXPECT_EQ(first.descriptor.pipe, ORVEXBT_PIPE_COMMANDS);
    EXPECT_EQ(first.descriptor.packet_count, 1);
    EXPECT_EQ(first.descriptor.capacity, 263u);
    EXPECT_EQ(first.header.length, 4);
    EXPECT_EQ(first.header.flags, 0);
    EXPECT_EQ(first.packet, (std::vector<uint8_t>{0x01, 0x03, 0x0C, 0x00}));
    EXPECT_EQ(records.back().header.sequence, 0);
    EXPECT_EQ(sim.transcript_count("command record"), 0); // the driver found each number in turn
}

TEST_F(KernelHci, SizeLimits)
{
    start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    std::vector<uint8_t> packet(1031, 0x5A);
    packet[0] = 0x02; // ACL data: the chip drops it, the driver takes it
    EXPECT_EQ(current_device.ops.write_packet(0, packet.data(), 1031), 1);
    EXPECT_EQ(orvexbt_io_counters_for_tests().transmit, 0); // no number used
    EXPECT_TRUE(written().empty());

    for (size_t i = 5; i < packet.size(); ++i) // past the ACL header, each byte tells its place
        packet[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(current_device.ops.write_packet(0, packet.data(), 1030), 0);
    ASSERT_EQ(written().size(), 1u);
    EXPECT_EQ(written()[0].header.length, 1030);
    EXPECT_EQ(written()[0].descriptor.capacity, 263u); // as the driver knows it
    EXPECT_EQ(written()[0].packet, std::vector<uint8_t>(packet.begin(), packet.begin() + 1030));

    std::vector<uint8_t> command(260, 0x00);
    command[0] = 0x00; // opcode 0xFC00, 255 parameters and one more byte
    command[1] = 0xFC;
    command[2] = 0xFF;
    EXPECT_EQ(current_device.ops.send_command(0, command.data(), 260), 1);
    EXPECT_EQ(current_device.ops.send_command(0, command.data(), 259), 0);
    ASSERT_EQ(written().size(), 2u);
    EXPECT_EQ(written()[1].header.length, 260);
    EXPECT_EQ(written()[1].packet[0], 0x01);
    EXPECT_EQ(orvexbt_io_counters_for_tests().transmit, 2);
    // The driver saw a 1030-byte packet and a 260-byte command record.
    EXPECT_TRUE(sim.wait_for_transcript("H>C 02 5a 5a"));
    EXPECT_TRUE(sim.wait_for_transcript("H>C 01 00 fc ff"));
    EXPECT_EQ(sim.with_state([](sim_device_state &s) { return s.hci->next_command_sequence(); }), 2);
}

// A record's number is used up whatever its write gives; no space on a
// discardable pipe is no failure.
TEST_F(KernelHci, WriteStatuses)
{
    start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    struct write_case {
        const char *name;
        const char *fault; // from this case on
        int32_t expected;
        const char *record;
    };
    const write_case cases[] = {
        {"the call fails", "method:OrvexBTHci:2=0xE00002D7*1", -1,
         "method kOrvexBTHciWrite returned 0xE00002D7 (UC_STATUS_OFFLINE)"},
        {"no space on a discardable pipe", "pipe:write=0xE00002DB*1", 0,
         "default com.orvex.bluetooth orvexbt_hci orvexbt_hci_write: write to discardable pipe 0 failed with no space, "
         "written 0 out of 1 packets"},
        {"input/output error", "pipe:write=0xE00002CA*1", -1,
         "error com.orvex.bluetooth orvexbt_hci orvexbt_hci_write: write to non-discardable pipe 0 failed with no "
         "space, written 0 out of 1 packets"},
        {"another status", "pipe:write=0xE00002E9*1", -1,
         "orvexbt_hci_write: write to pipe 0 failed with (0xE00002E9, UC_STATUS_DEVICE_ERROR)"},
        {"sent", nullptr, 0, nullptr},
        {"the call is refused", "method:OrvexBTHci:2=0xE00002CF*1", -1,
         "orvexbt_hci_write: method kOrvexBTHciWrite returned 0xE00002CF (UC_STATUS_WRITE_NOT_SUPPORTED)"},
    };
    const uint8_t reset[] = {0x03, 0x0C, 0x00};
    uint8_t sequence = 0;
    for (const write_case &c : cases) {
        if (c.fault != nullptr)
            fault(c.fault);
        EXPECT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), c.expected) << c.name;
        if (c.record != nullptr) {
            EXPECT_EQ(log_count(c.record), 1) << c.name;
        }
        EXPECT_EQ(orvexbt_io_counters_for_tests().transmit, ++sequence) << c.name; // used up either way
    }
    // The one command sent is answered, and the numbers the faults used up are gone: the
    // driver took the records 1 to 4, the failed calls' 0 and 5 never reached it.
    uint8_t event[258];
    uint64_t length = 0;
    EXPECT_EQ(current_device.ops.read_event(0, event, sizeof(event), &length), 0);
    EXPECT_FALSE(sim.wait_for_transcript("command record", std::chrono::milliseconds(0)));
    std::vector<uint8_t> numbers;
    for (const sim_orvexbt_record &r : written())
        numbers.push_back(r.header.sequence);
    EXPECT_EQ(numbers, (std::vector<uint8_t>{1, 2, 3, 4}));

    // The client's own word for a failed packet.
    fault("pipe:write=0xE00002CA*1");
    uint8_t record[8] = {4, 0, 0, 0, 0x01, 0x03, 0x0C, 0x00};
    const orvexbt_pipe_descriptor descriptor{0, 1, 0, 263, reinterpret_cast<uintptr_t>(record)};
    EXPECT_EQ(orvexbt_hci_write(1, &descriptor), 5);
}

// A write whose reply did not come by its deadline: the driver had the
// command, so it may reach the chip; the connection is closed on purpose and
// a session opened afresh, numbered from 0.
TEST_F(KernelHci, AWritePastItsDeadlineReopensTheSession)
{
    start({"method:OrvexBTHci:2=stall:500*1"});
    ASSERT_EQ(orvexbt_io_open(), 0);
    orvexbt_io_set_counters_for_tests({5, 7});
    const uint8_t reset[] = {0x03, 0x0C, 0x00};
    hci_transfer_begin_for_tests(hci_deadline_after_ms(50));
    EXPECT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), -1);
    EXPECT_TRUE(hci_transfer_end_for_tests().may_have_reached);
    for (const char *text : {"error com.orvex.bluetooth orvexbt_hci orvexbt_hci_write: method kOrvexBTHciWrite returned "
                             "0xE00002D6 (UC_STATUS_TIMEOUT)",
                             "error com.orvex.bluetooth orvexbt_hci orvexbt_hci_write: connection to OrvexBTHci "
                             "closed after the time-out",
                             "default com.orvex.bluetooth orvexbt_hci orvexbt_hci_write: OrvexBTHci opened afresh "
                             "after the time-out"})
        EXPECT_EQ(log_count(text), 1) << text;
    EXPECT_EQ(log_count("lost"), 0);
    EXPECT_EQ(connections(), 2);
    EXPECT_EQ(current_device.is_open, 1);

    hci_transfer_begin_for_tests(hci_deadline_after_ms(5000));
    EXPECT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), 0);
    EXPECT_FALSE(hci_transfer_end_for_tests().may_have_reached);
    const std::vector<sim_orvexbt_record> records = written();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].header.sequence, 5);
    EXPECT_EQ(records[1].header.sequence, 0); // the new session's first
}

// The session cannot be opened again after a read's time-out (the driver's
// socket has gone): the device is closed, and says so once the exchange has
// said what timed out.
TEST_F(KernelHci, AFailedReopenClosesTheDevice)
{
    start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    std::filesystem::remove(sim.root() + "/run/strelkit/registry/OrvexBTHci/client");
    uint8_t buffer[258];
    uint64_t length = 0;
    hci_transfer_begin_for_tests(hci_deadline_after_ms(50)); // the chip sends nothing meanwhile
    EXPECT_EQ(read_event(buffer, sizeof(buffer), &length), -1);
    const hci_transfer_report closed = hci_transfer_end_for_tests();
    EXPECT_EQ(current_device.is_open, 0);
    EXPECT_FALSE(orvexbt_hci_opened());
    EXPECT_EQ(log_count("orvexbt_hci_read: connection to OrvexBTHci closed after the time-out"), 1);
    EXPECT_EQ(log_count("orvexbt_hci_connect: uc_open returned 0xE00002F0"), 1);
    ASSERT_NE(closed.afterwards, nullptr);
    EXPECT_STREQ(closed.afterwards, "OrvexBTHci could not be opened again after the time-out: the device is closed");
    EXPECT_EQ(log_count("opened afresh"), 0);
    EXPECT_EQ(orvexbt_io_counters_for_tests().receive, 0);
}

TEST_F(KernelHci, ReadDeliversTheEventAfterTheIndicator)
{
    start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    const uint8_t reset[] = {0x03, 0x0C, 0x00};
    ASSERT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), 0); // its Command Complete is read
    uint8_t buffer[258] = {};
    uint64_t length = 0;
    ASSERT_EQ(read_event(buffer, sizeof(buffer), &length), 0);
    EXPECT_EQ(length, 6u); // code, length and the parameters
    const uint8_t expected[] = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    EXPECT_EQ(std::memcmp(buffer, expected, sizeof(expected)), 0);
    EXPECT_EQ(orvexbt_io_counters_for_tests().receive, 1);
}

TEST_F(KernelHci, SequenceGapIsLoggedAndResynchronised)
{
    start({"pipe:gap=7*1"});
    ASSERT_EQ(orvexbt_io_open(), 0);
    orvexbt_io_set_counters_for_tests({0, 3});
    const uint8_t reset[] = {0x03, 0x0C, 0x00};
    ASSERT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), 0); // its answer is record 0 + 7
    uint8_t buffer[258];
    uint64_t length = 0;
    EXPECT_EQ(read_event(buffer, sizeof(buffer), &length), 0);
    EXPECT_EQ(log_count("error com.orvex.bluetooth Strelkit orvexbt_io_get_hci_event: seq_num[pipe=5] mismatch, "
                        "expected 3 received 7"),
              1);
    EXPECT_EQ(log_count("orvexbt_io_get_hci_event: resetting next seq_num to 8"), 1);
    EXPECT_EQ(orvexbt_io_counters_for_tests().receive, 8);
}

TEST_F(KernelHci, AbortedReadsAreRepeated)
{
    start({"method:OrvexBTHci:3=0xE00002EB*2"});
    ASSERT_EQ(orvexbt_io_open(), 0);
    chip_sends(h4_event(0x0F, {0, 1, 3, 0x0C}));
    uint8_t buffer[258];
    uint64_t length = 0;
    EXPECT_EQ(read_event(buffer, sizeof(buffer), &length), 0);
    EXPECT_EQ(read_calls(), 3);
    EXPECT_EQ(buffer[0], 0x0F);
    EXPECT_EQ(log_count("orvexbt_hci_read: method kOrvexBTHciRead was aborted by signal! Read again"), 2);
}

// Each abort is one record and one pause, then the read is asked again: the
// event that follows any number of them is delivered.
TEST_F(KernelHci, EveryAbortIsOneRecordAndTheEventStillComes)
{
    start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    int records = 0, calls = 0;
    for (int aborts : {1, 4, 30}) {
        SCOPED_TRACE(aborts);
        fault("method:OrvexBTHci:3=0xE00002EB*" + std::to_string(aborts));
        chip_sends(h4_event(0x0F, {0, 1, 3, 0x0C})); // the driver numbers it in turn
        uint8_t buffer[258] = {};
        uint64_t length = 0;
        hci_transfer_begin_for_tests(hci_deadline_from_now());
        EXPECT_EQ(read_event(buffer, sizeof(buffer), &length), 0);
        (void)hci_transfer_end_for_tests();
        EXPECT_EQ(buffer[0], 0x0F);
        records += aborts;
        calls += aborts + 1;
        EXPECT_EQ(read_calls(), calls);
        EXPECT_EQ(log_count("orvexbt_hci_read: method kOrvexBTHciRead was aborted by signal! Read again"), records);
    }
    EXPECT_EQ(log_count("seq_num[pipe=5] mismatch"), 0);
    EXPECT_EQ(log_count("UC_STATUS_TIMEOUT"), 0);
    EXPECT_EQ(connections(), 1);
}

// A driver that aborts every read: the read ends by its deadline as a read
// that timed out does, and the next one finds a session opened afresh.
TEST_F(KernelHci, AbortsUntilTheDeadlineEndTheReadByIt)
{
    start({"method:OrvexBTHci:3=0xE00002EB"});
    ASSERT_EQ(orvexbt_io_open(), 0);
    orvexbt_io_set_counters_for_tests({4, 6});
    uint8_t buffer[258];
    uint64_t length = 0;
    hci_transfer_begin_for_tests(hci_deadline_after_ms(200));
    EXPECT_EQ(read_event(buffer, sizeof(buffer), &length), -1);
    (void)hci_transfer_end_for_tests();
    const int calls = read_calls();
    sim.end_faults();
    // Each try after the first waited its pause of 10 ms within the 200 ms, however slow the machine.
    EXPECT_GE(calls, 1);
    EXPECT_LE(calls, 1 + 200 / 10);
    EXPECT_EQ(log_count("orvexbt_hci_read: method kOrvexBTHciRead was aborted by signal! Read again"), calls);
    for (const char *text : {"error com.orvex.bluetooth orvexbt_hci orvexbt_hci_read: method kOrvexBTHciRead returned "
                             "0xE00002D6 (UC_STATUS_TIMEOUT)",
                             "error com.orvex.bluetooth orvexbt_hci orvexbt_hci_read: connection to OrvexBTHci closed "
                             "after the time-out",
                             "default com.orvex.bluetooth orvexbt_hci orvexbt_hci_read: OrvexBTHci opened afresh after "
                             "the time-out"})
        EXPECT_EQ(log_count(text), 1) << text;
    EXPECT_EQ(log_count("UC_STATUS_OFFLINE"), 0);
    EXPECT_EQ(connections(), 2);
    EXPECT_EQ(current_device.is_open, 1);

    // The new session's first event is numbered 0.
    const uint8_t reset[] = {0x03, 0x0C, 0x00};
    ASSERT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), 0);
    hci_transfer_begin_for_tests(hci_deadline_from_now());
    EXPECT_EQ(read_event(buffer, sizeof(buffer), &length), 0);
    (void)hci_transfer_end_for_tests();
    EXPECT_EQ(buffer[0], 0x0E);
    EXPECT_EQ(log_count("seq_num[pipe=5] mismatch"), 0);
    EXPECT_EQ(orvexbt_io_counters_for_tests().receive, 1);
}

// The chip has an event waiting in each case. The reads that take a record
// come first: one that takes none still counts a number in the binding, not
// in the driver.
TEST_F(KernelHci, FailedReads)
{
    start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    struct read_case {
        const char *name;
        const char *fault;
        const char *record;
    };
    const read_case cases[] = {
        {"a failing status with a packet", "pipe:read=0xE00002E9*1",
         "orvexbt_hci_read: method kOrvexBTHciRead returned 0xE00002E9"},
        {"a record of two bytes", "pipe:cut=2*1", "record of 2 bytes is too short"},
        {"an empty record", "pipe:cut=0*1", "record of 0 bytes is too short"},
        {"no packet", "pipe:empty=1*1", "num_items mismatch, expected 1 received 0"},
        {"the call fails", "method:OrvexBTHci:3=0xE00002CA*1",
         "orvexbt_hci_read: method kOrvexBTHciRead returned 0xE00002CA (UC_STATUS_IO_ERROR)"},
    };
    const uint8_t reset[] = {0x03, 0x0C, 0x00};
    for (const read_case &c : cases) {
        fault(c.fault);
        ASSERT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), 0) << c.name;
        uint8_t buffer[258];
        uint64_t length = 12345;
        EXPECT_EQ(read_event(buffer, sizeof(buffer), &length), -1) << c.name;
        EXPECT_EQ(length, 12345u) << c.name; // no length stored
        EXPECT_EQ(log_count(c.record), 1) << c.name;
    }
    EXPECT_EQ(log_count("seq_num[pipe=5] mismatch"), 0); // every number matched
    EXPECT_EQ(log_count("num_items mismatch"), 2);       // the failing status came with its packet
}

TEST_F(KernelHci, LongEventsAreCut)
{
    start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    std::vector<uint8_t> parameters(198);
    for (size_t i = 0; i < parameters.size(); ++i)
        parameters[i] = static_cast<uint8_t>(i);
    chip_sends(h4_event(0xFF, parameters)); // record length 201
    uint8_t buffer[258] = {};
    uint64_t length = 0;
    EXPECT_EQ(read_event(buffer, 100, &length), 0);
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(buffer[2], 0);
    EXPECT_EQ(buffer[99], 97);
    EXPECT_EQ(buffer[100], 0); // nothing past the capacity
    EXPECT_EQ(log_count("orvexbt_io_get_hci_event: retlen 200 is bigger then maxsize 100, triming..."), 1);

    // A record claiming more than its capacity holds: cut to the largest event.
    fault("pipe:oversize=1000*1");
    chip_sends(h4_event(0xFF, std::vector<uint8_t>(255, 0xEE)));
    uint8_t big[1024] = {};
    EXPECT_EQ(read_event(big, sizeof(big), &length), 0);
    EXPECT_EQ(length, 257u);
    EXPECT_EQ(big[256], 0xEE);
    EXPECT_EQ(big[257], 0);
    EXPECT_EQ(log_count("retlen 999 is bigger then maxsize 257"), 1);
}

TEST_F(KernelHci, OperationsWithoutEffect)
{
    start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    const uint8_t byte = 0xAA;
    EXPECT_EQ(current_device.ops.send_bytes(0, &byte, 1), -1);
    EXPECT_EQ(current_device.ops.set_speed(0, 115200), -1);
    EXPECT_EQ(current_device.ops.poll(0), 0);
    current_device.ops.flush(0);
    current_device.ops.spam(0);
    EXPECT_EQ(calls().size(), 1u); // only the open
}

} // namespace
