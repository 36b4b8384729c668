// The kernel HCI driver client and its binding against a driver that reads
// and writes the caller's records by address, as a kernel does.
#include "transport/hci_deadline.h"
#include "transport/hci_device.h"
#include "transport/hci_exchange.h"
#include "transport/orvexbt_hci_client.h"
#include "transport/orvexbt_io.h"
#include "os/user_client_wire.h"
#include "temp_device_root.h"
#include "test_driver_server.h"
#include "test_packets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace {

// Reads length bytes at an address in this same process through process_vm_readv, as a kernel
// reads a caller's record by address. It succeeds only when every byte was copied.
bool peer_read(uint64_t address, void *out, size_t length)
{
    iovec local{out, length};
    iovec remote{reinterpret_cast<void *>(address), length};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

// The writing half: it places length bytes at the caller's address and succeeds only on a full
// copy.
bool peer_write(uint64_t address, const void *data, size_t length)
{
    iovec local{const_cast<void *>(data), length};
    iovec remote{reinterpret_cast<void *>(address), length};
    return process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

// One written packet as the driver saw it: the descriptor the client passed, the header read at
// its record_address, and the packet bytes after the header.
struct written_record {
    orvexbt_pipe_descriptor descriptor;
    orvexbt_pipe_record_header header;
    std::vector<uint8_t> packet;
};

// What one read call delivers.
struct scripted_read {
    std::vector<uint8_t> packet; // H4 event, indicator included
    // The number placed in the record header; the client compares it with its receive counter.
    uint8_t sequence = 0;
    // UC_STATUS_ABORTED ends the call with no record. Any other nonzero status is returned, but
    // the record is still written.
    int32_t call_status = 0;
    // With 1 a record is written. With 0 nothing is written, and the result reports zero packets.
    uint8_t packets_done = 1;
    int length_field = -1; // when set, the record claims this length
};

// The driver side: records what was written, delivers what is scripted.
struct fake_hci_driver {
    // The server runs serve on its own thread, so every field below is read and changed under this
    // mutex, and the tests take it too.
    std::mutex mutex;
    std::vector<written_record> written;
    std::deque<scripted_read> reads;
    // Status per selector, 0 to 4. serve refuses any higher selector before indexing.
    int32_t method_status[5] = {};
    // Put into every write result. The result's packet count is 1 only when this is 0.
    int32_t write_result = 0;
    // Counts every read call, including aborted calls and calls that found the script empty.
    int read_calls = 0;
    int reply_delay_ms = 0; // writes and reads answer this late

    test_driver_answer serve(const test_driver_call &call)
    {
        std::lock_guard lock(mutex);
        test_driver_answer answer;
        // Keeps an out-of-range selector from indexing method_status.
        if (call.selector > 4)
            return {UC_STATUS_BAD_ARGUMENT};
        if (call.selector == ORVEXBT_HCI_WRITE || call.selector == ORVEXBT_HCI_READ)
            std::this_thread::sleep_for(std::chrono::milliseconds(reply_delay_ms));
        // The method status comes first; serve_read may replace it for a scripted read.
        answer.status = method_status[call.selector];
        if (call.selector == ORVEXBT_HCI_WRITE)
            serve_write(call, answer);
        else if (call.selector == ORVEXBT_HCI_READ)
            serve_read(call, answer);
        return answer;
    }

    void serve_write(const test_driver_call &call, test_driver_answer &answer)
    {
        // Each orvexbt_pipe_descriptor-sized piece of struct_in is one packet. Each gets its own
        // result, appended in the same order.
        const size_t count = call.struct_in.size() / sizeof(orvexbt_pipe_descriptor);
        for (size_t i = 0; i < count; ++i) {
            written_record record{};
            std::memcpy(&record.descriptor, call.struct_in.data() + i * sizeof(orvexbt_pipe_descriptor),
                        sizeof(orvexbt_pipe_descriptor));
            // A header that cannot be read stops the loop, so that record and the ones after it
            // get no result.
            if (!peer_read(record.descriptor.record_address, &record.header, sizeof(record.header)))
                return;
            // Takes the length the header claims, but never more than ORVEXBT_MAX_WRITE_PACKET.
            record.packet.resize(std::min<size_t>(record.header.length, ORVEXBT_MAX_WRITE_PACKET));
            peer_read(record.descriptor.record_address + ORVEXBT_RECORD_HEADER, record.packet.data(),
                      record.packet.size());
            written.push_back(record);
            const orvexbt_pipe_result result{write_result, static_cast<uint8_t>(write_result == 0), {}};
            const auto *bytes = reinterpret_cast<const uint8_t *>(&result);
            answer.struct_out.insert(answer.struct_out.end(), bytes, bytes + sizeof(result));
        }
    }

    void serve_read(const test_driver_call &call, test_driver_answer &answer)
    {
        ++read_calls;
        orvexbt_pipe_descriptor descriptor{};
        // Only the first descriptor is read; one read delivers one record.
        std::memcpy(&descriptor, call.struct_in.data(), sizeof(descriptor));
        if (reads.empty()) {
            answer.status = UC_STATUS_OFFLINE; // nothing scripted: fail rather than hang
            return;
        }
        scripted_read read = reads.front();
        reads.pop_front();
        // A failing status other than an abort falls through, so the record is still delivered
        // with that status, as the "a failing status with a packet" case needs.
        if (read.call_status != 0 && read.call_status != UC_STATUS_ABORTED) {
            answer.status = read.call_status;
        } else if (read.call_status == UC_STATUS_ABORTED) {
            answer.status = UC_STATUS_ABORTED;
            return;
        }
        if (read.packets_done == 1) {
            std::vector<uint8_t> record(ORVEXBT_RECORD_HEADER + read.packet.size());
            // The length field is the packet size unless length_field overrides it. That override
            // lets a record claim more bytes than it holds.
            const orvexbt_pipe_record_header header{
                static_cast<uint16_t>(read.length_field >= 0 ? read.length_field : read.packet.size()), read.sequence,
                0x5A};
            std::memcpy(record.data(), &header, sizeof(header));
            if (!read.packet.empty())
                std::memcpy(record.data() + ORVEXBT_RECORD_HEADER, read.packet.data(), read.packet.size());
            // Never writes past the capacity the client declared. A record longer than that
            // arrives cut.
            record.resize(std::min<size_t>(record.size(), descriptor.capacity));
            peer_write(descriptor.record_address, record.data(), record.size());
        }
        // Reports the scripted packet count with a status of 0, whatever the call status was.
        const orvexbt_pipe_result result{0, read.packets_done, {}};
        const auto *bytes = reinterpret_cast<const uint8_t *>(&result);
        answer.struct_out.assign(bytes, bytes + sizeof(result));
    }
};

class KernelHci : public testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts with the client closed, both sequence counters at 0, and a blank device
        // record.
        orvexbt_hci_reset_for_tests();
        orvexbt_io_set_counters_for_tests({0, 0});
        hci_device_reset(current_device);
    }
    void TearDown() override { orvexbt_hci_reset_for_tests(); }

    // publish_now false registers the service without publishing it until publish() is called. The
    // 0 passed here is the status the connection is answered with; the refusing server passes
    // UC_STATUS_NOT_PERMITTED there instead.
    std::unique_ptr<test_driver_server> start(bool publish_now = true)
    {
        return std::make_unique<test_driver_server>(
            root, "OrvexBTHci", "OrvexBTHci", [this](const test_driver_call &call) { return driver.serve(call); }, 0,
            publish_now);
    }
    int log_count(std::string_view text) { return root.log_count(text); }

    // Goes through the device's ops table, as the exchange does, rather than calling the client
    // directly.
    int32_t read_event(uint8_t *buffer, uint64_t capacity, uint64_t *length)
    {
        return current_device.ops.read_event(current_device.handle, buffer, capacity, length);
    }

    temp_device_root root;
    fake_hci_driver driver;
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
    // The table holds unsigned codes, and the cast gives the negative int32_t the function takes.
    for (const auto &[code, name] : cases)
        EXPECT_STREQ(orvexbt_ioreturn_name(static_cast<int32_t>(code)), name) << std::hex << code;
}

