// The PCIe transport client with the stand-in library against the simulated
// device's endpoint and module driver, in-process.
#include "orvex_converged_transport.h"
#include "orvex_pcie_endpoint.h"
#include "sim_fixture.h"
#include "temp_device_root.h"
#include "test_socket_io.h"
#include "transport/hci_deadline.h"
#include "transport/hci_device.h"
#include "transport/hci_exchange.h"
#include "transport/pcie_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
#include <zlib.h>

namespace {

// A transport the endpoint was asked for, as its note tells it.
struct pcie_hello {
    uint32_t kind;
    uint32_t ring_depth;
    uint32_t flags;
};

class Pcie : public testing::Test {
protected:
    void SetUp() override
    {
        pcie_reset_for_tests();
        hci_device_reset(current_device);
        root.emplace();
        install_pcie_library();
    }
    void TearDown() override { pcie_reset_for_tests(); }

    // The simulated PCIe device on a fresh root (and log) of its own.
    void start(std::vector<std::string> faults = {})
    {
        sim.stop();
        root.emplace();
        ASSERT_TRUE(sim.start("pcie-bcm", std::move(faults), root->path()));
        pcie_reset_for_tests();
        hci_device_reset(current_device);
    }
    // A fault form that holds from now on, as between the steps of a case.
    void fault(const std::string &form) { ASSERT_TRUE(sim.fault(form)); }
    void install_pcie_library()
    {
        std::string error;
        ASSERT_TRUE(sim_pcie_install_library(root->path(), error)) << error;
    }

