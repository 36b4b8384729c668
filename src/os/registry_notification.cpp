// First-match notifications: inotify on the registry folder, into which a
// driver service's folder is renamed once it is ready.
#include "os/driver_registry.h"

#include "os/fd_io.h"
#include "os/fd_wait.h"
#include "os/run_loop.h"

#include <cerrno>
#include <poll.h>
#include <string>
#include <sys/inotify.h>

namespace {

// IN_ONLYDIR makes the watch fail unless the path is a folder; IN_MOVED_TO catches a service
// folder renamed into place, and IN_CREATE catches one made directly.
constexpr uint32_t folder_events = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

// Watches the registry folder, or its parent until the registry folder exists.
bool arm(registry_notification &n)
{
    if (n.watching_registry)
        return true;
    std::string registry = registry_root_dir();
    int watch = inotify_add_watch(n.inotify.get(), registry.c_str(), folder_events);
    // Once the registry folder itself can be watched, the parent watch is dropped and later calls
    // return at once.
    if (watch >= 0) {
        if (n.watch >= 0 && n.watch != watch)
            inotify_rm_watch(n.inotify.get(), n.watch);
        n.watch = watch;
        n.watching_registry = true;
        return true;
    }
    // The registry folder is still missing but the parent is already watched: wait for the parent
    // to report a new entry.
    if (n.watch >= 0)
        return true;
    // The parent is the path up to the last '/'; with no '/', rfind gives npos and substr keeps
    // the whole string.
    std::string parent = registry.substr(0, registry.rfind('/'));
    n.watch = inotify_add_watch(n.inotify.get(), parent.c_str(), folder_events);
    return n.watch >= 0;
}

// Reads whatever events are queued; their content does not matter, the
// lookup that follows decides.
void drain(registry_notification &n)
{
    alignas(inotify_event) char buffer[4096];
    // Reads until nothing more comes, so the non-blocking descriptor is emptied and poll does not
    // report it ready again at once.
    while (os_read_some(n.inotify.get(), buffer, sizeof(buffer)) > 0) {
    }
}

} // namespace

int32_t registry_add_first_match(const registry_match &match, registry_match_callback callback, void *context,
                                 registry_notification &out)
{
    // Starts from an empty notification, so a failed call leaves out with no descriptor and later
    // calls on it return early.
    out = registry_notification{};
    out.inotify.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!out.inotify)
        return UC_STATUS_NO_MEMORY;
    out.match = match;
    out.callback = callback;
    out.context = context;
    // Fails only when neither the registry folder nor its parent can be watched.
    if (!arm(out)) {
        out = registry_notification{};
        return UC_STATUS_NOT_FOUND;
    }
    return UC_STATUS_SUCCESS;
}

std::optional<registry_service> registry_notification_next(registry_notification &notification)
{
    if (!notification.inotify)
        return std::nullopt;
    std::optional<registry_service> service = registry_first_match(notification.match);
    if (!service) {
        notification.taken = false; // a later appearance counts again
        return std::nullopt;
    }
    // taken makes a match report once: it stays set while the service is present and clears when a
    // lookup finds none.
    if (notification.taken)
        return std::nullopt;
    notification.taken = true;
    return service;
}

int registry_notification_fd(const registry_notification &notification) { return notification.inotify.get(); }

void registry_notification_dispatch(registry_notification &notification)
{
    if (!notification.inotify)
        return;
    drain(notification);
    // Re-armed after each batch, so the watch moves from the parent to the registry folder once
    // that folder appears.
    arm(notification);
    std::optional<registry_service> service = registry_first_match(notification.match);
    if (!service) {
        notification.taken = false;
        return;
    }
    // taken is set only by registry_notification_next, so a callback that never calls it is called
    // again on each later event while the service stays.
    if (!notification.taken && notification.callback != nullptr)
        notification.callback(notification.context, notification);
}

os_run_loop_source registry_notification_source(registry_notification &notification)
{
    os_run_loop_source source{};
    source.context = &notification;
    // Always asks for POLLIN with no deadline, so dispatch runs only when inotify has events.
    source.prepare = [](void *context, short *events, uint64_t *deadline_us) {
        *events = POLLIN;
        *deadline_us = UINT64_MAX;
        return registry_notification_fd(*static_cast<registry_notification *>(context));
    };
    source.dispatch = [](void *context, short) {
        registry_notification_dispatch(*static_cast<registry_notification *>(context));
    };
    return source;
}

void registry_wait_loop_stop(registry_wait_loop &loop) { loop.stopped = true; }

int32_t registry_wait_loop_run(registry_wait_loop &loop, registry_notification &notification, os_deadline deadline)
{
    if (!notification.inotify)
        return UC_STATUS_NOT_OPEN;
    while (!loop.stopped) {
        // The folder may have appeared before the watch was armed.
        registry_notification_dispatch(notification);
        if (loop.stopped)
            break;
        // The lookup above has already run, so a match present at the deadline is still delivered
        // before the timeout is returned.
        const int wait = os_poll_timeout_ms(deadline);
        if (wait == 0)
            return UC_STATUS_TIMEOUT;
        pollfd entry{notification.inotify.get(), POLLIN, 0};
        // EINTR loops back for another lookup; any other poll failure ends the wait.
        int ready = poll(&entry, 1, wait);
        if (ready < 0 && errno != EINTR)
            return UC_STATUS_NOT_RESPONDING;
    }
    // Success means registry_wait_loop_stop was called, for example from the callback during the
    // dispatch above.
    return UC_STATUS_SUCCESS;
}
