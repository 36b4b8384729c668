// The driver registry stand-in: lookups, property search, user-client
// calls, the peer check and the appearance wait.
#include "os/driver_registry.h"
#include "os/run_loop.h"
#include "temp_device_root.h"
#include "test_driver_server.h"

#include <gtest/gtest.h>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>

namespace {

// A deadline a moment away, on the continuous clock.
os_deadline soon() { return os_deadline_after_ms(50); }

// Lookup by name checks the registry first and then the device tree. Tree nodes are found at any
// depth: arm-io/uart0/bluetooth answers to "bluetooth".
TEST(RegistryLookup, ByNameTakesTheRegistryThenTheDeviceTree)
{
    temp_device_root root;
    root.service("BLTH", "OrvexSerial");
    root.node_property("arm-io/uart0/bluetooth", "transport-speed", le32(3000000));
    EXPECT_TRUE(registry_service_present("BLTH"));
    auto registry_entry = registry_find_by_name("BLTH");
    ASSERT_TRUE(registry_entry);
    EXPECT_EQ(registry_entry->class_name, "OrvexSerial");
    // A registry service carries its folder, while a node found only in the tree has an empty
    // registry_dir (checked below).
    EXPECT_FALSE(registry_entry->registry_dir.empty());

    auto node = registry_find_by_name("bluetooth");
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->registry_dir.empty());
    EXPECT_FALSE(registry_service_present("velspar-bt"));
    EXPECT_FALSE(registry_service_present("transport-speed")); // a property is no node
}

// The classes are equal, so the folder that sorts first wins. wlan0 is returned although wlan1 was
// created first, and a service merely named after the class, with an empty class, doesn't match.
TEST(RegistryLookup, ByClassTakesTheFirstFolderInNameOrder)
{
    temp_device_root root;
    root.service("wlan1", "OrvexBCMWLANCore");
    root.service("wlan0", "OrvexBCMWLANCore");
    root.service("OrvexBCMWLANCore", ""); // a name alone is no class
    auto found = registry_find_by_class("OrvexBCMWLANCore");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "wlan0");
    EXPECT_FALSE(registry_find_by_class("OrvexBTMgmt"));
}

TEST(RegistryLookup, MatchesThatCannotNameAFolderAreNotBuilt)
{
    temp_device_root root;
    // None of these can be a single folder name (empty, dot, dot-dot, or containing a slash), so
    // no match is built.
    for (std::string_view bad : {"", ".", "..", "a/b", "../registry"})
        EXPECT_FALSE(registry_match_name(bad)) << bad;
    // A 256-character class is refused, while spaces and parentheses in a name are allowed.
    EXPECT_FALSE(registry_match_class(std::string(256, 'x')));
    EXPECT_TRUE(registry_match_name("USB-Serial (0001)"));
}

// The search looks at the node's own property first, then goes through its children depth-first in
// name order. a-child/deep's p is therefore found before b-child's p, and a-child's own q is found
// before anything deeper.
TEST(RegistrySearch, OwnPropertyThenChildrenInNameOrder)
{
    temp_device_root root;
    root.node_property("bluetooth/b-child", "p", bytes_of("b"));
    root.node_property("bluetooth/a-child/deep", "p", bytes_of("a-deep"));
    root.node_property("bluetooth/a-child", "q", bytes_of("a"));
    auto service = registry_find_by_name("bluetooth");
    ASSERT_TRUE(service);
    EXPECT_EQ(registry_search_property(*service, "p")->text(), "a-deep");
    EXPECT_EQ(registry_search_property(*service, "q")->text(), "a");
    // An own value added later wins over every child's, and it keeps its type.
    root.node_property("bluetooth", "p", bytes_of("own"), "text");
    auto own = registry_search_property(*service, "p");
    EXPECT_EQ(own->text(), "own");
    EXPECT_EQ(own->type, OS_PROPERTY_TEXT);
    EXPECT_FALSE(registry_search_property(*service, "missing"));
}