TEST_F(KernelHci, OpenFindsARegisteredServiceAndFillsTheDevice)
{
    auto server = start();
    // Set beforehand so that the check below shows open leaves it alone.
    current_device.pcie_open = 1;
    ASSERT_EQ(orvexbt_io_open(), 0);
    EXPECT_STREQ(current_device.name, "OrvexBT HCI device");
    EXPECT_EQ(current_device.is_open, 1);
    EXPECT_EQ(current_device.handle, 0u);
    EXPECT_EQ(current_device.pcie_open, 1); // never touched
    EXPECT_EQ(current_device.ops.send_command, &orvexbt_io_send_hci_command);
    // The service was already published, so open found it without waiting.
    EXPECT_EQ(log_count("waiting for first match"), 0);
    EXPECT_EQ(log_count("default com.orvex.bluetooth orvexbt_hci orvexbt_hci_connect: Service OrvexBTHci connected!"), 1);
    EXPECT_EQ(log_count("default com.orvex.bluetooth orvexbt_hci orvexbt_hci_open: Service OrvexBTHci opened!"), 1);

    // A second open only refills the record.
    EXPECT_EQ(orvexbt_io_open(), 0);
    EXPECT_EQ(server->connections(), 1);
    // The second open made no new connection and no second method call; the one call recorded is
    // the first open.
    ASSERT_EQ(server->calls().size(), 1u);
    EXPECT_EQ(server->calls()[0].selector, ORVEXBT_HCI_OPEN);
    EXPECT_EQ(server->open_types(), std::vector<uint32_t>{0});
}

