#pragma once
// The driver registry and its device-tree plane, and user-client connections
// to driver services.
//
// Stand-in layout below the device root:
//   run/strelkit/registry/<name>/class         the service's class name (one line)
//   run/strelkit/registry/<name>/properties/   property files ("<p>" + optional "<p>.type")
//   run/strelkit/registry/<name>/client        Unix stream socket serving user clients
//   run/strelkit/device-tree/.../<node>/<p>    device-tree nodes (folders) and properties (files)
// A property file holds the value's raw bytes; a sibling "<p>.type" holding
// "text", "bool" or "dict" gives another type (see os/device_properties.h).
//
// Everything returns plain values: an optional for "none", an int32_t platform
// status (os/user_client_wire.h, UC_STATUS_*) for connections and calls.
// Service objects and connections release themselves when they go out of scope.
#include "os/deadline.h"
#include "os/device_properties.h"
#include "os/unique_fd.h"
#include "os/user_client_wire.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

// ---- Matching and lookup ----------------------------------------------------

enum registry_match_kind { REGISTRY_MATCH_NAME, REGISTRY_MATCH_CLASS };

// What a lookup looks for. Built by registry_match_name/_class, which refuse
// (nullopt) a text that cannot name a folder: empty, over 255 bytes, holding
// '/' or NUL, or "." / "..".
struct registry_match {
    registry_match_kind kind = REGISTRY_MATCH_NAME;
    std::string value;
};
std::optional<registry_match> registry_match_name(std::string_view name);
std::optional<registry_match> registry_match_class(std::string_view class_name);

// A service object. By name: the registry folder of that name, or else a
// device-tree node of that name (first in depth-first name order). By class:
// the first registry folder, in name order, whose "class" file names it.
struct registry_service {
    std::string name;         // the folder's or node's name
    std::string registry_dir; // its registry folder; empty for a bare device-tree node
    std::string class_name;   // empty for a bare device-tree node
};

// The first service that the match finds, or nullopt.
std::optional<registry_service> registry_first_match(const registry_match &match);
std::optional<registry_service> registry_find_by_name(std::string_view name);
std::optional<registry_service> registry_find_by_class(std::string_view class_name);

// A presence probe: a lookup by name whose object is dropped at once.
bool registry_service_present(std::string_view name);

// Searches a property from a service, recursively in the device-tree plane:
// first the service's registry "properties/" folder, then the device-tree node
// of the service's name, then that node's child nodes in name order (depth
// first). nullopt when no file of that name is found or it cannot be read
// (a value over OS_PROPERTY_MAX_BYTES is refused with an error record).
std::optional<os_property> registry_search_property(const registry_service &service,
                                                    std::string_view property);

// The stand-in's folders for the current device root.
std::string registry_root_dir();    // <root>/run/strelkit/registry
std::string device_tree_root_dir(); // <root>/run/strelkit/device-tree

// ---- User-client connections ------------------------------------------------

// An open user-client connection; closed when it goes out of scope.
struct uc_connection {
    os_unique_fd socket;
    bool is_open() const { return socket.valid(); }
};

// Opens a user-client connection of the given type (the tool uses 0) to a
// service: connects to its "client" socket, checks the peer (uc_check_peer),
// then sends the open request and reads its reply by the deadline (on the
// continuous clock; 0 waits as long as the driver takes). Returns 0 and fills
// out, or a status: UC_STATUS_NOT_FOUND (no socket), UC_STATUS_NOT_PERMITTED
// (peer refused), UC_STATUS_NOT_RESPONDING (socket failed), UC_STATUS_TIMEOUT
// (no reply by the deadline), or the driver's own open status.
int32_t uc_open(const registry_service &service, uint32_t type, uc_connection &out, os_deadline deadline = {});

// Closes a connection (the destructor does the same).
void uc_close(uc_connection &connection);

// One method call. Inputs are sent whole; outputs are filled up to the span's
// size and the counts say how much the driver returned. At most
// UC_MAX_SCALARS scalars and UC_MAX_STRUCT bytes each way.
struct uc_call_args {
    std::span<const uint64_t> scalar_in;
    std::span<const uint8_t> struct_in;
    std::span<uint64_t> scalar_out; // room offered; scalar_out_count is set
    std::span<uint8_t> struct_out;  // room offered; struct_out_length is set
    uint32_t scalar_out_count = 0;
    size_t struct_out_length = 0;
    // When the whole reply must have come, on the continuous clock
    // (os/clock.h); 0 waits as long as the driver takes.
    os_deadline deadline;
};

