/*
 * Serves one simulated driver service over a Unix stream socket published in the device root's
 * registry. publish writes the class and properties into a staging folder, binds the listener
 * inside it, renames the folder into place and registers with the device loop. on_accept takes
 * clients, on_readable buffers their bytes, and serve first answers the open handshake, then
 * parses call requests in order and sends each to a driver method row or an injected fault. A
 * handler may defer its answer and a fault may stall a reply; meanwhile serve reads no further
 * requests, and reply_later or finish_stall resumes the connection.
 */
#include "service_server.h"

#include "device_root.h"
#include "os/user_client_wire.h"
#include "peer_socket.h"
#include "sim_device.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

sim_service_server::sim_service_server(sim_device_state &device, const sim_service &service)
    : device_(device), service_(service)
{
}

// Each descriptor is unwatched before it is closed, so the loop keeps no callback for a closed
// number.
sim_service_server::~sim_service_server()
{
    for (auto &c : connections_) {
        device_.loop.unwatch(c.fd);
        close(c.fd);
    }
    if (listener_ >= 0) {
        device_.loop.unwatch(listener_);
        close(listener_);
    }
}

bool sim_service_server::publish(std::string &error)
{
    const std::string registry = device_.root + "/run/strelkit/registry/";
    const std::string name(service_.name);
    const std::string staging = registry + "." + name + ".new";
    const std::string final_path = registry + name;
    // A root that is used again may hold this service's folder from before.
    sim_root_remove(staging);
    sim_root_remove(final_path);
    // The folder gets its class and properties before the rename, so the final registry path holds
    // either no folder or a full one.
    if (!sim_make_dirs(staging + "/properties", error) ||
        !sim_write_file(staging + "/class", service_.class_name, error) ||
        !sim_write_values(staging + "/properties", service_.properties, error))
        return false;

    // Non-blocking, so on_accept can drain every queued client and stop when accept4 fails.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + strerror(errno);
        return false;
    }
    // Bind through a directory descriptor so that a long root still fits
    // the socket address.
    const int dir = open(staging.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = staging + "/client";
    // When staging plus "/client" does not fit sun_path (108 bytes on Linux), the path
    // /proc/self/fd/<dir>/client reaches the same place through the open folder.
    if (path.size() >= sizeof address.sun_path && dir >= 0)
        path = "/proc/self/fd/" + std::to_string(dir) + "/client";
    if (path.size() >= sizeof address.sun_path) {
        error = "socket path too long: " + path;
        close(fd);
        if (dir >= 0)
            close(dir);
        return false;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The socket is bound under the staging name; the rename below moves it along with its folder.
    const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && listen(fd, 16) == 0;
    if (dir >= 0)
        close(dir);
    if (!bound) {
        error = "cannot serve " + staging + "/client: " + strerror(errno);
        close(fd);
        return false;
    }
    if (rename(staging.c_str(), final_path.c_str()) != 0) {
        error = "cannot publish " + final_path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    listener_ = fd;
    // The callback captures this; the destructor removes the watch before the server goes away.
    device_.loop.watch(listener_, POLLIN, [this](short) { on_accept(); });
    device_.transcript.note("SERVICE", name + " appeared");
    return true;
}

void sim_service_server::on_accept()
{
    for (;;) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        // The peer's pid goes into transcripts and method calls; a client whose credentials cannot
        // be read is dropped.
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
            close(fd);
            continue;
        }
        // Ids only grow, so a timer holding an id never matches a later connection that reuses the
        // same descriptor.
        connections_.push_back({fd, peer.pid, false, {}, next_connection_id_++, false, 0, 0, false});
        device_.loop.watch(fd, POLLIN, [this, fd](short) { on_readable(fd); });
    }
}

void sim_service_server::close_connection(int fd)
{
    device_.loop.unwatch(fd);
    close(fd);
    // Erasing shifts later entries, which is why callbacks look connections up again by fd or id.
    std::erase_if(connections_, [fd](const connection &c) { return c.fd == fd; });
}

void sim_service_server::on_readable(int fd)
{
    auto it = std::find_if(connections_.begin(), connections_.end(), [fd](const connection &c) { return c.fd == fd; });
    if (it == connections_.end())
        return;
    // A request is bounded by the wire form's limits; more means a broken peer.
    constexpr size_t most = sizeof(uc_call_request) + UC_MAX_SCALARS * 8 + UC_MAX_STRUCT;
    // Only a negative result or a serve that returns false closes the connection.
    const int got = sim_receive_bounded(fd, it->input, most);
    if (got < 0 || (got > 0 && !serve(*it)))
        close_connection(fd);
}