TEST_F(KernelHci, OpenWaitsForALateService)
{
    auto server = start(false);
    // Publishes only after the client has logged that it is waiting. Published any sooner, open
    // would find the service at once and never take the waiting path.
    std::thread late([&] {
        // Publish only once the client is waiting.
        while (log_count("orvexbt_hci_connect: Couldn't find OrvexBTHci service, waiting for first match") == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        server->publish();
    });
    EXPECT_EQ(orvexbt_hci_open(), 0);
    late.join();
    EXPECT_EQ(log_count("waiting for first match"), 1);
    EXPECT_EQ(log_count("DeviceFoundCB: releasing waiting thread"), 1);
    EXPECT_EQ(log_count("Service OrvexBTHci opened!"), 1);
}

TEST_F(KernelHci, FailedOpenMethodKeepsTheConnection)
{
    auto server = start();
    driver.method_status[ORVEXBT_HCI_OPEN] = UC_STATUS_OFFLINE;
    // A snapshot, so that the byte comparison below shows a failed open leaves the device record
    // untouched.
    hci_device before = current_device;
    EXPECT_EQ(orvexbt_io_open(), UC_STATUS_OFFLINE);
    EXPECT_EQ(std::memcmp(&before, &current_device, sizeof(before)), 0);
    EXPECT_EQ(log_count("error com.orvex.bluetooth orvexbt_hci orvexbt_hci_open: method kOrvexBTHciOpen returned "
                        "0xE00002D7 (UC_STATUS_OFFLINE)"),
              1);
    driver.method_status[ORVEXBT_HCI_OPEN] = 0;
    // The retry reuses the same connection: still one connection, now two method calls.
    EXPECT_EQ(orvexbt_io_open(), 0);
    EXPECT_EQ(server->connections(), 1);
    EXPECT_EQ(server->calls().size(), 2u);
}

TEST_F(KernelHci, RefusedConnectionReleasesTheService)
{
    auto refusing = std::make_unique<test_driver_server>(root, "OrvexBTHci", "OrvexBTHci", nullptr,
                                                         UC_STATUS_NOT_PERMITTED);
    // open returns the refusal status itself, and that same code appears in both log records.
    EXPECT_EQ(orvexbt_hci_open(), UC_STATUS_NOT_PERMITTED);
    EXPECT_EQ(log_count("orvexbt_hci_connect: uc_open returned 0xE00002E2"), 1);
    EXPECT_EQ(log_count("orvexbt_hci_open: orvexbt_hci_connect returned 0xE00002E2"), 1);
    EXPECT_EQ(log_count("connected!"), 0);
    EXPECT_FALSE(orvexbt_hci_pipes_info().has_value()); // no service held
}

TEST_F(KernelHci, CallsWhileNotOpened)
{
    orvexbt_pipe_descriptor descriptor{};
    orvexbt_pipe_result result{};
    // 5 is the code StatusNames maps to UC_STATUS_KERNEL_FAILURE. Each call also logs its own "Not
    // opened" record once.
    EXPECT_EQ(orvexbt_hci_close(), 5);
    EXPECT_EQ(orvexbt_hci_write(1, &descriptor), 5);
    EXPECT_EQ(orvexbt_hci_read(1, &descriptor, &result), 5);
    EXPECT_EQ(orvexbt_hci_transport_reset(), 5);
    EXPECT_FALSE(orvexbt_hci_pipes_info().has_value());
    for (const char *text : {"orvexbt_hci_close: Not opened", "orvexbt_hci_write: Not opened",
                             "orvexbt_hci_read: Not opened", "orvexbt_hci_transport_reset: Not opened",
                             "orvexbt_hci_pipes_info: service not opened"})
        EXPECT_EQ(log_count(text), 1) << text;
}

TEST_F(KernelHci, CloseDisconnectsAndTheNextOpenConnectsAnew)
{
    auto server = start();
    // The pipes property is what lets orvexbt_hci_pipes_info have a value while the service is
    // open.
    root.service_property("OrvexBTHci", "pipes", bytes_of("0:cmd,5:evt"));
    ASSERT_EQ(orvexbt_io_open(), 0);
    ASSERT_TRUE(orvexbt_hci_pipes_info().has_value());
    EXPECT_EQ(orvexbt_hci_transport_reset(), 0);
    EXPECT_EQ(log_count("orvexbt_hci_transport_reset: HCI Transport was reset!"), 1);

    // Even a failing close method makes close return 0, marks the device closed and drops the
    // connection.
    driver.method_status[ORVEXBT_HCI_CLOSE] = UC_STATUS_DEVICE_ERROR;
    EXPECT_EQ(current_device.ops.close(0), 0);
    EXPECT_EQ(current_device.is_open, 0);
    EXPECT_EQ(log_count("orvexbt_hci_close: method kOrvexBTHciClose returned 0xE00002E9 (UC_STATUS_DEVICE_ERROR), "
                        "closing the connection"),
              1);
    EXPECT_EQ(log_count("orvexbt_hci_close: Service OrvexBTHci closed and disconnected!"), 1);
    EXPECT_FALSE(orvexbt_hci_pipes_info().has_value());

    ASSERT_EQ(orvexbt_io_open(), 0);
    // The reopen made a second connection, because close had dropped the first.
    EXPECT_EQ(server->connections(), 2);
    EXPECT_STREQ(current_device.name, "OrvexBT HCI device");
}

TEST_F(KernelHci, RecordsAreNumberedAndWrapAfter256)
{
    auto server = start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    const uint8_t reset[] = {0x03, 0x0C, 0x00};
    // 257 commands, so numbering must wrap: the 257th, number 256, is stored as the uint8_t 0.
    for (int i = 0; i < 257; ++i)
        ASSERT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), 0);
    ASSERT_EQ(driver.written.size(), 257u);
    for (size_t i = 0; i < driver.written.size(); ++i)
        ASSERT_EQ(driver.written[i].header.sequence, static_cast<uint8_t>(i)) << i;
    const written_record &first = driver.written.front();
    EXPECT_EQ(first.descriptor.pipe, ORVEXBT_PIPE_COMMANDS);
    EXPECT_EQ(first.descriptor.packet_count, 1);
    EXPECT_EQ(first.descriptor.capacity, 263u);
    // Four bytes: the command indicator 0x01 added in front of the three command bytes.
    EXPECT_EQ(first.header.length, 4);
    EXPECT_EQ(first.header.flags, 0);
    EXPECT_EQ(first.packet, (std::vector<uint8_t>{0x01, 0x03, 0x0C, 0x00}));
    EXPECT_EQ(driver.written.back().header.sequence, 0);
}

