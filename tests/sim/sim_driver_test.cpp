// The driver-service framework and the simulated management driver, through
// a client that speaks the wire form.
#include "driver_service.h"
#include "os/user_client_wire.h"
#include "sim_host.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using bytes = std::vector<uint8_t>;

// Returns the whole file, or "<missing>" when it cannot be opened, so an absent registry entry
// fails the comparison with a readable value.
std::string read_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return "<missing>";
    std::string text;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    fclose(f);
    return text;
}

TEST(DriverService, TheFolderHoldsClassPropertiesAndSocket)
{
    auto sim = start_sim("pcie-bcm");
    // Each service folder holds a class file, a properties folder with one file per property plus
    // a .type file beside it, and the client socket that wire_client connects to.
    const std::string registry = sim->root() + "/run/strelkit/registry/";
    EXPECT_EQ(read_file(registry + "OrvexBluetoothModule/class"), "OrvexBluetoothModule");
    EXPECT_EQ(read_file(registry + "OrvexBCMWLANCore/properties/ModuleInfo"), "M=D52MU V=m s=C2 P=4387");
    EXPECT_EQ(read_file(registry + "OrvexBCMWLANCore/properties/ModuleInfo.type"), "text");
    struct stat st {};
    ASSERT_EQ(stat((registry + "OrvexBluetoothModule/client").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // A service without methods opens, and answers every method as unsupported.
    wire_client client(sim->root(), "OrvexBCMWLANCore");
    EXPECT_EQ(client.open_status(), 0);
    // ok means the whole reply arrived, so the status is the service's answer and not a transport
    // failure.
    const wire_reply r = client.call(3, {1}, {});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(static_cast<uint32_t>(r.status), 0xE00002C7u);
}

TEST(DriverService, OnlyConnectionsOfTypeZeroOpen)
{
    auto sim = start_sim("orvexbt-zax");
    // The third argument is the connection type, and type 1 is refused at open.
    wire_client client(sim->root(), "OrvexBTMgmt", 1);
    EXPECT_EQ(static_cast<uint32_t>(client.open_status()), 0xE00002C2u);
}

TEST(DriverService, AMalformedRequestClosesTheConnection)
{
    auto sim = start_sim("orvexbt-zax");
    wire_client client(sim->root(), "OrvexBTMgmt");
    ASSERT_EQ(client.open_status(), 0);
    // A call header whose scalar count is one over UC_MAX_SCALARS. The service closes the
    // connection instead of answering, and recv then returns 0 for end of stream.
    const uint32_t oversized[6] = {UC_MAGIC, 0, UC_MAX_SCALARS + 1, 0, 0, 0};
    ASSERT_EQ(send(client.fd(), oversized, sizeof oversized, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof oversized));
    char byte;
    EXPECT_EQ(recv(client.fd(), &byte, 1, 0), 0);
}

TEST(DriverService, WireParserWaitsForWholeRequestsAndBoundsThem)
{
    sim_wire_request r;
    // The header words in the order that wire_client::call writes them: the magic (the first four
    // bytes), selector 7, one scalar, a 2-byte structure, scalar capacity 0 and structure capacity
    // 4. These 24 bytes alone are incomplete, so the parser returns 0.
    bytes request{0x53, 0x54, 0x55, 0x43, 7, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0};
    EXPECT_EQ(sim_wire_parse_request(request, r), 0) << "scalar and structure still missing";
    // Eight scalar bytes, low byte first, then two structure bytes. The parser consumes 24 + 8 + 2
    // = 34 bytes, and the scalar reads as 0x800000000000002A.
    request.insert(request.end(), {0x2A, 0, 0, 0, 0, 0, 0, 0x80, 0xAB, 0xCD});
    ASSERT_EQ(sim_wire_parse_request(request, r), 34);
    EXPECT_EQ(r.selector, 7u);
    EXPECT_EQ(r.scalars, (std::vector<uint64_t>{0x800000000000002AULL}));
    EXPECT_EQ(r.structure, (bytes{0xAB, 0xCD}));
    EXPECT_EQ(r.struct_out_capacity, 4u);
    // A broken magic gives -1, which is different from the 0 that means more bytes are needed.
    request[0] = 0;
    EXPECT_EQ(sim_wire_parse_request(request, r), -1) << "wrong magic";
}

TEST(DriverService, PeerMemoryIsReadAndWrittenAsAKernelDoes)
{
    uint8_t area[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t copy[8] = {};
    // The test reads and writes its own memory through the peer calls, so the address of a local
    // buffer plays the part of a client address.
    ASSERT_TRUE(sim_peer_read(getpid(), reinterpret_cast<uintptr_t>(area), copy));
    EXPECT_EQ(bytes(copy, copy + 8), bytes(area, area + 8));
    const uint8_t data[3] = {9, 9, 9};
    ASSERT_TRUE(sim_peer_write(getpid(), reinterpret_cast<uintptr_t>(area) + 2, data));
    EXPECT_EQ(bytes(area, area + 8), (bytes{1, 2, 9, 9, 9, 6, 7, 8}));
    EXPECT_FALSE(sim_peer_read(getpid(), 8, copy)) << "an unmapped address fails";
}

TEST(MgmtDriver, PowerMethodsDriveTheChip)
{
    auto sim = start_sim("orvexbt-zax");
    wire_client client(sim->root(), "OrvexBTMgmt");
    ASSERT_EQ(client.open_status(), 0);
    // Selector 1 powers off and 0 powers on. Selectors 8 and 9 set and clear the sleeping flag.
    // with_state returns whatever the lambda returns.
    EXPECT_EQ(client.call(1, {}, {}).status, 0);
    EXPECT_FALSE(sim->with_state([](sim_device_state &s) { return s.chip.powered(); }));
    EXPECT_EQ(client.call(0, {}, {}).status, 0);
    EXPECT_TRUE(sim->with_state([](sim_device_state &s) { return s.chip.powered(); }));
    EXPECT_EQ(client.call(0, {}, {}).status, 0) << "power on while on resets";
    EXPECT_EQ(sim->with_state([](sim_device_state &s) { return s.chip.boots(); }), 3u);
    EXPECT_EQ(client.call(8, {}, {}).status, 0);
    EXPECT_TRUE(sim->with_state([](sim_device_state &s) { return s.mgmt.sleeping; }));
    EXPECT_EQ(client.call(9, {}, {}).status, 0);
    EXPECT_FALSE(sim->with_state([](sim_device_state &s) { return s.mgmt.sleeping; }));
}

TEST(MgmtDriver, SettingMethodsTakeTheirStructures)
{
    auto sim = start_sim("orvexbt-zax");
    wire_client client(sim->root(), "OrvexBTMgmt");
    // Each setting selector accepts only its own structure size: one byte for selectors 2 and 3,
    // 32 for selector 4, and four for selectors 5 and 6.
    EXPECT_EQ(client.call(2, {}, {0xFF}).status, 0);
    EXPECT_EQ(client.call(3, {}, {0x05}).status, 0);
    bytes mask(32);
    for (size_t i = 0; i < mask.size(); ++i)
        mask[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(client.call(4, {}, mask).status, 0);
    // Little-endian 0x2710, which is 10000.
    EXPECT_EQ(client.call(5, {}, {0x10, 0x27, 0, 0}).status, 0);
    EXPECT_EQ(client.call(6, {}, {1, 0, 0, 0}).status, 0);
    sim->with_state([&](sim_device_state &s) {
        EXPECT_EQ(s.mgmt.trace_mode, 0xFF);
        EXPECT_EQ(s.mgmt.trace_level, 5);
        EXPECT_EQ(bytes(s.mgmt.trace_mask.begin(), s.mgmt.trace_mask.end()), mask);
        EXPECT_EQ(s.mgmt.capture_timeout, 10000);
        EXPECT_EQ(s.mgmt.captures, 1u);
    });
    // Wrong structure sizes are refused.
    for (uint32_t selector : {2u, 3u, 4u, 5u, 6u})
        EXPECT_EQ(static_cast<uint32_t>(client.call(selector, {}, bytes(3)).status), 0xE00002C2u) << selector;
    EXPECT_EQ(static_cast<uint32_t>(client.call(10, {}, {}).status), 0xE00002C7u) << "no method 10";
}

TEST(MgmtDriver, CrashDataFillsTheRoomTheCallerOffers)
{
    auto sim = start_sim("orvexbt-zax");
    wire_client client(sim->root(), "OrvexBTMgmt");
    for (uint32_t room : {1024u, 2048u}) {
        // A structure capacity of room asks for exactly that many bytes back.
        const wire_reply r = client.call(7, {}, {}, 0, room);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.structure.size(), room);
        EXPECT_EQ(std::string(r.structure.begin(), r.structure.begin() + 7), "ORVEXBT");
    }
}

TEST(MgmtDriver, AFailingMethodAnswersTheChosenStatus)
{
    // Each form gives the service, the selector and the status to answer. The *1 suffix limits the
    // second form to one use, while the first, which has no count, fails every call.
    auto sim = start_sim("orvexbt-zax", {"method:OrvexBTMgmt:6=0xE00002C7", "method:OrvexBTMgmt:0=0xE00002BC*1"});
    wire_client client(sim->root(), "OrvexBTMgmt");
    EXPECT_EQ(static_cast<uint32_t>(client.call(6, {}, {1, 0, 0, 0}).status), 0xE00002C7u);
    EXPECT_EQ(static_cast<uint32_t>(client.call(0, {}, {}).status), 0xE00002BCu);
    EXPECT_EQ(client.call(0, {}, {}).status, 0) << "used up after one call";
    // The failed selector-6 call was answered before the driver ran, so no capture was counted.
    EXPECT_EQ(sim->with_state([](sim_device_state &s) { return s.mgmt.captures; }), 0u);
}

TEST(DriverService, ALateServiceAppearsByRenameAfterItsDelay)
{
    auto sim = start_sim("orvexbt-zax", {"late:OrvexBTMgmt=100"});
    const std::string folder = sim->root() + "/run/strelkit/registry/OrvexBTMgmt";
    struct stat st {};
    EXPECT_NE(stat(folder.c_str(), &st), 0) << "not there at the start";
    // Waits until the transcript reports the service, and only then expects its folder to hold the
    // socket and the class file.
    ASSERT_TRUE(wait_for_transcript(*sim, "SERVICE OrvexBTMgmt appeared"));
    ASSERT_EQ(stat((folder + "/client").c_str(), &st), 0);
    EXPECT_EQ(read_file(folder + "/class"), "OrvexBTMgmt");
    wire_client client(sim->root(), "OrvexBTMgmt");
    EXPECT_EQ(client.open_status(), 0);
}

} // namespace