    int log_count(std::string_view text) { return root->log_count(text); }
    bool logged(std::string_view text) { return log_count(text) > 0; }
    // The status callback runs on the PCIe queue: wait for its record.
    bool wait_for_log(std::string_view text)
    {
        for (int i = 0; i < 1000 && log_count(text) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return log_count(text) > 0;
    }
    int32_t send(std::vector<uint8_t> command)
    {
        return current_device.ops.send_command(current_device.handle, command.data(), command.size());
    }
    int32_t read(uint8_t *buffer, uint64_t capacity, uint64_t *length)
    {
        return current_device.ops.read_event(current_device.handle, buffer, capacity, length);
    }

    // What the endpoint saw, from the transcript: "PCIE BTI transport
    // created (ring 1000, flags 0)" a hello, "H>C 01 03 0c 00" a command the
    // chip took (here without its indicator).
    std::vector<pcie_hello> hellos()
    {
        std::vector<pcie_hello> found;
        for (const std::string &line : sim.transcript()) {
            const size_t at = line.find("PCIE ");
            char kind[4] = {};
            pcie_hello hello{};
            if (at != std::string::npos &&
                std::sscanf(line.c_str() + at, "PCIE %3s transport %*s (ring %u, flags %u)", kind, &hello.ring_depth,
                            &hello.flags) == 3) {
                hello.kind = std::strcmp(kind, "BTI") == 0 ? ORVEX_CT_KIND_BTI : ORVEX_CT_KIND_HCI;
                found.push_back(hello);
            }
        }
        return found;
    }
    std::vector<std::vector<uint8_t>> commands()
    {
        std::vector<std::vector<uint8_t>> found;
        for (const std::string &line : sim.transcript()) {
            const size_t at = line.find("H>C 01 ");
            if (at == std::string::npos)
                continue;
            std::istringstream text(line.substr(at + 7));
            std::vector<uint8_t> command;
            for (unsigned byte = 0; text >> std::hex >> byte;)
                command.push_back(static_cast<uint8_t>(byte));
            found.push_back(command);
        }
        return found;
    }
    unsigned images_taken()
    {
        return sim.with_state([](sim_device_state &s) { return s.pcie->images(); });
    }
    std::vector<uint8_t> last_image()
    {
        return sim.with_state([](sim_device_state &s) { return s.pcie->last_image(); });
    }

    std::optional<temp_device_root> root;
    sim_fixture sim; // after the root: it stops first
};

TEST_F(Pcie, MissingLibraryIsTriedOnce)
{
    start();
    root->remove("usr/lib/OrvexConvergedTransport.dylib");
    const hci_device before = current_device;
    EXPECT_EQ(pcie_open_device(), -1);
    EXPECT_EQ(log_count("error com.orvex.bluetooth Strelkit PCIe failed to dlopen " + root->path() +
                        "/usr/lib/OrvexConvergedTransport.dylib, error: "),
              1);
    install_pcie_library(); // appearing later changes nothing for this process
    EXPECT_EQ(pcie_open_device(), -1);
    EXPECT_EQ(log_count("failed to dlopen"), 1);
    EXPECT_EQ(log_count("error com.orvex.bluetooth Strelkit PCIe failed to load transport library"), 2);
    EXPECT_EQ(std::memcmp(&before, &current_device, sizeof(before)), 0);
}

TEST_F(Pcie, IncompleteLibraryIsRefused)
{
    // A library without the entry points: the one that holds crc32.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&crc32), &info), 0);
    root->remove("usr/lib/OrvexConvergedTransport.dylib");
    std::filesystem::create_symlink(info.dli_fname, root->path() + "/usr/lib/OrvexConvergedTransport.dylib");
    EXPECT_EQ(pcie_load_transport_library(), 0);
    EXPECT_EQ(log_count("PCIe failed to dlsym OrvexConvergedTransportInitParameters, error: "), 1);
}

TEST_F(Pcie, FirstOpenUsesTheBootTransport)
{
    start();
    current_device.pcie_open = 0;
    ASSERT_EQ(pcie_open_device(), 0);
    EXPECT_STREQ(current_device.name, "PCIE");
    EXPECT_EQ(current_device.is_open, 1);
    EXPECT_EQ(current_device.pcie_open, 1);
    EXPECT_EQ(current_device.handle, 0u);
    EXPECT_EQ(log_count("info com.orvex.bluetooth Strelkit PCIe creating BTI transport"), 1);
    EXPECT_EQ(log_count("info com.orvex.bluetooth Strelkit PCIe successfully created BTI transport"), 1);
    EXPECT_TRUE(wait_for_log("info com.orvex.bluetooth Strelkit PCIe BTI transport got status 1 with args (nil) and "
                             "(nil)"));
    ASSERT_EQ(hellos().size(), 1u);
    EXPECT_EQ(hellos()[0].kind, ORVEX_CT_KIND_BTI);
    EXPECT_EQ(hellos()[0].ring_depth, 1000u);
    EXPECT_EQ(hellos()[0].flags, 0u); // as the library filled it

    // HCI traffic on the boot transport fails at once.
    EXPECT_EQ(send({0x03, 0x0C, 0x00}), -1);
    EXPECT_EQ(log_count("error com.orvex.bluetooth Strelkit PCIe write failed: ret 0, written 0, expected 3"), 1);
    uint8_t buffer[258];
    uint64_t length = 99;
    EXPECT_EQ(read(buffer, sizeof(buffer), &length), -1);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(log_count("error com.orvex.bluetooth Strelkit PCIe read failed: requested 258, received 0"), 1);
    EXPECT_EQ(current_device.is_open, 1); // the transport stays

    EXPECT_EQ(current_device.ops.close(0), 0);
    EXPECT_EQ(current_device.is_open, 0);
    EXPECT_EQ(current_device.pcie_open, 0);
    EXPECT_EQ(log_count("failed to free"), 0);
    pcie_close_transport(); // nothing open: nothing happens
    EXPECT_EQ(log_count("failed to free"), 0);
}

TEST_F(Pcie, FallsBackToTheOtherTransport)
{
    start({"pcie:running=1"}); // firmware already runs: no boot transport
    ASSERT_EQ(pcie_open_device(), 0);
    EXPECT_EQ(log_count("PCIe creating BTI transport"), 1);
    EXPECT_EQ(log_count("error com.orvex.bluetooth Strelkit PCIe failed to create BTI transport"), 1);
    EXPECT_EQ(log_count("PCIe creating HCI transport"), 1);
    EXPECT_EQ(log_count("PCIe successfully created HCI transport"), 1);
    ASSERT_EQ(hellos().size(), 2u);
    EXPECT_EQ(hellos()[1].kind, ORVEX_CT_KIND_HCI);
    EXPECT_EQ(hellos()[1].flags & ORVEX_CT_FLAG_HCI, ORVEX_CT_FLAG_HCI);
    EXPECT_EQ(pcie_fw_loaded, 0); // no image went over PCIe in this process

    EXPECT_EQ(send({0x03, 0x0C, 0x00}), 0);
    uint8_t buffer[258] = {};
    uint64_t length = 0;
    ASSERT_EQ(read(buffer, sizeof(buffer), &length), 0);
    EXPECT_EQ(length, 6u);
    const uint8_t complete[] = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    EXPECT_EQ(std::memcmp(buffer, complete, sizeof(complete)), 0);
}

TEST_F(Pcie, BothTransportsFailing)
{
    start({"pcie:bti=1", "pcie:hci=1"});
    const hci_device before = current_device;
    EXPECT_EQ(pcie_open_device(), -1);
    EXPECT_EQ(log_count("PCIe failed to create BTI transport"), 1);
    EXPECT_EQ(log_count("PCIe failed to create HCI transport"), 1);
    EXPECT_EQ(std::memcmp(&before, &current_device, sizeof(before)), 0);
}

TEST_F(Pcie, ImageTransferOpensTheHciTransport)
{
    start();
    ASSERT_EQ(pcie_open_device(), 0);
    std::vector<uint8_t> image(300 * 1024);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(pcie_send_image(image.data(), image.size()), 0);
    EXPECT_EQ(log_count("default com.orvex.bluetooth Strelkit PCIe successfully transferred FW File"), 1);
    EXPECT_EQ(pcie_fw_loaded, 1);
    ASSERT_EQ(images_taken(), 1u);
    EXPECT_EQ(last_image(), image);
    EXPECT_EQ(current_device.is_open, 1);
    EXPECT_EQ(current_device.pcie_open, 1);
    EXPECT_EQ(log_count("PCIe successfully created HCI transport"), 1);

    // write_packet drops the indicator.
    const uint8_t reset[] = {0x01, 0x03, 0x0C, 0x00};
    EXPECT_EQ(current_device.ops.write_packet(0, reset, sizeof(reset)), 0);
    ASSERT_EQ(commands().size(), 1u);
    EXPECT_EQ(commands()[0], (std::vector<uint8_t>{0x03, 0x0C, 0x00}));

    // A later device -D (which closes first) tries HCI first.
    current_device.ops.close(0);
    EXPECT_EQ(pcie_open_device(), 0);
    EXPECT_EQ(hellos().back().kind, ORVEX_CT_KIND_HCI);
    EXPECT_EQ(log_count("PCIe creating BTI transport"), 1);
}

TEST_F(Pcie, ImageTransferFailures)
{
    start({"pcie:image=2*1"});
    ASSERT_EQ(pcie_open_device(), 0);
    const uint8_t image[] = {1, 2, 3, 4};
    EXPECT_EQ(pcie_send_image(image, sizeof(image)), -1);
    EXPECT_EQ(log_count("error com.orvex.bluetooth Strelkit PCIe sendImage failed"), 1);
    EXPECT_EQ(pcie_fw_loaded, 0);
    EXPECT_EQ(current_device.is_open, 1); // the boot transport stays

    // Taken, but no HCI transport after it: -1 with the flag set, nothing open.
    fault("pcie:hci=1");
    EXPECT_EQ(pcie_send_image(image, sizeof(image)), -1);
    EXPECT_EQ(pcie_fw_loaded, 1);
    EXPECT_EQ(current_device.is_open, 0);
    EXPECT_EQ(current_device.pcie_open, 0);
    EXPECT_EQ(log_count("PCIe failed to create HCI transport"), 1);
}

TEST_F(Pcie, WriteAndReadFailures)
{
    start({"pcie:running=1", "pcie:write=3*1"});
    ASSERT_EQ(pcie_open_device(), 0);
    uint8_t buffer[258];
    uint64_t length = 0;

    // Refused before the chip has it: the transport stays, and the chip
    // sees only the next command.
    EXPECT_EQ(send({0x03, 0x0C, 0x00}), -1);
    EXPECT_TRUE(logged("PCIe write failed: ret 0, written 0, expected 3"));
    EXPECT_EQ(current_device.is_open, 1); // the transport stays
    EXPECT_EQ(send({0x03, 0x0C, 0x00}), 0);
    ASSERT_EQ(read(buffer, sizeof(buffer), &length), 0);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(commands().size(), 1u);

    fault("pcie:short=1*1");
    EXPECT_EQ(send({0x03, 0x0C, 0x00}), -1);
    EXPECT_EQ(log_count("PCIe write failed: ret 1, written 2, expected 3"), 1);
    EXPECT_EQ(read(buffer, sizeof(buffer), &length), 0); // the chip still answers

    fault("pcie:reject=3*1");
    EXPECT_EQ(send({0x03, 0x0C, 0x00}), -1);
    EXPECT_EQ(log_count("PCIe write failed: ret 0, written 3, expected 3"), 1);

    fault("pcie:read=3*1");
    EXPECT_EQ(send({0x01, 0x10, 0x00}), 0);
    length = 7;
    EXPECT_EQ(read(buffer, sizeof(buffer), &length), -1);
    EXPECT_EQ(length, 0u);

    // An event longer than the buffer: the count is cut to the buffer.
    fault("pcie:oversize=300*1");
    EXPECT_EQ(send({0x01, 0x10, 0x00}), 0);
    ASSERT_EQ(read(buffer, sizeof(buffer), &length), 0);
    EXPECT_EQ(length, 258u);
    EXPECT_EQ(log_count("PCIe read of 300 bytes cut to the buffer's 258"), 1);

    // Nothing to send: no call, a clean failure.
    const size_t sent = commands().size();
    const uint8_t indicator = 0x01;
    EXPECT_EQ(current_device.ops.write_packet(0, &indicator, 0), -1);
    EXPECT_EQ(current_device.ops.write_packet(0, &indicator, 1), -1);
    EXPECT_EQ(commands().size(), sent);
    EXPECT_EQ(log_count("PCIe write failed: ret 0, written 0, expected 0"), 2);

    EXPECT_EQ(current_device.ops.send_bytes(0, &indicator, 1), -1);
    EXPECT_EQ(current_device.ops.poll(0), 0);
    EXPECT_EQ(current_device.ops.set_speed(0, 3000000), 0);
}

// A write that failed after the endpoint took the command may still reach
// the chip; a refusal never does. A write whose reply is lost or late ends
// at the tool's own deadline, as one that may have reached the chip. The
// library stays in step: a reply that comes after its write gave up is
// dropped, the next write is matched by its own reply, and each answer is
// read in turn.
TEST_F(Pcie, WritesThatMayHaveReachedTheChip)
{
    start({"pcie:running=1"});
    ASSERT_EQ(pcie_open_device(), 0);
    const struct {
        const char *name;
        const char *form;
        bool reached;
        const char *record;
    } cases[] = {
        {"refused", "pcie:reject=2*1", false, "PCIe write failed: ret 0, written 3, expected 3"},
        {"called short", "pcie:short=1*1", true, "PCIe write failed: ret 1, written 2, expected 3"},
        {"no reply by the deadline", "pcie:stall=500*1", true, "PCIe write of 3 bytes: no reply by the deadline"},
    };
    for (const auto &c : cases) {
        fault(c.form);
        hci_transfer_begin_for_tests(hci_deadline_after_ms(50));
        EXPECT_EQ(send({0x03, 0x0C, 0x00}), -1) << c.name;
        EXPECT_EQ(hci_transfer_end_for_tests().may_have_reached, c.reached) << c.name;
        EXPECT_EQ(log_count(c.record), 1) << c.name;
    }
    hci_transfer_begin_for_tests(hci_deadline_after_ms(5000));
    EXPECT_EQ(send({0x01, 0x10, 0x00}), 0);
    const uint16_t answered[] = {0x0C03, 0x0C03, 0x1001}; // the short write's, the late one's, its own
    for (const uint16_t opcode : answered) {
        uint8_t buffer[258] = {};
        uint64_t length = 0;
        ASSERT_EQ(read(buffer, sizeof(buffer), &length), 0) << std::hex << opcode;
        EXPECT_EQ(buffer[0], 0x0E);
        EXPECT_EQ(buffer[3] | buffer[4] << 8, opcode);
    }
    (void)hci_transfer_end_for_tests();
    EXPECT_EQ(log_count("PCIe HCI transport got status 2"), 0); // the link stayed up

    // The reply lost or late, on a device of its own each.
    for (const char *form : {"pcie:lost=1*1", "pcie:late=300*1"}) {
        current_device.ops.close(0);
        start({"pcie:running=1", form});
        ASSERT_EQ(pcie_open_device(), 0) << form;
        const uint8_t reset[] = {0x03, 0x0C, 0x00};
        const uint8_t version[] = {0x01, 0x10, 0x00};
        hci_transfer_begin_for_tests(hci_deadline_after_ms(50));
        EXPECT_EQ(current_device.ops.send_command(0, reset, sizeof(reset)), -1) << form;
        EXPECT_TRUE(hci_transfer_end_for_tests().may_have_reached) << form;
        EXPECT_TRUE(logged("PCIe write of 3 bytes: no reply by the deadline")) << form;
        hci_transfer_begin_for_tests(hci_deadline_after_ms(5000));
        EXPECT_EQ(current_device.ops.send_command(0, version, sizeof(version)), 0) << form;
        for (const uint16_t opcode : {0x0C03, 0x1001}) {
            uint8_t event[258] = {};
            uint64_t length = 0;
            ASSERT_EQ(current_device.ops.read_event(0, event, sizeof(event), &length), 0) << form;
            EXPECT_EQ(event[3] | event[4] << 8, opcode) << form;
        }
        (void)hci_transfer_end_for_tests();
        EXPECT_FALSE(logged("PCIe HCI transport got status 2")) << form; // the link stayed up
    }
}

TEST_F(Pcie, ModuleResets)
{
    EXPECT_EQ(pcie_flr(), -1);
    EXPECT_EQ(log_count("default com.orvex.bluetooth Strelkit PCIe FLR"), 1);
    EXPECT_EQ(log_count("error com.orvex.bluetooth Strelkit PCIe could not find OrvexBluetoothModule service"), 1);

    start();
    pcie_fw_loaded = 1;
    EXPECT_EQ(pcie_flr(), 0);
    EXPECT_EQ(pcie_fw_loaded, 0);
    pcie_fw_loaded = 1;
    EXPECT_EQ(pcie_powercycle(), 0);
    EXPECT_EQ(pcie_fw_loaded, 0);
    EXPECT_EQ(log_count("default com.orvex.bluetooth Strelkit PCIe powercycle"), 1);

    fault("method:OrvexBluetoothModule:5=0xE00002E9*1");
    fault("method:OrvexBluetoothModule:3=0xE00002E9*1");
    pcie_fw_loaded = 1;
    EXPECT_EQ(pcie_flr(), -1);
    EXPECT_EQ(pcie_powercycle(), -1);
    EXPECT_EQ(pcie_fw_loaded, 1);
    EXPECT_EQ(log_count("error com.orvex.bluetooth Strelkit PCIe FLR failed: 0xe00002e9"), 1);
    EXPECT_EQ(log_count("error com.orvex.bluetooth Strelkit PCIe powercycle failed: 0xe00002e9"), 1);

    // Four calls reached the service; the faults answered the last two
    // before the driver, which took the first two.
    EXPECT_EQ(sim.driver_calls("OrvexBluetoothModule"), (std::vector<uint32_t>{5, 3, 5, 3}));
    const std::vector<sim_pcie_module_call> calls = sim.pcie_module_calls();
    ASSERT_EQ(calls.size(), 2u);
    const uint32_t selectors[] = {5, 3};
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].selector, selectors[i]);
        EXPECT_TRUE(calls[i].scalars_in.empty());
        EXPECT_EQ(calls[i].struct_in_length, 0u);
        EXPECT_EQ(calls[i].scalar_out_capacity, 0u);
        EXPECT_EQ(calls[i].status, 0);
    }
    EXPECT_EQ(sim.driver_opens("OrvexBluetoothModule").size(), 4u); // each reset closes its connection
}

