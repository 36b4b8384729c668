/*
 * Gives the tests the host's side of a simulated device. It starts devices, adds faults and polls
 * the transcript. host_uart reads and writes the UART terminal node under deadlines, and held_line
 * keeps a control-line node open for as long as it lives. wire_client connects to a service's
 * client socket, sends the open request once, then frames each call as a little-endian header, the
 * scalars and the structure, and reads back a bounded reply.
 */
#include "sim_host.h"

#include <gtest/gtest.h>

#include "os/little_endian.h"
#include "os/user_client_wire.h"
#include "pty_termios.h"
#include "test_socket_io.h"

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

std::unique_ptr<sim_device> start_sim(const std::string &profile, std::vector<std::string> faults, bool unpaced,
                                      const std::string &btsnoop)
{
    sim_options options;
    options.profile = profile;
    options.faults = std::move(faults);
    options.unpaced = unpaced;
    options.btsnoop_path = btsnoop;
    std::string error;
    auto device = sim_device::start(options, error);
    // Records a test failure here but still returns the empty pointer, so every caller must check
    // the result before using it.
    if (!device)
        ADD_FAILURE_AT(__FILE__, __LINE__);
    return device;
}

testing::AssertionResult add_fault(sim_device &device, const std::string &form)
{
    sim_fault parsed;
    std::string error;
    if (!sim_fault_parse(form, parsed, error))
        return testing::AssertionFailure() << error;
    device.with_state([&](sim_device_state &s) { s.faults.add(parsed); });
    return testing::AssertionSuccess();
}