// A registry property wins over a tree property of the same name, and the tree is still searched
// for names the registry lacks.
TEST(RegistrySearch, RegistryPropertiesComeBeforeTheNode)
{
    temp_device_root root;
    root.service("OrvexBTHci", "OrvexBTHciDriver");
    root.node_property("OrvexBTHci", "pipes", bytes_of("tree"));
    root.node_property("OrvexBTHci", "only-tree", bytes_of("t"));
    root.service_property("OrvexBTHci", "pipes", bytes_of("registry"), "dict");
    auto service = registry_find_by_name("OrvexBTHci");
    ASSERT_TRUE(service);
    EXPECT_EQ(registry_search_property(*service, "pipes")->text(), "registry");
    EXPECT_EQ(registry_search_property(*service, "only-tree")->text(), "t");
}

// A driver that echoes: scalars doubled, structure reversed, status = selector.
test_driver_answer echo(const test_driver_call &call)
{
    test_driver_answer answer;
    // The status echoes the selector, so each call's return value shows which call was answered.
    answer.status = static_cast<int32_t>(call.selector);
    for (uint64_t v : call.scalars_in)
        answer.scalars_out.push_back(v * 2);
    answer.struct_out.assign(call.struct_in.rbegin(), call.struct_in.rend());
    return answer;
}

TEST(UserClient, MethodCallsCarryScalarsAndStructures)
{
    temp_device_root root;
    test_driver_server driver(root, "EchoDriver", "Echo", echo);
    auto service = registry_find_by_name("EchoDriver");
    ASSERT_TRUE(service);
    uc_connection connection;
    // Open type 0 is recorded by the driver (see open_types below).
    ASSERT_EQ(uc_open(*service, 0, connection), 0);

    EXPECT_EQ(uc_call_plain(connection, 0), 0);
    // The second input is 0x4000000000000000, and doubling it sets the top bit, so this shows full
    // 64-bit values travelling both ways.
    const uint64_t in[] = {1, 0x8000000000000000u >> 1};
    uint64_t out[4] = {};
    // Starting at 99, the count is overwritten with the number actually returned (2), although
    // room for 4 was offered.
    uint32_t out_count = 99;
    EXPECT_EQ(uc_call_scalar(connection, 3, in, out, &out_count), 3);
    EXPECT_EQ(out_count, 2u);
    EXPECT_EQ(out[0], 2u);
    EXPECT_EQ(out[1], 0x8000000000000000u);

    const uint8_t data[] = {1, 2, 3};
    uint8_t room[2] = {};
    // The reversed reply {3, 2, 1} is cut to the two bytes of room, keeping its first two, and the
    // length reports 2.
    size_t length = 99;
    EXPECT_EQ(uc_call_struct(connection, 7, data, room, &length), 7);
    EXPECT_EQ(length, 2u); // cut to the room offered
    EXPECT_EQ(room[0], 3);
    EXPECT_EQ(room[1], 2);

    // The driver keeps the calls in order: plain, scalar, then structure.
    auto calls = driver.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].struct_in, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(calls[2].struct_out_capacity, 2u);
    EXPECT_EQ(calls[1].scalar_out_capacity, 4u);
    EXPECT_EQ(driver.open_types(), std::vector<uint32_t>{0});
}

TEST(UserClient, BoundsAreCheckedBothWays)
{
    temp_device_root root;
    uint32_t claimed = 0;
    // claimed is captured by reference, so raising it later changes every answer that follows.
    test_driver_server driver(root, "Liar", "", [&claimed](const test_driver_call &) {
        test_driver_answer answer;
        answer.claimed_struct_length = claimed;
        return answer;
    });
    uc_connection connection;
    ASSERT_EQ(uc_open(*registry_find_by_name("Liar"), 0, connection), 0);

    std::vector<uint64_t> many(UC_MAX_SCALARS + 1);
    // One scalar more than UC_MAX_SCALARS, or one byte more than UC_MAX_STRUCT, is refused before
    // anything is sent; exactly UC_MAX_STRUCT goes through.
    EXPECT_EQ(uc_call_scalar(connection, 1, many, {}, nullptr), UC_STATUS_BAD_ARGUMENT);
    std::vector<uint8_t> big(UC_MAX_STRUCT + 1);
    EXPECT_EQ(uc_call_struct(connection, 1, big, {}, nullptr), UC_STATUS_BAD_ARGUMENT);
    std::vector<uint8_t> largest(UC_MAX_STRUCT);
    EXPECT_EQ(uc_call_struct(connection, 1, largest, {}, nullptr), 0);
    EXPECT_EQ(driver.calls().size(), 1u); // the refused calls sent nothing
    EXPECT_TRUE(connection.is_open());

    // A reply longer than the room offered breaks the form: the connection goes.
    claimed = 16;
    uint8_t room[8];
    // The driver claims 16 bytes for a room of 8. The call returns NOT_RESPONDING, the connection
    // is closed, and later calls get NOT_OPEN.
    EXPECT_EQ(uc_call_struct(connection, 2, {}, room, nullptr), UC_STATUS_NOT_RESPONDING);
    EXPECT_FALSE(connection.is_open());
    EXPECT_EQ(uc_call_plain(connection, 3), UC_STATUS_NOT_OPEN);
}

