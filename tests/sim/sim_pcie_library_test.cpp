// The stand-in PCIe transport library, dlopen'ed from the build as the tool would,
// against the simulator's endpoint: which reply a write takes, what errno
// says after a false result, and the bounds on its waits and sends.
#include "orvex_converged_transport.h"
#include "orvex_pcie_endpoint.h"
#include "sim_fixture.h"
#include "temp_device_root.h"
#include "test_socket_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <dlfcn.h>
#include <filesystem>

namespace {

using bytes = std::vector<uint8_t>;

const bytes hci_reset{0x03, 0x0C, 0x00};
const bytes read_version{0x01, 0x10, 0x00};

int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct call_result {
    bool ok;
    int error; // errno after a false result
    uint32_t count;
};

class PcieLibrary : public testing::Test {
protected:
    void TearDown() override
    {
        if (handle != nullptr)
            release(&handle);
        if (library != nullptr)
            dlclose(library);
    }

    // The simulated PCIe device and a transport of that kind on it.
    void start(std::vector<std::string> faults, uint32_t kind = ORVEX_CT_KIND_HCI)
    {
        if (kind == ORVEX_CT_KIND_HCI)
            faults.insert(faults.begin(), "pcie:running=1");
        ASSERT_TRUE(sim.start("pcie-bcm", std::move(faults)));
        load();
        open(kind);
    }
    // The library, for the device root that STRELKIT_ROOT names.
    void load()
    {
        library = dlopen(STRELKIT_BUILD_LIB_DIR "/OrvexConvergedTransport.dylib", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        init = reinterpret_cast<OrvexConvergedTransportInitParameters_fn>(
            dlsym(library, "OrvexConvergedTransportInitParameters"));
        create = reinterpret_cast<OrvexConvergedTransportCreate_fn>(dlsym(library, "OrvexConvergedTransportCreate"));
        send_image = reinterpret_cast<OrvexConvergedTransportSendImage_fn>(
            dlsym(library, "OrvexConvergedTransportSendImage"));
        read_fn = reinterpret_cast<OrvexConvergedTransportRead_fn>(dlsym(library, "OrvexConvergedTransportRead"));
        write_fn = reinterpret_cast<OrvexConvergedTransportWrite_fn>(dlsym(library, "OrvexConvergedTransportWrite"));
        release = reinterpret_cast<OrvexConvergedTransportFree_fn>(dlsym(library, "OrvexConvergedTransportFree"));
    }
    void open(uint32_t kind, orvex_ct_handle *into = nullptr)
    {
        orvex_ct_params params{};
        ASSERT_TRUE(init(&params));
        params.transport_kind = kind;
        ASSERT_TRUE(create(&params, into != nullptr ? into : &handle));
    }

    call_result write(const bytes &command, uint32_t timeout_ms = 5000)
    {
        uint32_t written = 0;
        errno = 0;
        const bool ok = write_fn(handle, command.data(), command.size(), &written, timeout_ms, nullptr);
        return {ok, ok ? 0 : errno, written};
    }
    call_result read(bytes &event, uint32_t timeout_ms = 5000)
    {
        uint8_t buffer[258];
        uint32_t count = 0;
        errno = 0;
        const bool ok = read_fn(handle, buffer, sizeof(buffer), &count, timeout_ms, nullptr);
        event.assign(buffer, buffer + std::min<uint32_t>(count, sizeof(buffer)));
        return {ok, ok ? 0 : errno, count};
    }
    // The opcode of the next Command Complete; 0 when none came.
    uint16_t answered(uint32_t timeout_ms = 5000)
    {
        bytes event;
        if (!read(event, timeout_ms).ok || event.size() < 5 || event[0] != 0x0E)
            return 0;
        return static_cast<uint16_t>(event[3] | event[4] << 8);
    }
    bool link_went_down()
    {
        return sim.transcript_has("HCI transport closed") || sim.transcript_has("BTI transport closed");
    }

    sim_fixture sim;
    void *library = nullptr;
    orvex_ct_handle handle = nullptr;
    OrvexConvergedTransportInitParameters_fn init = nullptr;
    OrvexConvergedTransportCreate_fn create = nullptr;
    OrvexConvergedTransportSendImage_fn send_image = nullptr;
    OrvexConvergedTransportRead_fn read_fn = nullptr;
    OrvexConvergedTransportWrite_fn write_fn = nullptr;
    OrvexConvergedTransportFree_fn release = nullptr;
};

// ---- what errno says after a false Write ------------------------------------

struct write_case {
    const char *name;
    std::vector<std::string> faults;
    bytes command;
    int error;
    bool reached; // the chip got the command
};

const write_case write_cases[] = {
    // Sent whole, no reply in time: the endpoint has it, the chip may answer.
    {"GivenUp", {"pcie:stall=300*1"}, hci_reset, ETIMEDOUT, true},
    {"Refused", {"pcie:write=3*1"}, hci_reset, EREMOTEIO, false},
    {"NothingToSend", {}, {}, EINVAL, false},
};

void PrintTo(const write_case &c, std::ostream *os) { *os << c.name; }

class PcieWriteErrno : public PcieLibrary, public testing::WithParamInterface<write_case> {};

TEST_P(PcieWriteErrno, SaysWhetherTheCommandMayHaveReachedTheChip)
{
    start(GetParam().faults);
    const uint8_t none = 0;
    uint32_t written = 9;
    errno = 0;
    const bool ok = GetParam().command.empty()
                        ? write_fn(handle, &none, 0, &written, 50, nullptr)
                        : write_fn(handle, GetParam().command.data(), GetParam().command.size(), &written, 50, nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(errno, GetParam().error) << strerror(errno);
    EXPECT_EQ(written, 0u);
    if (GetParam().reached) {
        EXPECT_TRUE(sim.wait_for_transcript("H>C 01 03 0c 00"));
    } else {
        EXPECT_FALSE(sim.transcript_has("H>C 01 03 0c 00"));
    }
    // The link stays up: the next command is answered as its own.
    EXPECT_TRUE(write(read_version).ok);
    EXPECT_EQ(answered(), GetParam().reached ? 0x0C03 : 0x1001);
    EXPECT_FALSE(link_went_down());
}

INSTANTIATE_TEST_SUITE_P(Cases, PcieWriteErrno, testing::ValuesIn(write_cases),
                         [](const testing::TestParamInfo<write_case> &row) { return std::string(row.param.name); });

TEST_F(PcieLibrary, CallsOnAnEndedLinkOrTheWrongTransportFailAtOnce)
{
    start({});
    sim.with_state([](sim_device_state &s) { s.pcie->module_reset("test reset"); });
    EXPECT_EQ(write(hci_reset).error, EIO);
    bytes event;
    EXPECT_EQ(read(event).error, EIO);
    EXPECT_EQ(write(hci_reset).error, EIO) << "the link stays down";

    // The HCI transport takes no image, the boot transport no HCI traffic.
    uint32_t accepted = 0;
    errno = 0;
    EXPECT_FALSE(send_image(handle, hci_reset.data(), hci_reset.size(), &accepted, 50, nullptr, nullptr));
    EXPECT_EQ(errno, EINVAL);
    release(&handle);
    open(ORVEX_CT_KIND_BTI);
    EXPECT_EQ(write(hci_reset).error, EINVAL);
    EXPECT_EQ(read(event).error, EINVAL);
    errno = 0;
    EXPECT_FALSE(send_image(handle, hci_reset.data(), uint64_t{ORVEX_CT_MAX_IMAGE} + 1, &accepted, 50, nullptr,
                            nullptr));
    EXPECT_EQ(errno, EINVAL);
}

// ---- each write takes its own reply --------------------------------------------

struct reply_case {
    const char *name;
    std::vector<std::string> faults; // on the first command's reply
    const char *note;                // the endpoint's, once that reply has gone or is lost
    bool reply_before_the_next_write;
};

const reply_case reply_cases[] = {
    {"Lost", {"pcie:lost=1*1"}, "PCIE reply to command 1 never sent", false},
    {"LateAfterTheNextReply", {"pcie:late=500*1"}, "PCIE late reply to command 1 sent", false},
    {"LateBeforeTheNextWrite", {"pcie:late=100*1"}, "PCIE late reply to command 1 sent", true},
    {"Frozen", {"pcie:freeze=300*1"}, "PCIE HCI transport reads again", false},
};

void PrintTo(const reply_case &c, std::ostream *os) { *os << c.name; }

class PcieReplies : public PcieLibrary, public testing::WithParamInterface<reply_case> {};

// The first write gives up; the next is matched by its own reply whenever
// the first one's comes, or if it never does, and each answer is read in
// turn. The link stays in step throughout.
TEST_P(PcieReplies, AWriteThatGaveUpSpoilsNoLaterWrite)
{
    start(GetParam().faults);
    const call_result first = write(hci_reset, 50);
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.error, ETIMEDOUT);
    if (GetParam().reply_before_the_next_write) {
        ASSERT_TRUE(sim.wait_for_transcript(GetParam().note));
    }
    const call_result second = write(read_version);
    EXPECT_TRUE(second.ok) << strerror(second.error);
    EXPECT_EQ(second.count, 3u);
    EXPECT_EQ(answered(), 0x0C03) << "the chip answered the first command";
    EXPECT_EQ(answered(), 0x1001);
    ASSERT_TRUE(sim.wait_for_transcript(GetParam().note));
    // A reply that came late is dropped here; nothing else is left.
    bytes event;
    EXPECT_EQ(read(event, 100).error, ETIMEDOUT);
    EXPECT_TRUE(write(hci_reset).ok);
    EXPECT_EQ(answered(), 0x0C03);
    EXPECT_FALSE(link_went_down());
}

INSTANTIATE_TEST_SUITE_P(Forms, PcieReplies, testing::ValuesIn(reply_cases),
                         [](const testing::TestParamInfo<reply_case> &row) { return std::string(row.param.name); });

// An endpoint that does not answer the first command, and answers the
// second with these replies: which of them the library may take.
class scripted_endpoint {
public:
    scripted_endpoint(temp_device_root &root, std::vector<uint32_t> sequences)
        : sequences_(std::move(sequences)),
          server_(root.path() + "/run/strelkit/pcie", "endpoint", 4, "scripted endpoint",
                  [this](int fd, int stop_fd) { serve(fd, stop_fd); })
    {
    }

private:
    static bool take(int fd, int stop_fd, uint32_t type)
    {
        orvex_ep_frame frame{};
        if (!test_read_exact(fd, stop_fd, &frame, sizeof(frame)) || frame.type != type ||
            frame.length > ORVEX_EP_MAX_PAYLOAD)
            return false;
        std::vector<uint8_t> payload(frame.length);
        return test_read_exact(fd, stop_fd, payload.data(), payload.size());
    }
    static void put(int fd, uint32_t type, const void *payload, uint32_t length)
    {
        const orvex_ep_frame frame{type, length};
        test_write_exact(fd, &frame, sizeof(frame));
        test_write_exact(fd, payload, length);
    }
    void serve(int fd, int stop_fd)
    {
        const orvex_ep_status ready{0};
        if (!take(fd, stop_fd, ORVEX_EP_HELLO))
            return;
        put(fd, ORVEX_EP_HELLO_REPLY, &ready, sizeof(ready));
        if (!take(fd, stop_fd, ORVEX_EP_COMMAND) || !take(fd, stop_fd, ORVEX_EP_COMMAND))
            return;
        for (const uint32_t sequence : sequences_) {
            const orvex_ep_command_reply reply{0, 3, sequence};
            put(fd, ORVEX_EP_COMMAND_REPLY, &reply, sizeof(reply));
        }
        test_wait_readable(fd, stop_fd); // until the library goes
    }