TEST_F(Pcie, RefusedModuleConnection)
{
    start({"connect:OrvexBluetoothModule=0xE00002E2"});
    EXPECT_EQ(pcie_powercycle(), -1);
    EXPECT_EQ(log_count("PCIe could not open OrvexBluetoothModule service: 0xe00002e2"), 1);
    EXPECT_TRUE(sim.driver_calls("OrvexBluetoothModule").empty());
}

// A power cycle with the HCI transport open.
using SimClients = Pcie;

TEST_F(SimClients, PcieModuleResetEndsTheTransport)
{
    start({"pcie:running=1"});
    ASSERT_EQ(pcie_open_device(), 0);
    pcie_fw_loaded = 1;
    EXPECT_EQ(pcie_powercycle(), 0);
    EXPECT_EQ(pcie_fw_loaded, 0);
    EXPECT_TRUE(sim.wait_for_transcript("power cycle: firmware stopped, transports ended"));
    EXPECT_TRUE(sim.wait_for_transcript("POWER off (OrvexBluetoothModule power cycle)"));
    // The transport is gone: reads fail at once instead of waiting.
    uint8_t event[258];
    uint64_t length = 9;
    EXPECT_EQ(current_device.ops.read_event(0, event, sizeof(event), &length), -1);
    EXPECT_EQ(length, 0u);
    // The next open starts with the boot transport, which the reset brought back.
    current_device.ops.close(0);
    ASSERT_EQ(pcie_open_device(), 0);
    EXPECT_TRUE(logged("PCIe successfully created BTI transport"));
}

