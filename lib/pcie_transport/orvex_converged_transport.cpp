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
    // Command replies still to come for writes that timed out: each is
    // dropped when it comes, so that no later write takes it for its own.
    uint32_t stale_replies = 0;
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

int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A deadline in CLOCK_MONOTONIC milliseconds, or -1 for none.
int64_t deadline_after(uint32_t timeout_ms)
{
    return timeout_ms == ORVEX_CT_WAIT_FOREVER ? -1 : now_ms() + timeout_ms;
}

// These socket helpers are the library's own, not the tool's (src/os/fd_io.h):
// the library stands in for the platform's closed one, which the tool only
// loads and which shares no code with it, so it links nothing of the tool.
// Its sends need MSG_NOSIGNAL besides: a lost endpoint fails the call instead
// of raising SIGPIPE in the tool's process.
bool wait_readable(int fd, int64_t deadline)
{
    for (;;) {
        int wait = -1;
        if (deadline >= 0)
            wait = static_cast<int>(std::max<int64_t>(0, deadline - now_ms()));
        pollfd entry{fd, POLLIN, 0};
        int ready = poll(&entry, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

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

bool send_all(int fd, const void *buffer, size_t length)
{
    const auto *at = static_cast<const uint8_t *>(buffer);
    while (length > 0) {
        ssize_t sent = send(fd, at, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        at += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

bool send_frame(int fd, uint32_t type, const void *payload, size_t length)
{
    const orvex_ep_frame frame{type, static_cast<uint32_t>(length)};
    return send_all(fd, &frame, sizeof(frame)) && (length == 0 || send_all(fd, payload, length));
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

// A command reply owed to a write that timed out: dropped, once.
bool stale_reply(transport &t, uint32_t type)
{
    if (type != ORVEX_EP_COMMAND_REPLY || t.stale_replies == 0)
        return false;
    --t.stale_replies;
    return true;
}

enum reply_outcome { REPLY_CAME, REPLY_LATE, REPLY_BROKEN };

// Waits for a reply frame of `want`, keeping events that come first. No frame
// begun by the deadline leaves the link up; a frame cut there, or one out of
// the form, takes it down.
reply_outcome await_reply(transport &t, uint32_t want, int64_t deadline, std::vector<uint8_t> &payload)
{
    for (;;) {
        if (!wait_readable(t.fd, deadline))
            return REPLY_LATE;
        uint32_t type = 0;
        if (!receive_frame(t.fd, deadline, type, payload)) {
            mark_link_down(t);
            return REPLY_BROKEN;
        }
        if (stale_reply(t, type))
            continue;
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

// SO_SNDTIMEO in ms; 0 clears it.
bool set_send_timeout(int fd, int64_t ms)
{
    const timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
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
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    int folder_fd = -1;
    std::string target = path;
    if (target.size() >= sizeof(address.sun_path)) {
        folder_fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_fd < 0) {
            close(fd);
            return -1;
        }
        target = "/proc/self/fd/" + std::to_string(folder_fd) + path.substr(path.rfind('/'));
    }
    std::memcpy(address.sun_path, target.c_str(), target.size() + 1);
    int result = -1;
    if (deadline < 0 || set_send_timeout(fd, std::max<int64_t>(1, deadline - now_ms())))
        result = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    if (result == 0 && deadline >= 0 && !set_send_timeout(fd, 0))
        result = -1;
    if (folder_fd >= 0)
        close(folder_fd);
    if (result != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

EXPORT bool OrvexConvergedTransportInitParameters(orvex_ct_params *params)
{
    if (params == nullptr)
        return false;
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
        return false;
    const int64_t deadline = deadline_after(params->connect_timeout_ms);
    int fd = connect_endpoint(deadline);
    if (fd < 0)
        return false;
    const orvex_ep_hello hello{ORVEX_EP_MAGIC, ORVEX_EP_VERSION, params->transport_kind, params->ring_depth,
                               params->flags};
    std::vector<uint8_t> payload;
    uint32_t type = 0;
    orvex_ep_status reply{-1};
    if (!send_frame(fd, ORVEX_EP_HELLO, &hello, sizeof(hello)) ||
        !receive_frame(fd, deadline, type, payload) ||
        type != ORVEX_EP_HELLO_REPLY || !payload_as(payload, reply) || reply.status != 0) {
        close(fd);
        return false;
    }
    auto *t = new (std::nothrow) transport;
    auto guard = std::shared_ptr<callback_guard>(new (std::nothrow) callback_guard);
    if (t == nullptr || !guard) {
        delete t;
        close(fd);
        return false;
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
    if (t == nullptr || t->kind != ORVEX_CT_KIND_BTI || t->link_down || image == nullptr || size == 0 ||
        size > ORVEX_EP_MAX_IMAGE)
        return false;
    if (!send_frame(t->fd, ORVEX_EP_IMAGE, image, static_cast<size_t>(size))) {
        mark_link_down(*t);
        return false;
    }
    std::vector<uint8_t> payload;
    orvex_ep_image_reply reply{-1, 0, 0};
    const reply_outcome outcome = await_reply(*t, ORVEX_EP_IMAGE_REPLY, deadline_after(timeout_ms), payload);
    if (outcome == REPLY_LATE)
        mark_link_down(*t); // a late image reply would put the link out of step
    if (outcome != REPLY_CAME || !payload_as(payload, reply))
        return false;
    if (accepted != nullptr)
        *accepted = reply.accepted;
    if (chip_status != nullptr)
        *chip_status = reply.chip_status;
    return reply.status == 0 && reply.accepted == size;
}

EXPORT bool OrvexConvergedTransportRead(orvex_ct_handle handle, void *buffer, uint64_t capacity, uint32_t *count,
                                        uint32_t timeout_ms, void *)
{
    auto *t = static_cast<transport *>(handle);
    if (count != nullptr)
        *count = 0;
    // The boot transport carries no HCI traffic: refused at once.
    if (t == nullptr || t->kind != ORVEX_CT_KIND_HCI || buffer == nullptr || count == nullptr)
        return false;
    buffered_event event{};
    if (!t->events.empty()) {
        event = std::move(t->events.front());
        t->events.pop_front();
    } else {
        if (t->link_down)
            return false;
        const int64_t deadline = deadline_after(timeout_ms);
        // No event by the deadline is no fault of the link: it stays up.
        if (!wait_readable(t->fd, deadline))
            return false;
        for (;;) {
            uint32_t type = 0;
            std::vector<uint8_t> payload;
            if (!receive_frame(t->fd, deadline, type, payload)) {
                mark_link_down(*t);
                return false;
            }
            if (type == ORVEX_EP_EVENT) {
                event.bytes = std::move(payload);
                break;
            }
            if (type == ORVEX_EP_EVENT_ERROR) {
                event.status = ORVEX_EP_ERR_IO;
                break;
            }
            if (stale_reply(*t, type)) {
                // Its events follow; none may have come in time.
                if (!wait_readable(t->fd, deadline))
                    return false;
                continue;
            }
            mark_link_down(*t); // a reply nobody asked for: out of step
            return false;
        }
    }
    if (event.status != 0)
        return false;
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
    if (t == nullptr || t->kind != ORVEX_CT_KIND_HCI || t->link_down || data == nullptr || length == 0 ||
        length > ORVEX_EP_MAX_PAYLOAD)
        return false;
    if (!send_frame(t->fd, ORVEX_EP_COMMAND, data, static_cast<size_t>(length))) {
        mark_link_down(*t);
        return false;
    }
    std::vector<uint8_t> payload;
    orvex_ep_command_reply reply{-1, 0};
    const reply_outcome outcome = await_reply(*t, ORVEX_EP_COMMAND_REPLY, deadline_after(timeout_ms), payload);
    if (outcome == REPLY_LATE) {
        // The endpoint has the command; its reply comes later and is dropped then.
        ++t->stale_replies;
        return false;
    }
    if (outcome != REPLY_CAME || !payload_as(payload, reply))
        return false;
    if (written != nullptr)
        *written = reply.accepted;
    return reply.status == 0;
}

EXPORT bool OrvexConvergedTransportFree(orvex_ct_handle *handle)
{
    if (handle == nullptr || *handle == nullptr)
        return false;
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