TEST_F(KernelHci, SizeLimits)
{
    auto server = start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    std::vector<uint8_t> packet(1031, 0x02);
    // 1031 bytes are refused with 1 before any write and before a transmit number is taken.
    EXPECT_EQ(current_device.ops.write_packet(0, packet.data(), 1031), 1);
    EXPECT_EQ(orvexbt_io_counters_for_tests().transmit, 0); // no number used
    EXPECT_TRUE(driver.written.empty());

    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<uint8_t>(i);
    // 1030 bytes go through as given, with no indicator added: the header length is 1030 and the
    // packet is the same bytes.
    EXPECT_EQ(current_device.ops.write_packet(0, packet.data(), 1030), 0);
    ASSERT_EQ(driver.written.size(), 1u);
    EXPECT_EQ(driver.written[0].header.length, 1030);
    EXPECT_EQ(driver.written[0].descriptor.capacity, 263u); // as the driver knows it
    EXPECT_EQ(driver.written[0].packet, std::vector<uint8_t>(packet.begin(), packet.begin() + 1030));

    std::vector<uint8_t> command(260, 0xAB);
    // With the 0x01 indicator added, a 260-byte command would need 261 bytes and is refused. 259
    // bytes become a record of 260.
    EXPECT_EQ(current_device.ops.send_command(0, command.data(), 260), 1);
    EXPECT_EQ(current_device.ops.send_command(0, command.data(), 259), 0);
    ASSERT_EQ(driver.written.size(), 2u);
    EXPECT_EQ(driver.written[1].header.length, 260);
    EXPECT_EQ(driver.written[1].packet[0], 0x01);
}

