/*
 * Serves the chip's PCIe endpoint over a Unix stream socket in the device root, trading framed
 * messages with the transport library it links there. open installs the library and listens;
 * on_accept and on_readable gather bytes for each connection, and serve cuts them into frames that
 * frame hands to take_hello, take_image or take_command according to the connection's kind. The
 * shared firmware_running_ flag decides which transport a hello may create: a taken image sets it,
 * and module_reset clears it and ends every connection. Faults drawn from device_.faults can
 * refuse, delay, drop or freeze traffic, and timers find the connection again by its id.
 */
#include "pcie_endpoint.h"

#include "device_root.h"
#include "orvex_converged_transport.h"
#include "orvex_pcie_endpoint.h"
#include "peer_socket.h"
#include "sim_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Header and payload go into one buffer so the frame leaves in a single sim_send_all call; a zero
// length sends the header alone.
bool send_frame(int fd, uint32_t type, const void *payload, size_t length)
{
    const orvex_ep_frame frame{type, static_cast<uint32_t>(length)};
    const auto *head = reinterpret_cast<const uint8_t *>(&frame);
    std::vector<uint8_t> bytes(head, head + sizeof(frame));
    const auto *body = static_cast<const uint8_t *>(payload);
    if (length > 0)
        bytes.insert(bytes.end(), body, body + length);
    return sim_send_all(fd, bytes);
}

// Any kind other than BTI is named HCI; callers pass only kinds a hello has already accepted.
const char *kind_name(uint32_t kind) { return kind == ORVEX_CT_KIND_BTI ? "BTI" : "HCI"; }

} // namespace

// Each descriptor leaves the event loop before it is closed, so the loop keeps no callback for a
// closed number.
sim_pcie_endpoint::~sim_pcie_endpoint()
{
    for (auto &c : connections_) {
        device_.loop.unwatch(c.fd);
        ::close(c.fd);
    }
    if (listener_ >= 0) {
        device_.loop.unwatch(listener_);
        ::close(listener_);
    }
}