TEST(UserClient, OpenFailuresReportAStatus)
{
    temp_device_root root;
    root.service("NoSocket", "X");
    uc_connection connection;
    // A registry service with no driver socket gives NOT_FOUND, and so does a node that lives only
    // in the device tree.
    EXPECT_EQ(uc_open(*registry_find_by_name("NoSocket"), 0, connection), UC_STATUS_NOT_FOUND);
    root.node_property("TreeOnly", "p", bytes_of("x"));
    EXPECT_EQ(uc_open(*registry_find_by_name("TreeOnly"), 0, connection), UC_STATUS_NOT_FOUND);

    // This driver answers every open with OFFLINE; uc_open passes that status on and leaves the
    // connection closed.
    test_driver_server refusing(root, "Busy", "", nullptr, UC_STATUS_OFFLINE);
    EXPECT_EQ(uc_open(*registry_find_by_name("Busy"), 0, connection), UC_STATUS_OFFLINE);
    EXPECT_FALSE(connection.is_open());
}

// A driver that stops after its reply's header, or never answers the open,
// holds the caller only until its deadline; the connection goes with it.
TEST(UserClient, ARepliesRestIsReadByItsDeadline)
{
    temp_device_root root;
    test_driver_server driver(root, "Halting", "", [](const test_driver_call &) {
        test_driver_answer answer;
        answer.claimed_struct_length = 8; // the header promises 8 bytes, none follow
        return answer;
    });
    uc_connection connection;
    ASSERT_EQ(uc_open(*registry_find_by_name("Halting"), 0, connection, soon()), 0);
    uint8_t room[8];
    // The reply's header arrives but its body never does. The call ends at the deadline with
    // TIMEOUT, and the connection is closed instead of being left with half a reply unread.
    EXPECT_EQ(uc_call_struct(connection, 2, {}, room, nullptr, soon()), UC_STATUS_TIMEOUT);
    EXPECT_FALSE(connection.is_open());
}

TEST(UserClient, AnUnansweredOpenEndsAtItsDeadline)
{
    temp_device_root root;
    root.service("Mute", "X");
    // The mute driver reads the whole open request and then only waits, so the open can end only
    // at its deadline.
    test_socket_server mute(root.registry_dir() + "/Mute", "client", 1, "mute driver", [](int fd, int stop_fd) {
        uc_open_request request{};
        if (test_read_exact(fd, stop_fd, &request, sizeof(request)))
            test_wait_readable(fd, stop_fd); // until the caller gives up
    });
    uc_connection connection;
    EXPECT_EQ(uc_open(*registry_find_by_name("Mute"), 0, connection, soon()), UC_STATUS_TIMEOUT);
    EXPECT_FALSE(connection.is_open());
}

// A driver that has stopped taking connections holds the connect only until
// the deadline.
TEST(UserClient, AConnectToAStoppedDriverEndsAtItsDeadline)
{
    temp_device_root root;
    root.service("Stopped", "X");
    test_full_listener stopped(root.registry_dir() + "/Stopped", "client", "stopped driver");
    uc_connection connection;
    // Connecting to this listener ends at the deadline with TIMEOUT, and the connection stays
    // closed.
    EXPECT_EQ(uc_open(*registry_find_by_name("Stopped"), 0, connection, soon()), UC_STATUS_TIMEOUT);
    EXPECT_FALSE(connection.is_open());
}