// Returns false to have the caller close the connection, and true to keep it, including when more
// bytes are still needed.
bool sim_service_server::serve(connection &c)
{
    const std::string name(service_.name);
    if (!c.opened) {
        // Waits until a whole open request is buffered; any bytes after it stay in input for the
        // call loop.
        if (c.input.size() < sizeof(uc_open_request))
            return true;
        uc_open_request request;
        memcpy(&request, c.input.data(), sizeof request);
        c.input.erase(c.input.begin(), c.input.begin() + sizeof request);
        if (request.magic != UC_MAGIC)
            return false;
        // Only open type 0 succeeds; a connect fault is taken only for an open that would
        // otherwise succeed, and its value replaces the status.
        int32_t status = request.type == 0 ? UC_STATUS_SUCCESS : SIM_STATUS_BAD_ARGUMENT;
        if (const sim_fault *fault = status == UC_STATUS_SUCCESS ? device_.faults.take_connect(name) : nullptr) {
            device_.transcript.note("FAULT", fault->form);
            status = static_cast<int32_t>(fault->value);
        }
        device_.transcript.note("DRIVER", name + " open type " + std::to_string(request.type) + " by pid " +
                                              std::to_string(c.pid));
        // The open reply is the 4-byte status alone; a failing status is still sent before the
        // connection closes.
        std::vector<uint8_t> reply(4);
        memcpy(reply.data(), &status, 4);
        if (!sim_send_all(c.fd, reply) || status != UC_STATUS_SUCCESS)
            return false;
        c.opened = true;
    }
    // Stops parsing while a deferred reply is pending or a stalled reply is unsent, so replies
    // leave in request order.
    while (!c.waiting && !c.stalled) {
        sim_wire_request request;
        // A negative count means malformed input and closes the connection; zero means the request
        // is not complete yet.
        const long used = sim_wire_parse_request(c.input, request);
        if (used < 0)
            return false;
        if (used == 0)
            return true;
        c.input.erase(c.input.begin(), c.input.begin() + used);
        ++calls_;

        sim_method_call call{device_, service_.name, c.pid, request.scalars, request.structure,
                             request.scalar_out_capacity, request.struct_out_capacity, {}, {}, {this, c.id}};
        int32_t status = SIM_STATUS_UNSUPPORTED;
        std::string method = "method " + std::to_string(request.selector);
        const sim_method_row *row = nullptr;
        // If a driver lists a selector twice, the last row wins; without a driver or a matching
        // row, the status stays unsupported.
        if (service_.driver != nullptr)
            for (const auto &r : service_.driver->methods)
                if (r.selector == request.selector)
                    row = &r;
        if (row != nullptr)
            method += " " + std::string(row->name);
        const sim_fault *fault = device_.faults.take_method(service_.name, request.selector);
        if (fault != nullptr)
            device_.transcript.note("FAULT", fault->form);
        // A fault that is not a stall replaces the result and skips the handler; a stall fault
        // still calls the handler and passes the delay to it and to send_reply.
        c.stall_ms = fault != nullptr && fault->stall ? fault->value : 0;
        if (fault != nullptr && !fault->stall) {
            status = static_cast<int32_t>(fault->value);
        } else if (row != nullptr) {
            call.stall_ms = c.stall_ms;
            status = row->handler(call);
        }
        // Nothing is sent now; the struct capacity is kept so reply_later can clip against it.
        if (call.defer) {
            c.waiting = true;
            c.struct_out_capacity = request.struct_out_capacity;
            device_.transcript.note("DRIVER", name + " " + method + " waits");
            return true;
        }
        // A failing call's outputs are dropped unless the handler asked to send them.
        if (status != UC_STATUS_SUCCESS && !call.out_with_failure) {
            call.scalars_out.clear();
            call.struct_out.clear();
        }
        // Never more than the caller made room for.
        if (call.scalars_out.size() > request.scalar_out_capacity)
            call.scalars_out.resize(request.scalar_out_capacity);
        if (call.struct_out.size() > request.struct_out_capacity)
            call.struct_out.resize(request.struct_out_capacity);
        // Example: status -1 is written as " status 0xFFFFFFFF", which is 18 characters plus the
        // terminator.
        char text[32];
        snprintf(text, sizeof text, " status 0x%08X", static_cast<uint32_t>(status));
        device_.transcript.note("DRIVER", name + " " + method + text);
        if (!send_reply(c, sim_wire_encode_reply(status, call.scalars_out, call.struct_out)))
            return false;
    }
    return true;
}