TEST_F(KernelHci, WriteStatuses)
{
    auto server = start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    struct write_case {
        const char *name;
        int32_t method_status;
        int32_t result_status;
        int32_t expected;
        const char *record;
    };
    const write_case cases[] = {
        {"sent", 0, 0, 0, nullptr},
        {"no space on a discardable pipe", 0, UC_STATUS_NO_SPACE, 0,
         "default com.orvex.bluetooth orvexbt_hci orvexbt_hci_write: write to discardable pipe 0 failed with no space, "
         "written 0 out of 1 packets"},
        {"input/output error", 0, UC_STATUS_IO_ERROR, -1,
         "error com.orvex.bluetooth orvexbt_hci orvexbt_hci_write: write to non-discardable pipe 0 failed with no "
         "space, written 0 out of 1 packets"},
        {"another status", 0, UC_STATUS_DEVICE_ERROR, -1,
         "orvexbt_hci_write: write to pipe 0 failed with (0xE00002E9, UC_STATUS_DEVICE_ERROR)"},
        {"the call fails", UC_STATUS_WRITE_NOT_SUPPORTED, 0, -1,
         "orvexbt_hci_write: method kOrvexBTHciWrite returned 0xE00002CF (UC_STATUS_WRITE_NOT_SUPPORTED)"},
    };
    const uint8_t reset[] = {0x03, 0x0C, 0x00};
    uint8_t sequence = 0;
    for (const write_case &c : cases) {
        driver.method_status[ORVEXBT_HCI_WRITE] = c.method_status;
        driver.write_result = c.result_status;
        EXPECT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), c.expected) << c.name;
        if (c.record != nullptr) {
            EXPECT_EQ(log_count(c.record), 1) << c.name;
        }
        EXPECT_EQ(orvexbt_io_counters_for_tests().transmit, ++sequence) << c.name; // used up either way
    }
    // The client's own word for a failed packet.
    driver.method_status[ORVEXBT_HCI_WRITE] = 0;
    driver.write_result = UC_STATUS_IO_ERROR;
    // A record built by hand: a header whose length is 4, then an indicator and a three-byte
    // command. It is written straight through orvexbt_hci_write to see the 5 it returns for a
    // failed packet.
    uint8_t record[8] = {4, 0, 0, 0, 0x01, 0x03, 0x0C, 0x00};
    const orvexbt_pipe_descriptor descriptor{0, 1, 0, 263, reinterpret_cast<uintptr_t>(record)};
    EXPECT_EQ(orvexbt_hci_write(1, &descriptor), 5);
}

// A write whose reply did not come by its deadline: the driver had the
// command, so it may reach the chip; the connection is closed on purpose and
// a session opened afresh, numbered from 0.
TEST_F(KernelHci, AWritePastItsDeadlineReopensTheSession)
{
    auto server = start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    // Transmit numbering starts at 5 and receive at 7, so the first write below is numbered 5.
    orvexbt_io_set_counters_for_tests({5, 7});
    // The driver answers after 500 ms, well past the 50 ms deadline set next.
    driver.reply_delay_ms = 500;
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
    // No record speaks of the command as lost, because the driver may have passed it on.
    EXPECT_EQ(log_count("lost"), 0);
    EXPECT_EQ(server->connections(), 2);
    EXPECT_EQ(current_device.is_open, 1);

    driver.reply_delay_ms = 0;
    hci_transfer_begin_for_tests(hci_deadline_after_ms(5000));
    // The next write uses a fresh 5 s deadline and succeeds on the new session, which did not have
    // to reopen.
    EXPECT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), 0);
    EXPECT_FALSE(hci_transfer_end_for_tests().may_have_reached);
    ASSERT_EQ(driver.written.size(), 2u);
    EXPECT_EQ(driver.written[0].header.sequence, 5);
    EXPECT_EQ(driver.written[1].header.sequence, 0); // the new session's first
}