bool sim_pcie_install_library(const std::string &root, std::string &error)
{
    const std::string library = root + ORVEX_CT_LIBRARY_PATH;
    if (!sim_make_dirs(library.substr(0, library.rfind('/')), error))
        return false;
    // symlink fails with EEXIST when the name is taken, so whatever is there is removed first; a
    // failed unlink is not checked.
    unlink(library.c_str());
    if (symlink(STRELKIT_PCIE_LIBRARY, library.c_str()) != 0) {
        error = "cannot install " + library + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool sim_pcie_endpoint::open(std::string &error)
{
    const std::string socket_path = device_.root + ORVEX_EP_SOCKET;
    const std::string folder = socket_path.substr(0, socket_path.rfind('/'));
    if (!sim_pcie_install_library(device_.root, error) || !sim_make_dirs(folder, error))
        return false;
    // A socket file left by an earlier run would make bind fail, so it is removed first.
    unlink(socket_path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The folder is opened only so that it can be reached by a shorter name when the full socket
    // path does not fit in sun_path.
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = socket_path;
    // A path too long for sun_path is rebuilt as /proc/self/fd/N followed by the socket's file
    // name, which resolves through the open folder descriptor; with the folder on descriptor 7 the
    // bound path is /proc/self/fd/7/ plus the name. If the folder did not open, or the short form
    // is still too long, bound stays false.
    if (path.size() >= sizeof address.sun_path && dir >= 0)
        path = "/proc/self/fd/" + std::to_string(dir) + socket_path.substr(socket_path.rfind('/'));
    // bind runs only when a socket exists and the path fits; the comma expression copies the path
    // with its terminator first, and listen keeps a backlog of 8.
    const bool bound = fd >= 0 && path.size() < sizeof address.sun_path &&
                       (memcpy(address.sun_path, path.c_str(), path.size() + 1),
                        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) &&
                       listen(fd, 8) == 0;
    // The folder descriptor is needed only during bind, so it is closed on success and failure
    // alike.
    if (dir >= 0)
        ::close(dir);
    if (!bound) {
        error = "cannot serve " + socket_path + ": " + strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    listener_ = fd;
    device_.loop.watch(listener_, POLLIN, [this](short) { on_accept(); });
    // With this fault the endpoint starts as if firmware were already loaded, so a BTI hello is
    // refused and an HCI hello may be accepted.
    if (const sim_fault *running = device_.faults.take_transport("pcie", "running")) {
        device_.transcript.note("FAULT", running->form);
        firmware_running_ = true; // as after an earlier process's image transfer
    }
    return true;
}

void sim_pcie_endpoint::on_accept()
{
    // The listener is non-blocking, so the loop accepts every pending peer and stops at the first
    // failure, which for an empty backlog is EAGAIN.
    for (;;) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        // A new connection has no kind until its hello is taken, and gets an id that is never
        // reused; timers use that id to find it later.
        connections_.push_back({fd, 0, {}, next_connection_id_++, false});
        watch(fd);
    }
}

void sim_pcie_endpoint::watch(int fd)
{
    device_.loop.watch(fd, POLLIN, [this, fd](short) { on_readable(fd); });
}

void sim_pcie_endpoint::close_connection(int fd)
{
    // An unknown descriptor is ignored, so closing the same fd twice does nothing; erasing can
    // move other connections and invalidate references held by callers.
    auto it = std::find_if(connections_.begin(), connections_.end(), [fd](const connection &c) { return c.fd == fd; });
    if (it == connections_.end())
        return;
    if (it->kind != 0)
        device_.transcript.note("PCIE", std::string(kind_name(it->kind)) + " transport closed");
    device_.loop.unwatch(fd);
    ::close(fd);
    connections_.erase(it);
}

sim_pcie_endpoint::connection *sim_pcie_endpoint::hci_connection()
{
    // take_hello keeps at most one HCI connection open, so the first one found is the only one.
    for (auto &c : connections_)
        if (c.kind == ORVEX_CT_KIND_HCI)
            return &c;
    return nullptr;
}

void sim_pcie_endpoint::on_readable(int fd)
{
    auto it = std::find_if(connections_.begin(), connections_.end(), [fd](const connection &c) { return c.fd == fd; });
    if (it == connections_.end())
        return;
    // Input is capped at one header plus the largest image, the biggest frame serve accepts; an
    // error, a hang-up or a read past that cap gives -1 and closes the connection, while a read of
    // nothing leaves serve uncalled.
    const int got = sim_receive_bounded(fd, it->input, sizeof(orvex_ep_frame) + ORVEX_EP_MAX_IMAGE);
    if (got < 0 || (got > 0 && !serve(fd)))
        close_connection(fd);
}

bool sim_pcie_endpoint::serve(int fd)
{
    // Takes whole frames from the front of input until one is incomplete, the connection is held
    // or frozen, or a frame fails; partial bytes stay buffered for the next read.
    for (;;) {
        // Looked up afresh: a frame may close other connections.
        auto it = std::find_if(connections_.begin(), connections_.end(),
                               [fd](const connection &k) { return k.fd == fd; });
        if (it == connections_.end())
            return true;
        connection &c = *it;
        // A held or frozen connection keeps its bytes; finish_stall or thaw calls serve again to
        // take them in order.
        if (c.held || c.frozen)
            return true;
        orvex_ep_frame header{};
        if (c.input.size() < sizeof(header))
            return true;
        std::memcpy(&header, c.input.data(), sizeof(header));
        // Once per frame: a freeze begins as the frame's header is seen.
        if (!c.head_checked && c.kind != 0 && (header.type == ORVEX_EP_IMAGE || header.type == ORVEX_EP_COMMAND)) {
            c.head_checked = true;
            if (const sim_fault *fault = device_.faults.take_transport("pcie", "freeze")) {
                device_.transcript.note("FAULT", fault->form);
                freeze(c, fault->value);
                return true;
            }
        }
        // The declared length is checked against its type's limit before the payload arrives, so
        // an oversize frame closes the connection at once instead of filling the buffer.
        const uint32_t most = header.type == ORVEX_EP_IMAGE ? ORVEX_EP_MAX_IMAGE : ORVEX_EP_MAX_PAYLOAD;
        if (header.length > most)
            return false;
        if (c.input.size() < sizeof(header) + header.length)
            return true;
        const std::vector<uint8_t> payload(c.input.begin() + sizeof(header),
                                           c.input.begin() + static_cast<long>(sizeof(header) + header.length));
        // The frame is copied out and erased before it is handled, because handling may erase
        // connections and leave c dangling.
        c.input.erase(c.input.begin(), c.input.begin() + static_cast<long>(sizeof(header) + header.length));
        c.head_checked = false;
        if (!frame(c, header.type, payload))
            return false;
    }
}

bool sim_pcie_endpoint::frame(connection &c, uint32_t type, std::span<const uint8_t> payload)
{
    // Before a hello only a hello is accepted; any other first frame, or a refused hello, closes
    // the connection.
    if (c.kind == 0)
        return type == ORVEX_EP_HELLO && take_hello(c, payload);
    if (type == ORVEX_EP_IMAGE && c.kind == ORVEX_CT_KIND_BTI)
        return take_image(c, payload);
    if (type == ORVEX_EP_COMMAND && c.kind == ORVEX_CT_KIND_HCI)
        return take_command(c, payload);
    return false; // not for this transport: the library is out of step
}

bool sim_pcie_endpoint::take_hello(connection &c, std::span<const uint8_t> payload)
{
    orvex_ep_hello hello{};
    // The payload must be exactly one hello structure; anything shorter or longer closes the
    // connection.
    if (payload.size() != sizeof(hello))
        return false;
    std::memcpy(&hello, payload.data(), sizeof(hello));
    if (hello.magic != ORVEX_EP_MAGIC || hello.version != ORVEX_EP_VERSION ||
        (hello.transport_kind != ORVEX_CT_KIND_BTI && hello.transport_kind != ORVEX_CT_KIND_HCI))
        return false;
    const bool bti = hello.transport_kind == ORVEX_CT_KIND_BTI;
    device_.chip.settle();
    orvex_ep_status status{0};
    // BTI exists only while no firmware runs and HCI only while it does, and the wrong one is
    // refused before any fault is drawn, so a fault is spent only on a hello that could succeed;
    // next a matching fault's value becomes the status, and a silent chip refuses too.
    if (bti ? firmware_running_ : !firmware_running_)
        status.status = ORVEX_EP_ERR_UNAVAILABLE;
    else if (const sim_fault *fault = device_.faults.take_transport("pcie", bti ? "bti" : "hci")) {
        device_.transcript.note("FAULT", fault->form);
        status.status = static_cast<int32_t>(fault->value);
    } else if (device_.chip.silent()) {
        status.status = ORVEX_EP_ERR_UNAVAILABLE;
    }
    device_.transcript.note("PCIE", std::string(kind_name(hello.transport_kind)) + " transport " +
                                        (status.status == 0 ? "created" : "refused") + " (ring " +
                                        std::to_string(hello.ring_depth) + ", flags " + std::to_string(hello.flags) +
                                        ")");
    // The status goes out even for a refusal, and a refused hello then returns false, so the
    // connection closes after the peer has its answer.
    if (!send_frame(c.fd, ORVEX_EP_HELLO_REPLY, &status, sizeof(status)) || status.status != 0)
        return false;
    // kind is set only after the reply went out, so a failed send leaves the connection kindless
    // and its close writes no closed note.
    c.kind = hello.transport_kind;
    if (!bti) {
        // One HCI transport at a time: the newest. Closing the old one
        // may move `c`, which the caller looks up again.
        const int fd = c.fd;
        // At most one other HCI connection can exist, so the loop stops after closing it, which
        // also keeps it from iterating after close_connection erased an element.
        for (auto &k : connections_)
            if (k.kind == ORVEX_CT_KIND_HCI && k.fd != fd) {
                close_connection(k.fd);
                break;
            }
    }
    return true;
}

bool sim_pcie_endpoint::take_image(connection &c, std::span<const uint8_t> payload)
{
    // accepted starts as the whole image size and drops to zero on a refusal.
    orvex_ep_image_reply reply{0, static_cast<uint32_t>(payload.size()), 0};
    // An image sent while firmware runs is refused, so images_ counts only images taken.
    if (firmware_running_) {
        reply = {ORVEX_EP_ERR_UNAVAILABLE, 0, 0};
    } else if (const sim_fault *fault = device_.faults.take_transport("pcie", "image")) {
        device_.transcript.note("FAULT", fault->form);
        reply = {static_cast<int32_t>(fault->value), 0, 0};
    } else {
        // From here on BTI hellos are refused and HCI hellos may be accepted.
        firmware_running_ = true;
        ++images_;
        last_image_.assign(payload.begin(), payload.end());
        device_.chip.power_cycle_state(); // the firmware starts afresh
    }
    device_.transcript.note("PCIE", "image of " + std::to_string(payload.size()) + " bytes " +
                                        (reply.status == 0 ? "taken: firmware runs" : "refused"));
    return send_frame(c.fd, ORVEX_EP_IMAGE_REPLY, &reply, sizeof(reply));
}

// The write's own faults: it fails, or is refused after taking every byte,
// or reports fewer bytes. False when the chip is not to see the command.
bool sim_pcie_endpoint::write_faults(orvex_ep_command_reply &reply)
{
    // A write or reject fault returns at once, so reject is drawn only when no write fault hit and
    // short only when neither hit.
    if (const sim_fault *fault = device_.faults.take_transport("pcie", "write")) {
        device_.transcript.note("FAULT", fault->form);
        // A failed write reports no bytes taken but keeps the sequence, so the reply still names
        // its command.
        reply = {static_cast<int32_t>(fault->value), 0, reply.sequence};
        return false;
    }
    if (const sim_fault *rejected = device_.faults.take_transport("pcie", "reject")) {
        device_.transcript.note("FAULT", rejected->form);
        // A rejection leaves accepted at the full payload size and changes only the status.
        reply.status = static_cast<int32_t>(rejected->value);
        return false;
    }
    if (const sim_fault *shortened = device_.faults.take_transport("pcie", "short")) {
        device_.transcript.note("FAULT", shortened->form);
        // min keeps the unsigned count from wrapping: accepted 20 with N of 5 leaves 15, with N of
        // 30 leaves 0.
        reply.accepted -= std::min(reply.accepted, shortened->value);
    }
    return true;
}

bool sim_pcie_endpoint::take_command(connection &c, std::span<const uint8_t> payload)
{
    // A 3-byte payload becomes a 4-byte packet, the 0x01 indicator first.
    std::vector<uint8_t> packet(payload.size() + 1, 0x01); // the command's indicator, then the command
    std::copy(payload.begin(), payload.end(), packet.begin() + 1);
    // The reply names its command by the count of COMMAND frames so far.
    const uint32_t sequence = ++c.commands;
    orvex_ep_command_reply reply{0, static_cast<uint32_t>(payload.size()), sequence};
    // Write faults are drawn before the delivery faults, so a stalled, lost or late command can
    // still be one the chip never sees.
    const bool to_chip = write_faults(reply);
    if (const sim_fault *stall = device_.faults.take_transport("pcie", "stall")) {
        device_.transcript.note("FAULT", stall->form);
        // held stops serve at its next check, so frames arriving meanwhile wait in input until
        // finish_stall releases them.
        c.held = true;
        const uint64_t id = c.id;
        // The lambda copies the reply and packet and names the connection by id, because the
        // connection may close, and its fd be reused, before the timer fires.
        device_.loop.add_timer_after(std::chrono::milliseconds(stall->value), [this, id, reply, packet, to_chip] {
            finish_stall(id, reply, packet, to_chip);
        });
        return true;
    }
    if (const sim_fault *lost = device_.faults.take_transport("pcie", "lost")) {
        device_.transcript.note("FAULT", lost->form);
        device_.transcript.note("PCIE", "reply to command " + std::to_string(sequence) + " never sent");
        // The chip still answers a lost command, so its events reach the library with no reply
        // ahead of them.
        if (to_chip)
            pass_to_chip(packet);
        return true;
    }
    if (const sim_fault *late = device_.faults.take_transport("pcie", "late")) {
        device_.transcript.note("FAULT", late->form);
        const uint64_t id = c.id;
        // Only the id and a copy of the reply are kept; the chip gets the command below at once,
        // so its events precede the late reply.
        device_.loop.add_timer_after(std::chrono::milliseconds(late->value),
                                     [this, id, reply] { send_late_reply(id, reply); });
        if (to_chip)
            pass_to_chip(packet);
        return true;
    }
    // On the plain path the reply goes out before the chip sees the command, so it precedes the
    // chip's events; if the send fails the connection closes and the chip never sees the command.
    if (!send_frame(c.fd, ORVEX_EP_COMMAND_REPLY, &reply, sizeof(reply)))
        return false;
    if (to_chip)
        pass_to_chip(packet);
    return true;
}

void sim_pcie_endpoint::send_late_reply(uint64_t id, const orvex_ep_command_reply &reply)
{
    const std::string which = "late reply to command " + std::to_string(reply.sequence);
    // Looked up by id rather than fd, since a descriptor freed by a close may already belong to a
    // newer connection.
    auto it = std::find_if(connections_.begin(), connections_.end(), [id](const connection &c) { return c.id == id; });
    if (it == connections_.end()) {
        device_.transcript.note("PCIE", which + " dropped: its transport has ended");
        return;
    }
    device_.transcript.note("PCIE", which + " sent");
    if (!send_frame(it->fd, ORVEX_EP_COMMAND_REPLY, &reply, sizeof(reply)))
        close_connection(it->fd);
}

// Nothing is read from the connection meanwhile: it leaves the poll set, so
// that the loop serves the rest and a peer's hang-up waits for the thaw.
void sim_pcie_endpoint::freeze(connection &c, uint32_t ms)
{
    // frozen stops serve even while the fd is out of the poll set, and unwatching keeps the loop
    // from reading, so the peer's sends pile up in the socket.
    c.frozen = true;
    device_.loop.unwatch(c.fd);
    device_.transcript.note("PCIE", std::string(kind_name(c.kind)) + " transport reads nothing for " +
                                        std::to_string(ms) + " ms");
    const uint64_t id = c.id;
    // Only the id is captured, so a connection closed while frozen makes thaw do nothing.
    device_.loop.add_timer_after(std::chrono::milliseconds(ms), [this, id] { thaw(id); });
}

void sim_pcie_endpoint::thaw(uint64_t id)
{
    auto it = std::find_if(connections_.begin(), connections_.end(), [id](const connection &c) { return c.id == id; });
    if (it == connections_.end())
        return;
    it->frozen = false;
    const int fd = it->fd;
    device_.transcript.note("PCIE", std::string(kind_name(it->kind)) + " transport reads again");
    // serve then takes the frames buffered before the freeze; head_checked is still set, so the
    // frame that began the freeze does not draw the fault again.
    watch(fd);
    if (!serve(fd))
        close_connection(fd);
}

void sim_pcie_endpoint::pass_to_chip(const std::vector<uint8_t> &packet)
{
    // Each packet this endpoint gives the chip is logged in the transcript first.
    device_.transcript.packet(SIM_HOST_TO_CHIP, packet);
    device_.chip.receive(packet);
}

void sim_pcie_endpoint::finish_stall(uint64_t id, const orvex_ep_command_reply &reply,
                                     const std::vector<uint8_t> &packet, bool to_chip)
{
    auto it = std::find_if(connections_.begin(), connections_.end(), [id](const connection &c) { return c.id == id; });
    if (it == connections_.end()) {
        device_.transcript.note("PCIE", "stalled command dropped: its transport has ended");
        return;
    }
    // Cleared before the reply goes out so that the serve call at the end is not stopped by it.
    it->held = false;
    const int fd = it->fd;
    device_.transcript.note("PCIE", "stalled command reply sent");
    // If the reply cannot be sent, the connection closes and the chip never sees the stalled
    // command.
    if (!send_frame(fd, ORVEX_EP_COMMAND_REPLY, &reply, sizeof(reply))) {
        close_connection(fd);
        return;
    }
    if (to_chip)
        pass_to_chip(packet);
    // Frames that came meanwhile are served now, in order.
    if (!serve(fd))
        close_connection(fd);
}

void sim_pcie_endpoint::module_reset(const char *why)
{
    device_.transcript.note("PCIE", std::string(why) + ": firmware stopped, transports ended");
    firmware_running_ = false;
    // close_connection erases the connection it closes, so taking the front each time empties the
    // vector.
    while (!connections_.empty())
        close_connection(connections_.front().fd);
    device_.chip.power_cycle_state();
}

void sim_pcie_endpoint::port_send(std::span<const uint8_t> h4_packet)
{
    connection *c = hci_connection();
    if (c == nullptr || h4_packet.empty())
        return;
    // The packet is logged even when a read or oversize fault then changes what is sent.
    device_.transcript.packet(SIM_CHIP_TO_HOST, h4_packet);
    if (const sim_fault *fault = device_.faults.take_transport("pcie", "read")) {
        device_.transcript.note("FAULT", fault->form);
        const orvex_ep_status error{static_cast<int32_t>(fault->value)};
        // The error frame replaces the event, which is never sent.
        send_frame(c->fd, ORVEX_EP_EVENT_ERROR, &error, sizeof(error));
        return;
    }
    if (const sim_fault *fault = device_.faults.take_transport("pcie", "oversize")) {
        device_.transcript.note("FAULT", fault->form);
        // The indicator byte is dropped and the event resized to N: a 6-byte event with N of 10
        // gains 4 zero bytes, and with N of 2 keeps its first 2.
        std::vector<uint8_t> event(h4_packet.begin() + 1, h4_packet.end());
        event.resize(fault->value);
        device_.transcript.note("PCIE", "event sent as " + std::to_string(event.size()) + " bytes");
        send_frame(c->fd, ORVEX_EP_EVENT, event.data(), event.size());
        return;
    }
    // The event without its indicator.
    send_frame(c->fd, ORVEX_EP_EVENT, h4_packet.data() + 1, h4_packet.size() - 1);
}

void sim_pcie_endpoint::port_send_noise(std::span<const uint8_t> bytes)
{
    if (connection *c = hci_connection())
        send_frame(c->fd, ORVEX_EP_EVENT, bytes.data(), bytes.size());
}

void sim_pcie_endpoint::port_drop_connection()
{
    // Only the HCI connection is closed; a BTI connection stays open.
    if (connection *c = hci_connection())
        close_connection(c->fd);
}