// Returns the driver's status (0 success), or UC_STATUS_NOT_OPEN (no
// connection), UC_STATUS_BAD_ARGUMENT (over the bounds, nothing sent),
// UC_STATUS_NOT_RESPONDING (the socket failed or the reply broke the wire
// form) or UC_STATUS_TIMEOUT (the request or the whole reply not through by
// the deadline, a reply whose header came and its rest did not too). The last
// two close the connection: a reply still owed would put the stream out of step.
int32_t uc_call_method(uc_connection &connection, uint32_t selector, uc_call_args &args);

// Shorthands: no arguments; scalars only; structures only.
int32_t uc_call_plain(uc_connection &connection, uint32_t selector, os_deadline deadline = {});
int32_t uc_call_scalar(uc_connection &connection, uint32_t selector, std::span<const uint64_t> in,
                       std::span<uint64_t> out, uint32_t *out_count, os_deadline deadline = {});
int32_t uc_call_struct(uc_connection &connection, uint32_t selector, std::span<const uint8_t> in,
                       std::span<uint8_t> out, size_t *out_length, os_deadline deadline = {});

// ---- The peer check on driver sockets ---------------------------------------

// A driver peer is accepted only when it runs as root or as our own user.
bool uc_peer_uid_allowed(uid_t peer_uid, uid_t own_uid);

// Checks a connected socket's peer (SO_PEERCRED) against uc_peer_uid_allowed
// with our effective uid; on refusal writes an error record naming `what`.
// Returns 0 or UC_STATUS_NOT_PERMITTED.
int32_t uc_check_peer(int socket_fd, std::string_view what);

// Tests only: the uid that counts as "our own" (uid_t(-1) restores geteuid()).
void uc_set_own_uid_for_tests(uid_t uid);

// ---- First-match notification -----------------------------------------------
//
// Waiting for a service, as a driver client does:
//
//   static void found(void *context, registry_notification &) {
//       registry_wait_loop_stop(*static_cast<registry_wait_loop *>(context));
//   }
//   registry_wait_loop loop;
//   registry_notification notification;
//   int32_t status = registry_add_first_match(*registry_match_name("OrvexBTHci"), found, &loop,
//                                             notification);
//   std::optional<registry_service> service = registry_notification_next(notification);
//   while (status == 0 && !service) {
//       loop.stopped = false;
//       status = registry_wait_loop_run(loop, notification);
//       service = registry_notification_next(notification);
//   }

struct registry_notification;
// Called when a matching service has appeared; take it with
// registry_notification_next. Runs on the thread that dispatches.
using registry_match_callback = void (*)(void *context, registry_notification &matched);

// Watches the registry folder (inotify) for services that the match finds.
// A service counts once per appearance; a service present at registration is
// taken from the iterator at once, without a callback.
struct registry_notification {
    os_unique_fd inotify;
    registry_match match;
    registry_match_callback callback = nullptr;
    void *context = nullptr;
    int watch = -1;
    bool watching_registry = false; // else the parent, until the registry folder exists
    bool taken = false;             // the present service was handed out
};

// Registers the notification. Returns 0, UC_STATUS_NO_MEMORY (no inotify
// descriptor) or UC_STATUS_NOT_FOUND (neither the registry folder nor its
// parent exists).
int32_t registry_add_first_match(const registry_match &match, registry_match_callback callback,
                                 void *context, registry_notification &out);

// The iterator: the matching service not yet handed out, or nullopt.
std::optional<registry_service> registry_notification_next(registry_notification &notification);

// For a poll-based run loop: the descriptor to watch for reading, and the
// work to do when it is readable (drains events, calls the callback when a
// matching service has appeared).
int registry_notification_fd(const registry_notification &notification);
void registry_notification_dispatch(registry_notification &notification);

// The same as a source of a poll-based run loop (os/run_loop.h): add it to a
// private loop, and let the callback stop that loop.
struct os_run_loop_source;
os_run_loop_source registry_notification_source(registry_notification &notification);

// A wait of its own (it serves nothing else): polls the notification until a
// callback stops the loop or the deadline passes (on the continuous clock; 0:
// none). Returns 0, UC_STATUS_TIMEOUT at the deadline, or
// UC_STATUS_NOT_RESPONDING if polling fails.
struct registry_wait_loop {
    bool stopped = false;
};
void registry_wait_loop_stop(registry_wait_loop &loop);
int32_t registry_wait_loop_run(registry_wait_loop &loop, registry_notification &notification,
                               os_deadline deadline = {});