// The session cannot be opened again after a read's time-out (the driver's
// socket has gone): the device is closed, and says so once the exchange has
// said what timed out.
TEST_F(KernelHci, AFailedReopenClosesTheDevice)
{
    auto server = start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    // Removing the registry client entry makes the reopen after the time-out fail. The connect
    // logs 0xE00002F0, the code StatusNames maps to UC_STATUS_NOT_FOUND.
    root.remove("run/strelkit/registry/OrvexBTHci/client");
    driver.reply_delay_ms = 500;
    uint8_t buffer[258];
    uint64_t length = 0;
    hci_transfer_begin_for_tests(hci_deadline_after_ms(50));
    EXPECT_EQ(read_event(buffer, sizeof(buffer), &length), -1);
    const hci_transfer_report closed = hci_transfer_end_for_tests();
    EXPECT_EQ(current_device.is_open, 0);
    EXPECT_FALSE(orvexbt_hci_opened());
    EXPECT_EQ(log_count("orvexbt_hci_read: connection to OrvexBTHci closed after the time-out"), 1);
    EXPECT_EQ(log_count("orvexbt_hci_connect: uc_open returned 0xE00002F0"), 1);
    // The closing message travels in the report, not the log, so the exchange can say it after its
    // own time-out record.
    ASSERT_NE(closed.afterwards, nullptr);
    EXPECT_STREQ(closed.afterwards, "OrvexBTHci could not be opened again after the time-out: the device is closed");
    EXPECT_EQ(log_count("opened afresh"), 0);
    // No event was taken, so the receive counter, reset to 0 in SetUp, stays 0.
    EXPECT_EQ(orvexbt_io_counters_for_tests().receive, 0);
}

TEST_F(KernelHci, ReadDeliversTheEventAfterTheIndicator)
{
    auto server = start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    driver.reads.push_back({h4_event(0x0E, {0x01, 0x03, 0x0C, 0x00}), 0});
    uint8_t buffer[258] = {};
    uint64_t length = 0;
    ASSERT_EQ(read_event(buffer, sizeof(buffer), &length), 0);
    // The H4 indicator is dropped. The buffer holds the event code, the parameter length 4 and the
    // four parameters: 6 bytes in all.
    EXPECT_EQ(length, 6u); // code, length and the parameters
    const uint8_t expected[] = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    EXPECT_EQ(std::memcmp(buffer, expected, sizeof(expected)), 0);
    EXPECT_EQ(orvexbt_io_counters_for_tests().receive, 1);
}

TEST_F(KernelHci, SequenceGapIsLoggedAndResynchronised)
{
    auto server = start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    // The receive counter expects 3 while the record carries 7.
    orvexbt_io_set_counters_for_tests({0, 3});
    driver.reads.push_back({h4_event(0x0E, {1}), 7});
    uint8_t buffer[258];
    uint64_t length = 0;
    // The event is still delivered. The counter moves to one past the number received, 7 + 1 = 8.
    EXPECT_EQ(read_event(buffer, sizeof(buffer), &length), 0);
    EXPECT_EQ(log_count("error com.orvex.bluetooth Strelkit orvexbt_io_get_hci_event: seq_num[pipe=5] mismatch, "
                        "expected 3 received 7"),
              1);
    EXPECT_EQ(log_count("orvexbt_io_get_hci_event: resetting next seq_num to 8"), 1);
    EXPECT_EQ(orvexbt_io_counters_for_tests().receive, 8);
}

TEST_F(KernelHci, AbortedReadsAreRepeated)
{
    auto server = start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    driver.reads.push_back({{}, 0, UC_STATUS_ABORTED});
    driver.reads.push_back({{}, 0, UC_STATUS_ABORTED});
    driver.reads.push_back({h4_event(0x0F, {0, 1, 3, 0x0C}), 0});
    uint8_t buffer[258];
    uint64_t length = 0;
    EXPECT_EQ(read_event(buffer, sizeof(buffer), &length), 0);
    // Two aborts and the event make three calls, and the two aborts log two records.
    EXPECT_EQ(driver.read_calls, 3);
    EXPECT_EQ(buffer[0], 0x0F);
    EXPECT_EQ(log_count("orvexbt_hci_read: method kOrvexBTHciRead was aborted by signal! Read again"), 2);
}

