// The stand-in PCIe transport library: each transport is one connection to
// the device's PCIe endpoint (include/orvex_pcie_endpoint.h). All calls are
// made on the caller's thread; status callbacks go to the caller's queue and
// never run once Free has returned.
#include "orvex_converged_transport.h"
#include "orvex_pcie_endpoint.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t default_connect_timeout_ms = 5000;
constexpr size_t most_buffered_events = 256;
constexpr size_t most_given_up = 256;
constexpr int64_t ns_per_ms = 1000000;

// The closure's copy and whether Free has run, shared with queued callback work.
struct callback_guard {
    std::mutex mutex;
    bool freed = false;
    orvex_ct_status_closure closure{};
};

struct callback_work {
    std::shared_ptr<callback_guard> guard;
    uint32_t status;
};

struct buffered_event {
    int32_t status; // non-zero: an EVENT_ERROR
    std::vector<uint8_t> bytes;
};

struct transport {
    int fd = -1;
    uint32_t kind = 0;
    bool has_queue = false;
    orvex_ct_queue queue{};
    std::shared_ptr<callback_guard> guard;
    std::deque<buffered_event> events;
    bool link_down = false;
    // The sequence of the last COMMAND frame sent: the endpoint's reply to
    // a command carries it, so each write takes only its own reply.
    uint32_t commands_sent = 0;
    // Writes that gave up before their reply came, oldest first: each such
    // reply is dropped once when it comes (a lost one never does).
    std::deque<uint32_t> given_up;
};

void run_callback(void *argument)
{
    std::unique_ptr<callback_work> work(static_cast<callback_work *>(argument));
    std::lock_guard lock(work->guard->mutex);
    if (!work->guard->freed && work->guard->closure.invoke != nullptr)
        work->guard->closure.invoke(&work->guard->closure, work->status, nullptr, nullptr);
}

void post_status(transport &t, uint32_t status)
{
    if (!t.has_queue || t.queue.async == nullptr || !t.guard || t.guard->closure.invoke == nullptr)
        return;
    auto *work = new (std::nothrow) callback_work{t.guard, status};
    if (work == nullptr)
        return;
    if (t.queue.async(t.queue.context, run_callback, work) != 0)
        delete work;
}

void mark_link_down(transport &t)
{
    if (t.link_down)
        return;
    t.link_down = true;
    post_status(t, ORVEX_CT_STATUS_LINK_DOWN);
}

// Deadlines are CLOCK_MONOTONIC nanoseconds, so that a call never gives up
// before now + its time-out (whole milliseconds would lose up to one).
int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A deadline after timeout_ms, or -1 for none.
int64_t deadline_after(uint32_t timeout_ms)
{
    return timeout_ms == ORVEX_CT_WAIT_FOREVER ? -1 : now_ns() + static_cast<int64_t>(timeout_ms) * ns_per_ms;
}

// The deadline of an image's send: its time-out and one millisecond per
// 4 KiB of image besides, far below any real link's rate, so that only an
// endpoint that has stopped reading meets it.
int64_t image_send_deadline(uint32_t timeout_ms, uint64_t size)
{
    if (timeout_ms == ORVEX_CT_WAIT_FOREVER)
        return -1;
    const int64_t per_size_ms = static_cast<int64_t>((size + 4095) / 4096);
    return now_ns() + (static_cast<int64_t>(timeout_ms) + per_size_ms) * ns_per_ms;
}

// These socket helpers are the library's own, not the tool's (src/os/fd_io.h):
// the library stands in for the platform's closed one, which the tool only
// loads and which shares no code with it, so it links nothing of the tool.
// Its sends need MSG_NOSIGNAL besides: a lost endpoint fails the call instead
// of raising SIGPIPE in the tool's process.

// Waits for events on fd until the deadline (-1: none); a wake-up before it
// with nothing ready waits on. False when the deadline passed first.
bool wait_for(int fd, short events, int64_t deadline)
{
    for (;;) {
        timespec left{};
        timespec *limit = nullptr;
        if (deadline >= 0) {
            const int64_t ns = std::max<int64_t>(0, deadline - now_ns());
            left = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            limit = &left;
        }
        pollfd entry{fd, events, 0};
        const int ready = ppoll(&entry, 1, limit, nullptr);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return true; // the call that follows fails and says why
        if (ready == 0 && deadline >= 0 && now_ns() >= deadline)
            return false;
    }
}

