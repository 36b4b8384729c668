// User-client connections over a driver service's Unix socket.
#include "os/driver_registry.h"

#include "os/fd_io.h"
#include "os/fd_wait.h"
#include "os/log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <vector>

namespace {

// uid_t(-1): our effective uid.
constinit std::atomic<uid_t> own_uid_override{static_cast<uid_t>(-1)};

// Returns the uid set through uc_set_own_uid_for_tests, or geteuid() while the override still
// holds its uid_t(-1) default; uc_check_peer compares peers against this value.
uid_t own_uid()
{
    uid_t uid = own_uid_override.load(std::memory_order_relaxed);
    return uid == static_cast<uid_t>(-1) ? geteuid() : uid;
}

// Outcome of one send_all or receive_by; failure_status turns TIMED_OUT into UC_STATUS_TIMEOUT and
// BROKEN into UC_STATUS_NOT_RESPONDING.
enum transfer_result { DONE, BROKEN, TIMED_OUT };

// Sends every byte of the vector, retrying short and interrupted sends, by
// the deadline (0: none). Not os_write_all: the parts go in one call, and
// MSG_NOSIGNAL makes a service that has gone a failed send rather than a
// SIGPIPE that ends the tool.
transfer_result send_all(int fd, iovec *parts, int count, os_deadline deadline)
{
    // With a deadline, sendmsg never blocks, so every wait happens in os_wait_ready, where the
    // deadline is enforced; with none, sendmsg blocks until there is room.
    const int flags = MSG_NOSIGNAL | (deadline.at_ns != 0 ? MSG_DONTWAIT : 0);
    while (count > 0) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = sendmsg(fd, &message, flags);
        if (n < 0 && errno == EINTR)
            continue;
        // Only a non-blocking send reports EAGAIN here, and the wait for POLLOUT is bounded by the
        // same deadline.
        if (n < 0 && errno == EAGAIN && deadline.at_ns != 0) {
            if (!os_wait_ready(fd, POLLOUT, deadline))
                return TIMED_OUT;
            continue;
        }
        // A send of zero bytes counts as a broken stream and is not retried.
        if (n <= 0)
            return BROKEN;
        size_t sent = static_cast<size_t>(n);
        // Drops each part that went out whole, then trims the first partly sent one. For parts of
        // 24 and 16 bytes with 30 sent, the 24-byte part is dropped and the next starts 6 bytes in
        // with 10 left. Zero-length parts are stepped over the same way. The caller's iovec array
        // is changed in place.
        while (count > 0 && sent >= parts->iov_len) {
            sent -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char *>(parts->iov_base) + sent;
            parts->iov_len -= sent;
        }
    }
    return DONE;
}

transfer_result receive_by(int fd, void *buffer, size_t length, os_deadline deadline)
{
    // Only an os_read_all failure with ETIMEDOUT counts as TIMED_OUT; a short count, such as the
    // peer closing mid-message, is BROKEN.
    const ssize_t got = os_read_all(fd, buffer, length, deadline);
    if (got == static_cast<ssize_t>(length))
        return DONE;
    return got < 0 && errno == ETIMEDOUT ? TIMED_OUT : BROKEN;
}

// The status of a send or receive that failed.
int32_t failure_status(transfer_result r) { return r == TIMED_OUT ? UC_STATUS_TIMEOUT : UC_STATUS_NOT_RESPONDING; }

// SO_SNDTIMEO in ms; 0 clears it.
bool set_send_timeout(int fd, int ms)
{
    // Splits milliseconds into seconds and microseconds: 1500 ms gives {1, 500000}.
    const timeval limit{ms / 1000, (ms % 1000) * 1000};
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == 0;
}