TEST_F(Pcie, DeviceUsage)
{
    testing::internal::CaptureStderr();
    pcie_device_usage();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "-D           - Open pci transport (boot/hci)\n-h           - Print device help prompt\n\n");
}

// The library itself: a callback queued before Free never runs after it.
TEST_F(Pcie, LibraryNeverCallsBackAfterFree)
{
    start();
    void *library = dlopen((root->path() + ORVEX_CT_LIBRARY_PATH).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    auto init = reinterpret_cast<OrvexConvergedTransportInitParameters_fn>(
        dlsym(library, "OrvexConvergedTransportInitParameters"));
    auto create = reinterpret_cast<OrvexConvergedTransportCreate_fn>(dlsym(library, "OrvexConvergedTransportCreate"));
    auto release = reinterpret_cast<OrvexConvergedTransportFree_fn>(dlsym(library, "OrvexConvergedTransportFree"));

    // A queue that holds its work until the test runs it.
    struct held_queue {
        std::vector<std::pair<void (*)(void *), void *>> work;
    } held;
    const orvex_ct_queue queue{&held, [](void *context, void (*work)(void *), void *argument) {
                                   static_cast<held_queue *>(context)->work.emplace_back(work, argument);
                                   return 0;
                               }};
    static int calls;
    calls = 0;
    const orvex_ct_status_closure closure{[](const orvex_ct_status_closure *, uint32_t, void *, void *) { ++calls; },
                                          {}};
    orvex_ct_params params{};
    ASSERT_TRUE(init(&params));
    params.transport_kind = ORVEX_CT_KIND_BTI;
    params.queue = &queue;
    params.status_callback = &closure;
    orvex_ct_handle handle = nullptr;
    ASSERT_TRUE(create(&params, &handle));
    ASSERT_EQ(held.work.size(), 1u);
    EXPECT_TRUE(release(&handle));
    EXPECT_EQ(handle, nullptr);
    EXPECT_FALSE(release(&handle));
    for (auto &[work, argument] : held.work)
        work(argument);
    EXPECT_EQ(calls, 0);
    dlclose(library);
}

// The library itself: an endpoint that has stopped taking connections ends
// Create at the connect time-out.
TEST_F(Pcie, LibraryCreateEndsAtItsConnectTimeout)
{
    const std::string folder = root->path() + "/run/strelkit/pcie";
    std::filesystem::create_directories(folder);
    test_full_listener stopped(folder, "endpoint", "stopped endpoint");
    void *library = dlopen((root->path() + ORVEX_CT_LIBRARY_PATH).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    auto init = reinterpret_cast<OrvexConvergedTransportInitParameters_fn>(
        dlsym(library, "OrvexConvergedTransportInitParameters"));
    auto create = reinterpret_cast<OrvexConvergedTransportCreate_fn>(dlsym(library, "OrvexConvergedTransportCreate"));
    orvex_ct_params params{};
    ASSERT_TRUE(init(&params));
    params.connect_timeout_ms = 50;
    orvex_ct_handle handle = nullptr;
    EXPECT_FALSE(create(&params, &handle));
    EXPECT_EQ(handle, nullptr);
    dlclose(library);
}

} // namespace