bool wait_readable(int fd, int64_t deadline) { return wait_for(fd, POLLIN, deadline); }

bool receive_exact(int fd, void *buffer, size_t length, int64_t deadline)
{
    auto *at = static_cast<uint8_t *>(buffer);
    while (length > 0) {
        if (!wait_readable(fd, deadline))
            return false;
        ssize_t got = recv(fd, at, length, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

enum send_outcome {
    SENT,        // the whole frame is on its way
    NOT_STARTED, // the deadline passed before any of it went: the link is still in step
    CUT,         // the deadline passed with some of it gone: the endpoint has half a frame
    BROKEN,      // the link failed
};

// Sends without blocking past the deadline (-1: none); `started` says
// whether any byte of the frame went before.
send_outcome send_all(int fd, const void *buffer, size_t length, int64_t deadline, bool started)
{
    const auto *at = static_cast<const uint8_t *>(buffer);
    while (length > 0) {
        ssize_t sent = send(fd, at, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(fd, POLLOUT, deadline))
                return started ? CUT : NOT_STARTED;
            continue;
        }
        if (sent <= 0)
            return BROKEN;
        started = true;
        at += sent;
        length -= static_cast<size_t>(sent);
    }
    return SENT;
}

send_outcome send_frame(int fd, uint32_t type, const void *payload, size_t length, int64_t deadline)
{
    const orvex_ep_frame frame{type, static_cast<uint32_t>(length)};
    const send_outcome head = send_all(fd, &frame, sizeof(frame), deadline, false);
    if (head != SENT || length == 0)
        return head;
    return send_all(fd, payload, length, deadline, true);
}

// A send that did not finish by its deadline: a frame cut short puts the
// link out of step for good, and the endpoint is told by the shutdown.
void send_failed(transport &t, send_outcome outcome)
{
    if (outcome == CUT)
        shutdown(t.fd, SHUT_RDWR);
    if (outcome != NOT_STARTED)
        mark_link_down(t);
}

// One frame from the endpoint; false when the link broke, timed out or broke the form.
bool receive_frame(int fd, int64_t deadline, uint32_t &type, std::vector<uint8_t> &payload)
{
    orvex_ep_frame frame{};
    if (!receive_exact(fd, &frame, sizeof(frame), deadline))
        return false;
    if (frame.type < ORVEX_EP_HELLO_REPLY || frame.type > ORVEX_EP_EVENT_ERROR || frame.length > ORVEX_EP_MAX_PAYLOAD)
        return false;
    type = frame.type;
    payload.resize(frame.length);
    return frame.length == 0 || receive_exact(fd, payload.data(), frame.length, deadline);
}

template <typename T> bool payload_as(const std::vector<uint8_t> &payload, T &out)
{
    if (payload.size() != sizeof(T))
        return false;
    std::memcpy(&out, payload.data(), sizeof(T));
    return true;
}

// A reply of a write that gave up: dropped, once.
bool drop_given_up(transport &t, uint32_t sequence)
{
    const auto it = std::find(t.given_up.begin(), t.given_up.end(), sequence);
    if (it == t.given_up.end())
        return false;
    t.given_up.erase(it);
    return true;
}

void give_up(transport &t, uint32_t sequence)
{
    // A reply that never comes would be kept for ever: the oldest goes.
    if (t.given_up.size() >= most_given_up)
        t.given_up.pop_front();
    t.given_up.push_back(sequence);
}

enum frame_outcome { FRAME_CAME, FRAME_LATE, FRAME_BROKEN };

// The next frame, past the replies of writes that gave up. `awaited` is the
// sequence of the write that waits, if one does: its reply is the frame. No
// frame begun by the deadline leaves the link up; a frame cut there, one out
// of the form, or a reply of any other sequence takes it down.
frame_outcome next_frame(transport &t, int64_t deadline, std::optional<uint32_t> awaited, uint32_t &type,
                         std::vector<uint8_t> &payload)
{
    for (;;) {
        if (!wait_readable(t.fd, deadline))
            return FRAME_LATE;
        if (!receive_frame(t.fd, deadline, type, payload)) {
            mark_link_down(t);
            return FRAME_BROKEN;
        }
        if (type != ORVEX_EP_COMMAND_REPLY)
            return FRAME_CAME;
        orvex_ep_command_reply reply{};
        if (payload_as(payload, reply)) {
            if (awaited && reply.sequence == *awaited)
                return FRAME_CAME;
            if (drop_given_up(t, reply.sequence))
                continue;
        }
        mark_link_down(t); // a reply nobody waits for: out of step
        return FRAME_BROKEN;
    }
}

enum reply_outcome { REPLY_CAME, REPLY_LATE, REPLY_BROKEN };

// Waits for a reply frame of `want` (of the write `awaited`, for a command
// reply), keeping events that come first.
reply_outcome await_reply(transport &t, uint32_t want, std::optional<uint32_t> awaited, int64_t deadline,
                          std::vector<uint8_t> &payload)
{
    for (;;) {
        uint32_t type = 0;
        const frame_outcome outcome = next_frame(t, deadline, awaited, type, payload);
        if (outcome == FRAME_LATE)
            return REPLY_LATE;
        if (outcome == FRAME_BROKEN)
            return REPLY_BROKEN;
        if (type == want)
            return REPLY_CAME;
        if ((type != ORVEX_EP_EVENT && type != ORVEX_EP_EVENT_ERROR) || t.events.size() >= most_buffered_events) {
            mark_link_down(t);
            return REPLY_BROKEN;
        }
        orvex_ep_status error{0};
        if (type == ORVEX_EP_EVENT_ERROR && !payload_as(payload, error))
            error.status = ORVEX_EP_ERR_IO;
        t.events.push_back({type == ORVEX_EP_EVENT ? 0 : (error.status != 0 ? error.status : ORVEX_EP_ERR_IO),
                            type == ORVEX_EP_EVENT ? payload : std::vector<uint8_t>{}});
    }
}

// A false result with its errno.
bool fail(int error)
{
    errno = error;
    return false;
}

// SO_SNDTIMEO in ns, rounded up to the microsecond; 0 clears it.
bool set_send_timeout(int fd, int64_t ns)
{
    const int64_t us = (ns + 999) / 1000;
    const timeval limit{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == 0;
}

// The endpoint's socket below the device root; long paths through the
// folder's descriptor. By the deadline (-1: none): an endpoint that has
// stopped taking connections fills its queue, and connect() then waits for
// room, which the send time-out bounds; it is cleared once connected.
int connect_endpoint(int64_t deadline)
{
    const char *root_value = secure_getenv("STRELKIT_ROOT");
    std::string root = root_value != nullptr ? root_value : "";
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    const std::string path = root + ORVEX_EP_SOCKET;
    const std::string folder = path.substr(0, path.rfind('/'));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1; // errno says why
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    int folder_fd = -1;
    std::string target = path;
    if (target.size() >= sizeof(address.sun_path)) {
        folder_fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_fd < 0) {
            const int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
        target = "/proc/self/fd/" + std::to_string(folder_fd) + path.substr(path.rfind('/'));
    }
    std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
    int result = -1;
    if (deadline < 0 || set_send_timeout(fd, std::max<int64_t>(1, deadline - now_ns())))
        result = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    // A connect that waited out the send time-out for room in the queue.
    int error = result != 0 && (errno == EAGAIN || errno == EINPROGRESS) ? ETIMEDOUT : errno;
    if (result == 0 && deadline >= 0 && !set_send_timeout(fd, 0)) {
        error = errno;
        result = -1;
    }
    if (folder_fd >= 0)
        close(folder_fd);
    if (result != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

EXPORT bool OrvexConvergedTransportInitParameters(orvex_ct_params *params)
{
    if (params == nullptr)
        return fail(EINVAL);
    std::memset(params, 0, sizeof(*params));
    params->transport_kind = ORVEX_CT_KIND_HCI;
    params->ring_depth = 64;
    params->connect_timeout_ms = default_connect_timeout_ms;
    params->version = ORVEX_CT_PARAMS_VERSION;
    return true;
}

EXPORT bool OrvexConvergedTransportCreate(const orvex_ct_params *params, orvex_ct_handle *handle)
{
    if (params == nullptr || handle == nullptr || params->version != ORVEX_CT_PARAMS_VERSION ||
        (params->transport_kind != ORVEX_CT_KIND_BTI && params->transport_kind != ORVEX_CT_KIND_HCI))
        return fail(EINVAL);
    // One deadline for the connect, the hello and its reply.
    const int64_t deadline = deadline_after(params->connect_timeout_ms);
    int fd = connect_endpoint(deadline);
    if (fd < 0)
        return false; // errno says why
    const orvex_ep_hello hello{ORVEX_EP_MAGIC, ORVEX_EP_VERSION, params->transport_kind, params->ring_depth,
                               params->flags};
    std::vector<uint8_t> payload;
    uint32_t type = 0;
    orvex_ep_status reply{-1};
    int error = 0;
    const send_outcome sent = send_frame(fd, ORVEX_EP_HELLO, &hello, sizeof(hello), deadline);
    if (sent != SENT)
        error = sent == BROKEN ? EIO : ETIMEDOUT;
    else if (!wait_readable(fd, deadline))
        error = ETIMEDOUT;
    else if (!receive_frame(fd, deadline, type, payload) || type != ORVEX_EP_HELLO_REPLY || !payload_as(payload, reply))
        error = EIO;
    else if (reply.status != 0)
        error = EREMOTEIO;
    if (error != 0) {
        close(fd);
        return fail(error);
    }
    auto *t = new (std::nothrow) transport;
    auto guard = std::shared_ptr<callback_guard>(new (std::nothrow) callback_guard);
    if (t == nullptr || !guard) {
        delete t;
        close(fd);
        return fail(ENOMEM);
    }
    t->fd = fd;
    t->kind = params->transport_kind;
    if (params->queue != nullptr) {
        t->queue = *params->queue;
        t->has_queue = true;
    }
    if (params->status_callback != nullptr)
        guard->closure = *params->status_callback;
    t->guard = std::move(guard);
    *handle = t;
    post_status(*t, ORVEX_CT_STATUS_READY);
    return true;
}

EXPORT bool OrvexConvergedTransportSendImage(orvex_ct_handle handle, const void *image, uint64_t size,
                                             uint32_t *accepted, uint32_t timeout_ms, uint32_t *chip_status, void *)
{
    auto *t = static_cast<transport *>(handle);
    if (accepted != nullptr)
        *accepted = 0;
    if (t == nullptr || t->kind != ORVEX_CT_KIND_BTI || image == nullptr || size == 0 || size > ORVEX_CT_MAX_IMAGE)
        return fail(EINVAL);
    if (t->link_down)
        return fail(EIO);
    const send_outcome sent =
        send_frame(t->fd, ORVEX_EP_IMAGE, image, static_cast<size_t>(size), image_send_deadline(timeout_ms, size));
    if (sent != SENT) {
        send_failed(*t, sent);
        return fail(sent == BROKEN ? EIO : ETIMEDOUT);
    }
    std::vector<uint8_t> payload;
    orvex_ep_image_reply reply{-1, 0, 0};
    const reply_outcome outcome =
        await_reply(*t, ORVEX_EP_IMAGE_REPLY, std::nullopt, deadline_after(timeout_ms), payload);
    if (outcome == REPLY_LATE) {
        mark_link_down(*t); // a late image reply would put the link out of step
        return fail(ETIMEDOUT);
    }
    if (outcome == REPLY_BROKEN)
        return fail(EIO);
    if (!payload_as(payload, reply)) {
        mark_link_down(*t);
        return fail(EIO);
    }
    if (accepted != nullptr)
        *accepted = reply.accepted;
    if (chip_status != nullptr)
        *chip_status = reply.chip_status;
    if (reply.status != 0 || reply.accepted != size)
        return fail(EREMOTEIO);
    return true;
}

EXPORT bool OrvexConvergedTransportRead(orvex_ct_handle handle, void *buffer, uint64_t capacity, uint32_t *count,
                                        uint32_t timeout_ms, void *)
{
    auto *t = static_cast<transport *>(handle);
    if (count != nullptr)
        *count = 0;
    // The boot transport carries no HCI traffic: refused at once.
    if (t == nullptr || t->kind != ORVEX_CT_KIND_HCI || buffer == nullptr || count == nullptr)
        return fail(EINVAL);
    buffered_event event{};
    if (!t->events.empty()) {
        event = std::move(t->events.front());
        t->events.pop_front();
    } else {
        if (t->link_down)
            return fail(EIO);
        uint32_t type = 0;
        std::vector<uint8_t> payload;
        // No event by the deadline is no fault of the link: it stays up.
        const frame_outcome outcome = next_frame(*t, deadline_after(timeout_ms), std::nullopt, type, payload);
        if (outcome == FRAME_LATE)
            return fail(ETIMEDOUT);
        if (outcome == FRAME_BROKEN)
            return fail(EIO);
        if (type == ORVEX_EP_EVENT) {
            event.bytes = std::move(payload);
        } else if (type == ORVEX_EP_EVENT_ERROR) {
            event.status = ORVEX_EP_ERR_IO;
        } else {
            mark_link_down(*t); // a reply nobody asked for: out of step
            return fail(EIO);
        }
    }
    if (event.status != 0)
        return fail(EREMOTEIO);
    const size_t stored = std::min<uint64_t>(event.bytes.size(), capacity);
    if (stored > 0)
        std::memcpy(buffer, event.bytes.data(), stored);
    *count = static_cast<uint32_t>(event.bytes.size());
    return true;
}

EXPORT bool OrvexConvergedTransportWrite(orvex_ct_handle handle, const void *data, uint64_t length, uint32_t *written,
                                         uint32_t timeout_ms, void *)
{
    auto *t = static_cast<transport *>(handle);
    if (written != nullptr)
        *written = 0;
    if (t == nullptr || t->kind != ORVEX_CT_KIND_HCI || data == nullptr || length == 0 ||
        length > ORVEX_EP_MAX_PAYLOAD)
        return fail(EINVAL);
    if (t->link_down)
        return fail(EIO);
    // One deadline for the frame and its reply.
    const int64_t deadline = deadline_after(timeout_ms);
    const send_outcome sent = send_frame(t->fd, ORVEX_EP_COMMAND, data, static_cast<size_t>(length), deadline);
    if (sent != SENT) {
        // The endpoint never had the whole command.
        send_failed(*t, sent);
        return fail(sent == NOT_STARTED ? EAGAIN : EIO);
    }
    const uint32_t sequence = ++t->commands_sent;
    std::vector<uint8_t> payload;
    orvex_ep_command_reply reply{-1, 0, 0};
    const reply_outcome outcome = await_reply(*t, ORVEX_EP_COMMAND_REPLY, sequence, deadline, payload);
    if (outcome == REPLY_LATE) {
        // The endpoint has the command, and the chip may answer it; its
        // reply comes later, if at all, and is dropped then.
        give_up(*t, sequence);
        return fail(ETIMEDOUT);
    }
    if (outcome == REPLY_BROKEN || !payload_as(payload, reply))
        return fail(EIO);
    if (written != nullptr)
        *written = reply.accepted;
    if (reply.status != 0)
        return fail(EREMOTEIO);
    return true;
}

EXPORT bool OrvexConvergedTransportFree(orvex_ct_handle *handle)
{
    if (handle == nullptr || *handle == nullptr)
        return fail(EINVAL);
    auto *t = static_cast<transport *>(*handle);
    {
        // Waits for a callback that is running; none starts after this.
        std::lock_guard lock(t->guard->mutex);
        t->guard->freed = true;
    }
    close(t->fd);
    delete t;
    *handle = nullptr;
    return true;
}