    std::vector<uint32_t> sequences_;
    test_socket_server server_;
};

TEST_F(PcieLibrary, AReplyOfNoWaitingWriteTakesTheLinkDown)
{
    const struct {
        const char *name;
        std::vector<uint32_t> replies; // to the second write
        bool taken;                    // the second write took its reply, and the link stays up
    } cases[] = {
        {"the given-up one, then its own", {1, 2}, true},
        {"its own, then the given-up one", {2, 1}, true},
        {"one never asked for", {3}, false},
        {"the given-up one twice", {1, 1, 2}, false},
    };
    for (const auto &c : cases) {
        temp_device_root root;
        std::filesystem::create_directories(root.path() + "/run/strelkit/pcie");
        scripted_endpoint endpoint(root, c.replies);
        load();
        open(ORVEX_CT_KIND_HCI);
        EXPECT_EQ(write(hci_reset, 50).error, ETIMEDOUT) << c.name;
        const call_result second = write(read_version, 2000);
        EXPECT_EQ(second.ok, c.taken) << c.name;
        if (!c.taken) {
            EXPECT_EQ(second.error, EIO) << c.name;
        }
        bytes event;
        EXPECT_EQ(read(event, 100).error, c.taken ? ETIMEDOUT : EIO) << c.name;
        release(&handle);
        dlclose(library);
        library = nullptr;
    }
}

// ---- bounded sends --------------------------------------------------------------

// An endpoint that stops reading holds the image's send until its bound:
// the time-out and a millisecond per 4 KiB. The link is then down, and the
// endpoint serves other connections all the while.
TEST_F(PcieLibrary, AFrozenEndpointEndsAnImageSendAtItsBound)
{
    start({"pcie:freeze=600000*1"}, ORVEX_CT_KIND_BTI);
    const bytes image(4 * 1024 * 1024, 0x5A); // far more than the socket buffers hold
    uint32_t accepted = 7;
    errno = 0;
    EXPECT_FALSE(send_image(handle, image.data(), image.size(), &accepted, 10, nullptr, nullptr));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(accepted, 0u);
    EXPECT_TRUE(sim.transcript_has("PCIE BTI transport reads nothing for 600000 ms"));
    errno = 0;
    EXPECT_FALSE(send_image(handle, image.data(), 16, &accepted, 10, nullptr, nullptr));
    EXPECT_EQ(errno, EIO) << "the link is down";

    orvex_ct_handle other = nullptr;
    open(ORVEX_CT_KIND_BTI, &other);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(send_image(other, image.data(), 4096, &accepted, 2000, nullptr, nullptr));
    EXPECT_EQ(accepted, 4096u);
    EXPECT_TRUE(release(&other));
}

// ---- deadlines ----------------------------------------------------------------

// A call gives up at now + its time-out, never before: the tool passes the
// milliseconds it has left and takes a false result as its own deadline.
TEST_F(PcieLibrary, GivesUpNoSoonerThanItsTimeOut)
{
    start({"pcie:stall=600000*1"});
    for (const uint32_t ms : {1u, 2u, 3u, 5u, 7u}) {
        bytes event;
        const int64_t from = monotonic_ns();
        const call_result r = read(event, ms);
        const int64_t took = monotonic_ns() - from;
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, ETIMEDOUT);
        EXPECT_GE(took, int64_t{ms} * 1000000) << "read of " << ms << " ms";
    }
    const int64_t from = monotonic_ns();
    const call_result r = write(hci_reset, 3);
    EXPECT_GE(monotonic_ns() - from, 3 * 1000000);
    EXPECT_EQ(r.error, ETIMEDOUT);
}

} // namespace