// Each abort is one record and one pause, then the read is asked again: the
// event that follows any number of them is delivered.
TEST_F(KernelHci, EveryAbortIsOneRecordAndTheEventStillComes)
{
    auto server = start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    int records = 0, calls = 0;
    uint8_t sequence = 0;
    // Sequence numbers run 0, 1, 2 across the rounds, matching the receive counter, so no mismatch
    // is logged.
    for (int aborts : {1, 4, 30}) {
        SCOPED_TRACE(aborts);
        for (int i = 0; i < aborts; ++i)
            driver.reads.push_back({{}, 0, UC_STATUS_ABORTED});
        driver.reads.push_back({h4_event(0x0F, {0, 1, 3, 0x0C}), sequence++});
        uint8_t buffer[258] = {};
        uint64_t length = 0;
        hci_transfer_begin_for_tests(hci_deadline_from_now());
        EXPECT_EQ(read_event(buffer, sizeof(buffer), &length), 0);
        (void)hci_transfer_end_for_tests();
        EXPECT_EQ(buffer[0], 0x0F);
        records += aborts;
        calls += aborts + 1;
        // The counts run across rounds: after 1, 4 and 30 aborts, the calls total 2, 7 and 38.
        EXPECT_EQ(driver.read_calls, calls);
        EXPECT_EQ(log_count("orvexbt_hci_read: method kOrvexBTHciRead was aborted by signal! Read again"), records);
    }
    EXPECT_EQ(log_count("seq_num[pipe=5] mismatch"), 0);
    EXPECT_EQ(log_count("UC_STATUS_TIMEOUT"), 0);
    EXPECT_EQ(server->connections(), 1);
}

// A driver that aborts every read: the read ends by its deadline as a read
// that timed out does, and the next one finds a session opened afresh.
TEST_F(KernelHci, AbortsUntilTheDeadlineEndTheReadByIt)
{
    auto server = start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    orvexbt_io_set_counters_for_tests({4, 6});
    constexpr int scripted = 2000; // 20 s of tries at the least
    for (int i = 0; i < scripted; ++i)
        driver.reads.push_back({{}, 0, UC_STATUS_ABORTED});
    uint8_t buffer[258];
    uint64_t length = 0;
    hci_transfer_begin_for_tests(hci_deadline_after_ms(200));
    EXPECT_EQ(read_event(buffer, sizeof(buffer), &length), -1);
    (void)hci_transfer_end_for_tests();
    int calls = 0;
    {
        // Taken under the driver's mutex, so the count and the cleared script do not race a call
        // the server thread may still be serving.
        std::lock_guard lock(driver.mutex);
        calls = driver.read_calls;
        driver.reads.clear();
    }
    // Each try after the first waited its pause of 10 ms within the 200 ms, however slow the machine.
    EXPECT_GE(calls, 1);
    // With 200 ms and a 10 ms pause between tries, at most 1 + 200 / 10 = 21 calls fit.
    EXPECT_LE(calls, 1 + 200 / 10);
    // Every call aborted, so each one logged its record.
    EXPECT_EQ(log_count("orvexbt_hci_read: method kOrvexBTHciRead was aborted by signal! Read again"), calls);
    for (const char *text : {"error com.orvex.bluetooth orvexbt_hci orvexbt_hci_read: method kOrvexBTHciRead returned "
                             "0xE00002D6 (UC_STATUS_TIMEOUT)",
                             "error com.orvex.bluetooth orvexbt_hci orvexbt_hci_read: connection to OrvexBTHci closed "
                             "after the time-out",
                             "default com.orvex.bluetooth orvexbt_hci orvexbt_hci_read: OrvexBTHci opened afresh after "
                             "the time-out"})
        EXPECT_EQ(log_count(text), 1) << text;
    // No UC_STATUS_OFFLINE shows that the script of aborts never ran out before the deadline.
    EXPECT_EQ(log_count("UC_STATUS_OFFLINE"), 0);
    EXPECT_EQ(server->connections(), 2);
    EXPECT_EQ(current_device.is_open, 1);

    // The new session's first event is numbered 0.
    driver.reads.push_back({h4_event(0x0E, {0x01, 0x03, 0x0C, 0x00}), 0});
    hci_transfer_begin_for_tests(hci_deadline_from_now());
    EXPECT_EQ(read_event(buffer, sizeof(buffer), &length), 0);
    (void)hci_transfer_end_for_tests();
    EXPECT_EQ(buffer[0], 0x0E);
    EXPECT_EQ(log_count("seq_num[pipe=5] mismatch"), 0);
    EXPECT_EQ(orvexbt_io_counters_for_tests().receive, 1);
}