TEST(UserClient, LongDeviceRootsStillConnect)
{
    temp_device_root root;
    std::string deep(60, 'd');
    std::string relative = "run/strelkit/registry";
    test_driver_server driver(root, deep + "-" + deep, "", echo);
    auto service = registry_find_by_name(deep + "-" + deep);
    ASSERT_TRUE(service);
    // The 121-character name makes the folder path plus "/client" (7 characters) longer than
    // sun_path. The connection still succeeds, so uc_open doesn't depend on the full path fitting
    // into a sockaddr_un.
    ASSERT_GT(service->registry_dir.size() + 7, sizeof(sockaddr_un{}.sun_path));
    uc_connection connection;
    ASSERT_EQ(uc_open(*service, 0, connection), 0);
    EXPECT_EQ(uc_call_plain(connection, 4), 4);
}

TEST(PeerCheck, OnlyRootOrOurOwnUser)
{
    // A peer is accepted when it runs as root or as our own uid; when our own uid is 0, another
    // uid such as 65534 is still refused.
    EXPECT_TRUE(uc_peer_uid_allowed(0, 1000));
    EXPECT_TRUE(uc_peer_uid_allowed(1000, 1000));
    EXPECT_FALSE(uc_peer_uid_allowed(1001, 1000));
    EXPECT_FALSE(uc_peer_uid_allowed(65534, 0));
}

TEST(PeerCheck, AForeignDriverIsRefusedWithARecord)
{
    temp_device_root root;
    root.service("Foreign", "X");
    std::string folder = root.registry_dir() + "/Foreign";
    pid_t server = -1;
    std::unique_ptr<test_driver_server> driver;
    // Two setups lead to the same refusal. As root, a child process drops to uid 65534 and owns
    // the listening socket. Otherwise the real test driver runs as us, and the own uid used by the
    // check is set to one above ours.
    if (geteuid() == 0) {
        // Root's own peers always pass: serve from a process that runs as nobody.
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = folder + "/client";
        ASSERT_LT(path.size(), sizeof(address.sun_path));
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // The socket is bound before the fork, so its path exists by the time the parent connects;
        // only listen runs in the child.
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        server = fork();
        ASSERT_GE(server, 0);
        if (server == 0) {
            // The listener's credentials are taken at listen().
            if (setresuid(65534, 65534, 65534) != 0 || listen(listener, 1) != 0)
                _exit(1);
            char go = 1;
            // The parent waits on this byte before connecting. A bound socket that isn't yet
            // listening would refuse the connection and hide the check under test.
            if (write(ready[1], &go, 1) != 1)
                _exit(1);
            int peer = accept(listener, nullptr, nullptr);
            char byte;
            // The child drains until the parent closes its end, then exits 0, which waitpid checks
            // below.
            while (peer >= 0 && read(peer, &byte, 1) > 0) {
            }
            _exit(0);
        }
        close(listener);
        close(ready[1]);
        char go = 0;
        ASSERT_EQ(read(ready[0], &go, 1), 1);
        close(ready[0]);
    } else {
        // The folder made earlier is removed before the test driver creates its own under the same
        // name.
        root.remove("run/strelkit/registry/Foreign");
        driver = std::make_unique<test_driver_server>(root, "Foreign", "X", echo);
        uc_set_own_uid_for_tests(geteuid() + 1);
    }
    uc_connection connection;
    EXPECT_EQ(uc_open(*registry_find_by_name("Foreign"), 0, connection), UC_STATUS_NOT_PERMITTED);
    EXPECT_FALSE(connection.is_open());
    // The refusal writes exactly one record naming the service and its peer.
    EXPECT_EQ(root.log_count("driver socket Foreign: peer pid"), 1);
    uc_set_own_uid_for_tests(static_cast<uid_t>(-1));
    if (server > 0) {
        int status = 0;
        waitpid(server, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
        // The driver saw no open request, so the check ran before anything was sent.
        EXPECT_TRUE(driver->open_types().empty()); // nothing was sent to it
    }
}

// The callback for a first match: it stops the wait loop passed in as its context.
void stop_loop(void *context, registry_notification &)
{
    registry_wait_loop_stop(*static_cast<registry_wait_loop *>(context));
}

// The client's wait: take the iterator, run the loop while nothing matched.
std::optional<registry_service> wait_for(const char *name, int *waits)
{
    // Services already present are taken before the loop runs at all. Each pass then clears
    // stopped, which stop_loop sets, and counts one wait.
    registry_wait_loop loop;
    registry_notification notification;
    if (registry_add_first_match(*registry_match_name(name), stop_loop, &loop, notification) != 0)
        return std::nullopt;
    std::optional<registry_service> service = registry_notification_next(notification);
    while (!service) {
        ++*waits;
        loop.stopped = false;
        if (registry_wait_loop_run(loop, notification) != 0)
            return std::nullopt;
        service = registry_notification_next(notification);
    }
    return service;
}

TEST(Appearance, APresentServiceIsTakenWithoutWaiting)
{
    temp_device_root root;
    root.service("OrvexBTHci", "OrvexBTHciDriver");
    int waits = 0;
    auto service = wait_for("OrvexBTHci", &waits);
    ASSERT_TRUE(service);
    // A service that is already present is returned without a single pass of the loop.
    EXPECT_EQ(waits, 0);
}

TEST(Appearance, ALateServiceEndsTheWait)
{
    temp_device_root root;
    root.service("Other", "X");
    // The driver starts unpublished and appears only when publish runs 20 ms later, so the wait
    // must be woken by the service's appearance.
    test_driver_server driver(root, "OrvexBTHci", "OrvexBTHciDriver", echo, 0, false);
    std::thread publisher([&driver] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        driver.publish();
    });
    int waits = 0;
    auto service = wait_for("OrvexBTHci", &waits);
    publisher.join();
    ASSERT_TRUE(service);
    uc_connection connection;
    // The service returned by the wait can be opened straight away.
    EXPECT_EQ(uc_open(*service, 0, connection), 0);
}

