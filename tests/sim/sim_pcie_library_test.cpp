// The stand-in PCIe transport library, dlopen'ed as the tool loads it,
// against the simulator's endpoint: which reply a write takes, what errno
// says after a false result, and the bounds on its waits and sends.
#include "orvex_converged_transport.h"
#include "sim_host.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>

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
        unsetenv("STRELKIT_ROOT");
    }

    // The simulated PCIe device and a transport of that kind on it.
    void start(std::vector<std::string> faults, uint32_t kind = ORVEX_CT_KIND_HCI)
    {
        if (kind == ORVEX_CT_KIND_HCI)
            faults.insert(faults.begin(), "pcie:running=1");
        sim = start_sim("pcie-bcm", std::move(faults));
        ASSERT_TRUE(sim);
        setenv("STRELKIT_ROOT", sim->root().c_str(), 1);
        library = dlopen((sim->root() + ORVEX_CT_LIBRARY_PATH).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        init = reinterpret_cast<OrvexConvergedTransportInitParameters_fn>(
            dlsym(library, "OrvexConvergedTransportInitParameters"));
        create = reinterpret_cast<OrvexConvergedTransportCreate_fn>(dlsym(library, "OrvexConvergedTransportCreate"));
        send_image = reinterpret_cast<OrvexConvergedTransportSendImage_fn>(
            dlsym(library, "OrvexConvergedTransportSendImage"));
        read_fn = reinterpret_cast<OrvexConvergedTransportRead_fn>(dlsym(library, "OrvexConvergedTransportRead"));
        write_fn = reinterpret_cast<OrvexConvergedTransportWrite_fn>(dlsym(library, "OrvexConvergedTransportWrite"));
        release = reinterpret_cast<OrvexConvergedTransportFree_fn>(dlsym(library, "OrvexConvergedTransportFree"));
        orvex_ct_params params{};
        ASSERT_TRUE(init(&params));
        params.transport_kind = kind;
        ASSERT_TRUE(create(&params, &handle));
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
        return transcript_has(*sim, "HCI transport closed") || transcript_has(*sim, "BTI transport closed");
    }

    std::unique_ptr<sim_device> sim;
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
    if (GetParam().reached)
        EXPECT_TRUE(wait_for_transcript(*sim, "H>C 01 03 0c 00"));
    else
        EXPECT_FALSE(transcript_has(*sim, "H>C 01 03 0c 00"));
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
    sim->with_state([](sim_device_state &s) { s.pcie->module_reset("test reset"); });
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
    orvex_ct_params params{};
    ASSERT_TRUE(init(&params));
    params.transport_kind = ORVEX_CT_KIND_BTI;
    ASSERT_TRUE(create(&params, &handle));
    EXPECT_EQ(write(hci_reset).error, EINVAL);
    EXPECT_EQ(read(event).error, EINVAL);
    errno = 0;
    EXPECT_FALSE(send_image(handle, hci_reset.data(), uint64_t{ORVEX_CT_MAX_IMAGE} + 1, &accepted, 50, nullptr,
                            nullptr));
    EXPECT_EQ(errno, EINVAL);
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