// Connects to the socket at `path`, by the deadline (0: none). A path too
// long for sockaddr_un is reached through its folder's descriptor.
int32_t connect_socket(const std::string &folder, os_unique_fd &out, os_deadline deadline)
{
    std::string path = folder + "/client";
    os_unique_fd holder;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, hence >= rather than >.
    if (path.size() >= sizeof(address.sun_path)) {
        // holder keeps the folder open until the function returns, so the /proc/self/fd path stays
        // valid through connect().
        holder.reset(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!holder)
            return UC_STATUS_NOT_FOUND;
        path = "/proc/self/fd/" + std::to_string(holder.get()) + "/client";
        if (path.size() >= sizeof(address.sun_path))
            return UC_STATUS_NOT_FOUND;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    os_unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return UC_STATUS_NO_MEMORY;
    // A driver that has stopped taking connections fills its queue, and
    // connect() then waits for room: the send time-out bounds that wait by
    // the deadline, and is cleared again once connected.
    int rc;
    // Each pass applies the time still left, at least 1 ms, because 0 would clear the time-out and
    // let connect() wait without limit; an interrupted connect is retried only while the deadline
    // has not passed.
    do {
        if (deadline.at_ns != 0 && !set_send_timeout(fd.get(), std::max(1, os_deadline_left_ms(deadline))))
            return UC_STATUS_NOT_RESPONDING;
        rc = connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR && !os_deadline_passed(deadline));
    // With a send time-out in force, connect() reports an expired wait as EAGAIN; an EINTR here
    // means the loop stopped because the deadline passed.
    if (rc != 0 && deadline.at_ns != 0 && (errno == EAGAIN || errno == EINTR))
        return UC_STATUS_TIMEOUT;
    // A missing or refusing socket reads as no such service; any other error reads as a service
    // that does not respond.
    if (rc != 0)
        return (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) ? UC_STATUS_NOT_FOUND
                                                                               : UC_STATUS_NOT_RESPONDING;
    // Clears the time-out so it cannot cut short later blocking sends on this socket; send_all
    // bounds its own waits by each call's deadline.
    if (deadline.at_ns != 0 && !set_send_timeout(fd.get(), 0))
        return UC_STATUS_NOT_RESPONDING;
    // out changes only on success, so a failure leaves it as the caller had it.
    out = std::move(fd);
    return UC_STATUS_SUCCESS;
}

} // namespace

bool uc_peer_uid_allowed(uid_t peer_uid, uid_t own)
{
    // Root, or the same uid as this process; any other uid is refused.
    return peer_uid == 0 || peer_uid == own;
}

void uc_set_own_uid_for_tests(uid_t uid) { own_uid_override.store(uid, std::memory_order_relaxed); }

int32_t uc_check_peer(int socket_fd, std::string_view what)
{
    ucred peer{};
    socklen_t length = sizeof(peer);
    // A returned length that differs from sizeof(ucred) means the credentials did not fill the
    // structure, and it is refused like a failed call.
    if (getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof(peer)) {
        os_log(strelkit_log, OS_LOG_ERROR, "driver socket %.*s: peer credentials unavailable (%m); refused",
               static_cast<int>(what.size()), what.data());
        return UC_STATUS_NOT_PERMITTED;
    }
    uid_t own = own_uid();
    if (!uc_peer_uid_allowed(peer.uid, own)) {
        os_log(strelkit_log, OS_LOG_ERROR,
               "driver socket %.*s: peer pid %d runs as uid %u, neither root nor uid %u; refused",
               static_cast<int>(what.size()), what.data(), static_cast<int>(peer.pid),
               static_cast<unsigned>(peer.uid), static_cast<unsigned>(own));
        return UC_STATUS_NOT_PERMITTED;
    }
    return UC_STATUS_SUCCESS;
}

int32_t uc_open(const registry_service &service, uint32_t type, uc_connection &out, os_deadline deadline)
{
    // Closes out first, so every failure below leaves it closed; on each early return the
    // descriptor in fd closes as it goes out of scope.
    uc_close(out);
    if (service.registry_dir.empty())
        return UC_STATUS_NOT_FOUND;
    os_unique_fd fd;
    int32_t status = connect_socket(service.registry_dir, fd, deadline);
    if (status != UC_STATUS_SUCCESS)
        return status;
    // The peer's identity is checked before any byte is sent to the socket.
    status = uc_check_peer(fd.get(), service.name);
    if (status != UC_STATUS_SUCCESS)
        return status;
    uc_open_request request{UC_MAGIC, type};
    iovec part{&request, sizeof(request)};
    uc_open_reply reply{};
    // The open request and its reply share the one deadline given for the whole open.
    if (const transfer_result r = send_all(fd.get(), &part, 1, deadline); r != DONE)
        return failure_status(r);
    if (const transfer_result r = receive_by(fd.get(), &reply, sizeof(reply), deadline); r != DONE)
        return failure_status(r);
    // A driver's refusal is passed back as its own status, and the socket closes as fd goes out of
    // scope.
    if (reply.status != UC_STATUS_SUCCESS)
        return reply.status;
    out.socket = std::move(fd);
    return UC_STATUS_SUCCESS;
}

void uc_close(uc_connection &connection) { connection.socket.reset(); }

