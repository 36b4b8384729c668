/*
 * Plays a PCIe endpoint on a socket under run/strelkit/pcie: each connection sends a hello naming
 * its transport kind, gets a status, and then sends image frames (BTI) or command frames (HCI). A
 * BTI hello is accepted only while no firmware runs and an HCI hello only while it does, and a
 * successful image sets firmware running, so tests go from BTI loading to HCI commands. The test
 * injects faults with set_faults and reads the recorded hellos, commands and images; these and the
 * firmware flag are shared with the serving threads under one mutex.
 */
#include "test_pcie_endpoint.h"

#include "orvex_converged_transport.h"
#include "orvex_pcie_endpoint.h"

#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>

namespace {

bool send_frame(int fd, uint32_t type, const void *payload, size_t length)
{
    // Header and payload go out in one send; MSG_NOSIGNAL turns a closed peer into a failed send
    // instead of a signal, and only a complete send returns true.
    const orvex_ep_frame frame{type, static_cast<uint32_t>(length)};
    std::vector<uint8_t> bytes(sizeof(frame) + length);
    std::memcpy(bytes.data(), &frame, sizeof(frame));
    if (length > 0)
        std::memcpy(bytes.data() + sizeof(frame), payload, length);
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

} // namespace

test_pcie_endpoint::test_pcie_endpoint(temp_device_root &root, bool firmware_running)
    : firmware_running_(firmware_running)
{
    const std::string folder = root.path() + "/run/strelkit/pcie";
    std::filesystem::create_directories(folder);
    server_.emplace(folder, "endpoint", 4, "endpoint socket",
                    [this](int fd, int stop_fd) { serve_connection(fd, stop_fd); });
}

test_pcie_endpoint::~test_pcie_endpoint() { server_.reset(); }

void test_pcie_endpoint::set_faults(const test_pcie_faults &faults)
{
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

std::vector<test_pcie_hello> test_pcie_endpoint::hellos() const
{
    std::lock_guard lock(mutex_);
    return hellos_;
}

std::vector<std::vector<uint8_t>> test_pcie_endpoint::commands() const
{
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<std::vector<uint8_t>> test_pcie_endpoint::images() const
{
    std::lock_guard lock(mutex_);
    return images_;
}

bool test_pcie_endpoint::firmware_running() const
{
    std::lock_guard lock(mutex_);
    return firmware_running_;
}

void test_pcie_endpoint::serve_connection(int fd, int stop_fd)
{
    orvex_ep_frame frame{};
    orvex_ep_hello hello{};
    // Anything but a HELLO frame of exactly the hello's size ends the connection unanswered.
    if (!test_read_exact(fd, stop_fd, &frame, sizeof(frame)) || frame.type != ORVEX_EP_HELLO ||
        frame.length != sizeof(hello) || !test_read_exact(fd, stop_fd, &hello, sizeof(hello)))
        return;
    orvex_ep_status status{0};
    {
        std::lock_guard lock(mutex_);
        hellos_.push_back({hello.transport_kind, hello.ring_depth, hello.flags});
        const bool bti = hello.transport_kind == ORVEX_CT_KIND_BTI;
        if (bti ? (firmware_running_ || faults_.refuse_bti) : (!firmware_running_ || faults_.refuse_hci))
            status.status = ORVEX_EP_ERR_UNAVAILABLE;
    }
    if (!send_frame(fd, ORVEX_EP_HELLO_REPLY, &status, sizeof(status)) || status.status != 0)
        return;
    uint32_t sequence = 0; // COMMAND frames of this connection so far
    for (;;) {
        if (!test_read_exact(fd, stop_fd, &frame, sizeof(frame)))
            return;
        // Image frames have their own size limit; a length over the limit ends the connection
        // before any buffer is sized.
        const uint32_t most = frame.type == ORVEX_EP_IMAGE ? ORVEX_EP_MAX_IMAGE : ORVEX_EP_MAX_PAYLOAD;
        if (frame.length > most)
            return;
        std::vector<uint8_t> payload(frame.length);
        if (!test_read_exact(fd, stop_fd, payload.data(), payload.size()))
            return;
        std::unique_lock lock(mutex_);
        // A copy of the faults taken under the lock keeps this frame's handling fixed even if the
        // test changes them meanwhile.
        const test_pcie_faults faults = faults_;
        if (frame.type == ORVEX_EP_IMAGE && hello.transport_kind == ORVEX_CT_KIND_BTI) {
            images_.push_back(payload);
            orvex_ep_image_reply reply{faults.image_status, static_cast<uint32_t>(payload.size()), 0};
            // Only a zero image status starts the firmware, which turns later BTI hellos away and
            // lets HCI hellos in.
            if (faults.image_status == 0)
                firmware_running_ = true;
            lock.unlock();
            send_frame(fd, ORVEX_EP_IMAGE_REPLY, &reply, sizeof(reply));
        } else if (frame.type == ORVEX_EP_COMMAND && hello.transport_kind == ORVEX_CT_KIND_HCI) {
            commands_.push_back(payload);
            ++sequence;
            // The shared delay is cleared so only this command waits; the copy still holds it.
            faults_.reply_delay_ms = 0; // for one command only
            lock.unlock();
            // A wait that the server's stop ends early.
            pollfd stop{stop_fd, POLLIN, 0};
            // poll returns 0 after the delay; a readable stop descriptor ends the connection
            // instead of replying.
            if (faults.reply_delay_ms > 0 && poll(&stop, 1, faults.reply_delay_ms) != 0)
                return;
            // The length reported is the payload size less short_by, floored at zero: a 5-byte
            // command with short_by 2 reports 3; `sequence` is 1 for the connection's first
            // command.
            orvex_ep_command_reply reply{faults.command_status,
                                         static_cast<uint32_t>(payload.size() - std::min<size_t>(faults.short_by,
                                                                                                payload.size())),
                                         sequence};
            send_frame(fd, ORVEX_EP_COMMAND_REPLY, &reply, sizeof(reply));
            // A failed command gets no event after its reply.
            if (faults.command_status != 0)
                continue;
            if (faults.event_error) {
                orvex_ep_status error{ORVEX_EP_ERR_IO};
                send_frame(fd, ORVEX_EP_EVENT_ERROR, &error, sizeof(error));
            } else if (faults.event_size != 0) {
                std::vector<uint8_t> event(faults.event_size, 0x77);
                event[0] = 0xFF;
                event[1] = 0xFF;
                send_frame(fd, ORVEX_EP_EVENT, event.data(), event.size());
            } else {
                // The default event is a Command Complete for one packet whose opcode bytes are
                // the command's first two bytes, with status 0.
                const uint8_t complete[] = {0x0E, 0x04, 0x01, payload.size() > 0 ? payload[0] : uint8_t{0},
                                            payload.size() > 1 ? payload[1] : uint8_t{0}, 0x00};
                send_frame(fd, ORVEX_EP_EVENT, complete, sizeof(complete));
            }
        } else {
            return; // not for this transport: the connection ends
        }
    }
}

void install_pcie_library(temp_device_root &root)
{
    const std::string target = root.path() + ORVEX_CT_LIBRARY_PATH;
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    // The library path inside the root becomes a link to the built library, its folders made
    // first.
    std::filesystem::create_symlink(STRELKIT_BUILD_LIB_DIR "/OrvexConvergedTransport.dylib", target);
}