TEST(Appearance, ARegistryFolderThatAppearsLaterIsWatchedToo)
{
    temp_device_root root;
    // With the registry folder itself gone, the wait has to notice that folder being created
    // before it can see the service inside it.
    root.remove("run/strelkit/registry");
    std::thread publisher([&root] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        root.service("OrvexBTHci", "OrvexBTHciDriver");
    });
    int waits = 0;
    auto service = wait_for("OrvexBTHci", &waits);
    publisher.join();
    EXPECT_TRUE(service);
}

TEST(Appearance, AWaitWithADeadlineEndsThere)
{
    temp_device_root root;
    registry_wait_loop loop;
    registry_notification notification;
    ASSERT_EQ(registry_add_first_match(*registry_match_name("OrvexBTHci"), stop_loop, &loop, notification), 0);
    // Nothing appears, so the run ends at the deadline with TIMEOUT. stopped stays false because
    // the callback never ran.
    EXPECT_EQ(registry_wait_loop_run(loop, notification, soon()), UC_STATUS_TIMEOUT);
    EXPECT_FALSE(loop.stopped);
}

TEST(Appearance, ServedAsARunLoopSource)
{
    temp_device_root root;
    os_run_loop_ptr loop(os_run_loop_create());
    ASSERT_TRUE(loop);
    registry_notification notification;
    auto stop = [](void *context, registry_notification &) { os_run_loop_stop(static_cast<os_run_loop *>(context)); };
    ASSERT_EQ(registry_add_first_match(*registry_match_class("OrvexBTHciDriver"), stop, loop.get(), notification), 0);
    // Nothing matches yet; the notification's source is then added to an os_run_loop, whose run
    // ends when the callback stops it.
    EXPECT_FALSE(registry_notification_next(notification));
    int id = os_run_loop_add_source(loop.get(), registry_notification_source(notification));
    ASSERT_GE(id, 0);
    std::thread publisher([&root] { root.service("hci0", "OrvexBTHciDriver"); });
    EXPECT_EQ(os_run_loop_run(loop.get()), 0);
    publisher.join();
    os_run_loop_remove_source(loop.get(), id);
    auto service = registry_notification_next(notification);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->name, "hci0");
    // The one appearance yields hci0 once, and a second next call finds nothing.
    EXPECT_FALSE(registry_notification_next(notification)); // once per appearance
}

TEST(Appearance, NoStandInAreaIsANotFoundStatus)
{
    temp_device_root root;
    // Without the run/strelkit area, registering fails with NOT_FOUND; the null context is never
    // used because the callback can't run.
    root.remove("run/strelkit");
    registry_notification notification;
    EXPECT_EQ(registry_add_first_match(*registry_match_name("OrvexBTHci"), stop_loop, nullptr, notification),
              UC_STATUS_NOT_FOUND);
}

} // namespace