TEST_F(KernelHci, FailedReads)
{
    auto server = start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    struct read_case {
        const char *name;
        scripted_read read;
        const char *record;
    };
    const read_case cases[] = {
        {"no packet", {h4_event(0x0E, {1}), 0, 0, 0}, "num_items mismatch, expected 1 received 0"},
        {"the call fails", {{}, 0, UC_STATUS_IO_ERROR, 0},
         "orvexbt_hci_read: method kOrvexBTHciRead returned 0xE00002CA (UC_STATUS_IO_ERROR)"},
        {"a failing status with a packet", {h4_event(0x0E, {1}), 2, UC_STATUS_DEVICE_ERROR, 1},
         "orvexbt_hci_read: method kOrvexBTHciRead returned 0xE00002E9"},
        {"a record of two bytes", {{0x04, 0x0E}, 3}, "record of 2 bytes is too short"},
        {"an empty record", {{}, 4}, "record of 0 bytes is too short"},
    };
    for (const read_case &c : cases) {
        driver.reads.push_back(c.read);
        uint8_t buffer[258];
        // Preset so that the check below shows a failed read leaves length as it was.
        uint64_t length = 12345;
        EXPECT_EQ(read_event(buffer, sizeof(buffer), &length), -1) << c.name;
        EXPECT_EQ(length, 12345u) << c.name; // no length stored
        EXPECT_EQ(log_count(c.record), 1) << c.name;
    }
    EXPECT_EQ(log_count("seq_num[pipe=5] mismatch"), 0); // every number matched
}

TEST_F(KernelHci, LongEventsAreCut)
{
    auto server = start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    std::vector<uint8_t> parameters(198);
    for (size_t i = 0; i < parameters.size(); ++i)
        parameters[i] = static_cast<uint8_t>(i);
    // 198 parameters plus the indicator, code and length byte make a record of 201. Without the
    // indicator, the event is 200.
    driver.reads.push_back({h4_event(0xFF, parameters), 0}); // record length 201
    uint8_t buffer[258] = {};
    uint64_t length = 0;
    // The capacity is 100, so the event is cut to 100 bytes. buffer[2] is parameter 0 and
    // buffer[99] is parameter 97.
    EXPECT_EQ(read_event(buffer, 100, &length), 0);
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(buffer[2], 0);
    EXPECT_EQ(buffer[99], 97);
    EXPECT_EQ(buffer[100], 0); // nothing past the capacity
    EXPECT_EQ(log_count("orvexbt_io_get_hci_event: retlen 200 is bigger then maxsize 100, triming..."), 1);

    // A record claiming more than its capacity holds: cut to the largest event.
    driver.reads.push_back({h4_event(0xFF, std::vector<uint8_t>(255, 0xEE)), 1, 0, 1, 1000});
    uint8_t big[1024] = {};
    EXPECT_EQ(read_event(big, sizeof(big), &length), 0);
    // The 1024-byte buffer does not raise the cut. Byte 256 is the last parameter, and byte 257
    // stays 0.
    EXPECT_EQ(length, 257u);
    EXPECT_EQ(big[256], 0xEE);
    EXPECT_EQ(big[257], 0);
    EXPECT_EQ(log_count("retlen 999 is bigger then maxsize 257"), 1);
}

TEST_F(KernelHci, OperationsWithoutEffect)
{
    auto server = start();
    ASSERT_EQ(orvexbt_io_open(), 0);
    const uint8_t byte = 0xAA;
    // Neither raw bytes nor a speed change is supported here, and both return -1. poll reports 0,
    // and flush and spam change nothing.
    EXPECT_EQ(current_device.ops.send_bytes(0, &byte, 1), -1);
    EXPECT_EQ(current_device.ops.set_speed(0, 115200), -1);
    EXPECT_EQ(current_device.ops.poll(0), 0);
    current_device.ops.flush(0);
    current_device.ops.spam(0);
    // None of these reached the driver; the only call recorded is the open.
    EXPECT_EQ(server->calls().size(), 1u); // only the open
}

} // namespace