bool transcript_has(sim_device &device, const std::string &text)
{
    return device.with_state([&](sim_device_state &s) {
        for (const auto &line : s.transcript.lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    });
}

// Checks about every millisecond until the deadline. With a limit of zero the loop never runs, so
// it returns false at once without looking at the transcript.
bool wait_for_transcript(sim_device &device, const std::string &text, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (transcript_has(device, text))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

host_uart::host_uart(const std::string &root, uint32_t speed)
{
    fd_ = open((root + "/run/strelkit/kctl/com.orvex.uart.bluetooth").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ >= 0)
        sim_pty_make_raw(fd_, speed);
}

host_uart::~host_uart()
{
    if (fd_ >= 0)
        close(fd_);
}

void host_uart::set_speed(uint32_t speed)
{
    sim_pty_make_raw(fd_, speed);
}

// Repeats the write until every byte is taken, because the terminal may accept only part of the
// buffer. An error or a zero write stops it silently.
void host_uart::write_bytes(const std::vector<uint8_t> &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// The remaining time is worked out again on each pass, so one deadline covers the whole read. A
// poll timeout or interruption just loops back to the deadline check. End of file or a read error
// fails at once, and any bytes already read stay in out.
bool host_uart::read_exact(uint8_t *out, size_t n, std::chrono::steady_clock::time_point deadline)
{
    size_t done = 0;
    while (done < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t r = read(fd_, out + done, n - done);
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// Skips bytes until the event indicator 0x04, then reads the event code and the parameter length,
// and then that many parameters. For example 04 0E 04 01 03 0C 00 gives a 7-byte event. All three
// reads share one deadline.
std::optional<std::vector<uint8_t>> host_uart::read_event(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    uint8_t byte = 0;
    do {
        if (!read_exact(&byte, 1, deadline))
            return std::nullopt;
    } while (byte != 0x04);
    uint8_t header[2];
    if (!read_exact(header, 2, deadline))
        return std::nullopt;
    std::vector<uint8_t> event{0x04, header[0], header[1]};
    event.resize(3 + header[1]);
    if (!read_exact(event.data() + 3, header[1], deadline))
        return std::nullopt;
    return event;
}

std::optional<std::vector<uint8_t>> host_uart::read_bytes(size_t n, std::chrono::milliseconds limit)
{
    std::vector<uint8_t> out(n);
    if (!read_exact(out.data(), n, std::chrono::steady_clock::now() + limit))
        return std::nullopt;
    return out;
}

std::vector<uint8_t> host_uart::read_waiting() { return test_read_arrived(fd_, 0); }

// Data that arrives is read and thrown away. The function returns 0 at end of file, a negative
// value on error, or 1 if the node is still open when the limit passes.
long host_uart::read_until_closed(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0)
            continue;
        uint8_t buffer[64];
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0)
            return n;
    }
    return 1;
}

// The node is appended to root unchanged, so it must begin with its own path separator.
held_line::held_line(const std::string &root, const char *node)
    : fd_(open((root + node).c_str(), O_RDONLY | O_CLOEXEC))
{
}

held_line::~held_line()
{
    release();
}

void held_line::release()
{
    if (fd_ >= 0)
        close(fd_);
    // Setting -1 makes a second release, or the destructor after release, do nothing.
    fd_ = -1;
}

namespace {

// The 5-second poll limit applies to each wait for more bytes, not to the whole transfer.
bool recv_exact(int fd, void *out, size_t n)
{
    size_t done = 0;
    while (done < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            return false;
        const ssize_t r = recv(fd, static_cast<uint8_t *>(out) + done, n - done, 0);
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

} // namespace

wire_client::wire_client(const std::string &root, const std::string &service, uint32_t type)
{
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = root + "/run/strelkit/registry/" + service + "/client";
    // A path that would not fit in sun_path, together with its terminating zero, leaves the client
    // unconnected, and open_status stays -1.
    if (path.size() >= sizeof address.sun_path) {
        close(fd_);
        fd_ = -1;
        return;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    const uc_open_request request{UC_MAGIC, type};
    uc_open_reply reply{};
    // The status is stored only when the whole open reply arrived. Otherwise open_status keeps -1,
    // which tests read as a failed open.
    if (send(fd_, &request, sizeof request, MSG_NOSIGNAL) == sizeof request && recv_exact(fd_, &reply, sizeof reply))
        open_status_ = reply.status;
}

wire_client::~wire_client()
{
    if (fd_ >= 0)
        close(fd_);
}

wire_reply wire_client::call(uint32_t selector, const std::vector<uint64_t> &scalars,
                             const std::vector<uint8_t> &structure, uint32_t scalar_capacity, uint32_t struct_capacity)
{
    wire_reply reply;
    std::vector<uint8_t> request;
    // Six 32-bit words come first: magic, selector, scalar count, structure length, scalar
    // capacity, structure capacity. Each scalar follows as its low word and then its high word,
    // then the structure bytes. One scalar and a 2-byte structure make 24 + 8 + 2 = 34 bytes.
    le_append32(request, UC_MAGIC);
    le_append32(request, selector);
    le_append32(request, static_cast<uint32_t>(scalars.size()));
    le_append32(request, static_cast<uint32_t>(structure.size()));
    le_append32(request, scalar_capacity);
    le_append32(request, struct_capacity);
    for (const uint64_t v : scalars) {
        le_append32(request, static_cast<uint32_t>(v));
        le_append32(request, static_cast<uint32_t>(v >> 32));
    }
    request.insert(request.end(), structure.begin(), structure.end());
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return reply;
    uc_call_reply head{};
    if (!recv_exact(fd_, &head, sizeof head))
        return reply;
    reply.status = head.status;
    // The counts are checked against the wire limits before the buffers are resized, so a bad
    // header cannot cause a huge allocation. The status is kept even though ok stays false.
    if (head.scalar_out_count > UC_MAX_SCALARS || head.struct_out_length > UC_MAX_STRUCT)
        return reply;
    reply.scalars.resize(head.scalar_out_count);
    reply.structure.resize(head.struct_out_length);
    if (!recv_exact(fd_, reply.scalars.data(), reply.scalars.size() * 8) ||
        !recv_exact(fd_, reply.structure.data(), reply.structure.size()))
        return reply;
    reply.ok = true;
    return reply;
}