// With a stall pending, the delay is used up here and the connection stays marked stalled until
// the timer sends the rest.
bool sim_service_server::send_reply(connection &c, const std::vector<uint8_t> &reply)
{
    if (c.stall_ms == 0)
        return sim_send_all(c.fd, reply);
    const uint32_t ms = std::exchange(c.stall_ms, 0);
    // The header goes at once; a reply that is a header alone goes whole, late.
    const size_t head = reply.size() > sizeof(uc_call_reply) ? sizeof(uc_call_reply) : 0;
    if (head > 0 && !sim_send_all(c.fd, std::span<const uint8_t>(reply).first(head)))
        return false;
    c.stalled = true;
    device_.transcript.note("DRIVER", std::string(service_.name) + " reply stalls " + std::to_string(ms) + " ms" +
                                          (head > 0 ? " after its header" : ""));
    // The timer holds the id, not a reference, because the entry may move or be erased before it
    // fires.
    const uint64_t id = c.id;
    std::vector<uint8_t> rest(reply.begin() + static_cast<long>(head), reply.end());
    device_.loop.add_timer_after(std::chrono::milliseconds(ms),
                                 [this, id, rest = std::move(rest)] { finish_stall(id, rest); });
    return true;
}

void sim_service_server::finish_stall(uint64_t id, const std::vector<uint8_t> &rest)
{
    const std::string name(service_.name);
    auto c = std::find_if(connections_.begin(), connections_.end(), [id](const connection &k) { return k.id == id; });
    if (c == connections_.end()) {
        device_.transcript.note("DRIVER", name + " stalled reply dropped: its connection has gone");
        return;
    }
    // Cleared before serve is called, so its request loop can run again.
    c->stalled = false;
    device_.transcript.note("DRIVER", name + " stalled reply goes on");
    // Requests that came meanwhile are served now, in order.
    if (!sim_send_all(c->fd, rest) || !serve(*c))
        close_connection(c->fd);
}

// True only while the token's connection is open and waiting, so a deferred handler can tell
// whether its answer still has a taker.
bool sim_service_server::connection_alive(const sim_reply_token &token) const
{
    return std::any_of(connections_.begin(), connections_.end(),
                       [&](const connection &c) { return c.id == token.connection && c.waiting; });
}

// A token serves one reply: waiting is cleared here, so a second reply_later with the same token
// returns false.
bool sim_service_server::reply_later(const sim_reply_token &token, int32_t status, std::span<const uint8_t> structure)
{
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [&](const connection &c) { return c.id == token.connection && c.waiting; });
    if (it == connections_.end())
        return false;
    it->waiting = false;
    // The structure goes as given: a failing reply has none unless a read fault wrote its record.
    const std::span<const uint8_t> out = structure.first(std::min<size_t>(structure.size(), it->struct_out_capacity));
    char text[32];
    snprintf(text, sizeof text, " status 0x%08X", static_cast<uint32_t>(status));
    device_.transcript.note("DRIVER", std::string(service_.name) + " deferred reply" + text);
    const bool sent = send_reply(*it, sim_wire_encode_reply(status, {}, out));
    // A failed send, or requests that arrived while waiting and are not held back by a new stall,
    // are handled on a zero-delay timer.
    if (!sent || (!it->stalled && !it->input.empty())) {
        // Never closes or serves from inside another call: the loop does it next.
        const uint64_t id = it->id;
        // Looks the connection up again by id, since it may have closed by the time the timer
        // fires.
        device_.loop.add_timer_after(std::chrono::microseconds(0), [this, id, sent] {
            auto c = std::find_if(connections_.begin(), connections_.end(),
                                  [id](const connection &k) { return k.id == id; });
            if (c != connections_.end() && (!sent || !serve(*c)))
                close_connection(c->fd);
        });
    }
    return sent;
}