int32_t uc_call_method(uc_connection &connection, uint32_t selector, uc_call_args &args)
{
    // Cleared first, so every failure path reports no output.
    args.scalar_out_count = 0;
    args.struct_out_length = 0;
    if (!connection.is_open())
        return UC_STATUS_NOT_OPEN;
    // Input over the bounds is refused before anything is sent, and the connection stays open.
    if (args.scalar_in.size() > UC_MAX_SCALARS || args.struct_in.size() > UC_MAX_STRUCT)
        return UC_STATUS_BAD_ARGUMENT;
    // Room beyond the bounds is simply not offered.
    auto scalar_room = static_cast<uint32_t>(std::min<size_t>(args.scalar_out.size(), UC_MAX_SCALARS));
    // A struct_out span of 100000 bytes offers only 65536 (UC_MAX_STRUCT); a reply longer than
    // that is then refused.
    auto struct_room = static_cast<uint32_t>(std::min<size_t>(args.struct_out.size(), UC_MAX_STRUCT));
    uc_call_request request{UC_MAGIC,
                            selector,
                            static_cast<uint32_t>(args.scalar_in.size()),
                            static_cast<uint32_t>(args.struct_in.size()),
                            scalar_room,
                            struct_room};
    // Header, scalars and struct bytes go out together in one sendmsg where the socket takes them
    // all; empty spans become zero-length parts.
    iovec parts[3] = {
        {&request, sizeof(request)},
        {const_cast<uint64_t *>(args.scalar_in.data()), args.scalar_in.size_bytes()},
        {const_cast<uint8_t *>(args.struct_in.data()), args.struct_in.size()},
    };
    int fd = connection.socket.get();
    uc_call_reply reply{};
    // A broken or late exchange leaves the stream out of step: drop the connection.
    auto dropped = [&connection](int32_t status) {
        uc_close(connection);
        return status;
    };
    if (const transfer_result r = send_all(fd, parts, 3, args.deadline); r != DONE)
        return dropped(failure_status(r));
    if (const transfer_result r = receive_by(fd, &reply, sizeof(reply), args.deadline); r != DONE)
        return dropped(failure_status(r));
    // Counts above the room offered would overrun the caller's buffers, so such a reply is treated
    // as broken and nothing more is read.
    if (reply.scalar_out_count > scalar_room || reply.struct_out_length > struct_room)
        return dropped(UC_STATUS_NOT_RESPONDING);
    // The rest of a reply that has begun is read by the same deadline: a
    // driver that stops after the header holds the caller no longer.
    if (const transfer_result r = receive_by(fd, args.scalar_out.data(), reply.scalar_out_count * sizeof(uint64_t),
                                             args.deadline);
        r != DONE)
        return dropped(failure_status(r));
    // The struct bytes follow the scalars, in wire order.
    if (const transfer_result r = receive_by(fd, args.struct_out.data(), reply.struct_out_length, args.deadline);
        r != DONE)
        return dropped(failure_status(r));
    // Output sizes are reported only once the whole reply has been read.
    args.scalar_out_count = reply.scalar_out_count;
    args.struct_out_length = reply.struct_out_length;
    // The driver's status is returned as is; a non-zero status can still come with output data.
    return reply.status;
}

int32_t uc_call_plain(uc_connection &connection, uint32_t selector, os_deadline deadline)
{
    // Default args carry empty spans, so no output room is offered and any reply that carries data
    // drops the connection.
    uc_call_args args;
    args.deadline = deadline;
    return uc_call_method(connection, selector, args);
}

int32_t uc_call_scalar(uc_connection &connection, uint32_t selector, std::span<const uint64_t> in,
                       std::span<uint64_t> out, uint32_t *out_count, os_deadline deadline)
{
    uc_call_args args;
    args.deadline = deadline;
    args.scalar_in = in;
    args.scalar_out = out;
    int32_t status = uc_call_method(connection, selector, args);
    // The count is written even on failure, where uc_call_method has left it at 0.
    if (out_count != nullptr)
        *out_count = args.scalar_out_count;
    return status;
}

int32_t uc_call_struct(uc_connection &connection, uint32_t selector, std::span<const uint8_t> in,
                       std::span<uint8_t> out, size_t *out_length, os_deadline deadline)
{
    uc_call_args args;
    args.struct_in = in;
    args.struct_out = out;
    args.deadline = deadline;
    int32_t status = uc_call_method(connection, selector, args);
    if (out_length != nullptr)
        *out_length = args.struct_out_length;
    return status;
}
