// Round trips of the message service against trivial methods on the same bus:
// a private bus, strelkit -R on it, and sd-bus calls made one after another.
//   strelkit_service_bench [CALLS]   (default 2000, at most 100000)
#include "private_bus.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr char NAME[] = "com.orvex.Strelkit";
constexpr char PATH[] = "/com/orvex/Strelkit";
constexpr char INTERFACE[] = "com.orvex.Strelkit";

// Deleter for the client connection: it flushes pending messages, closes the connection and drops
// the reference.
struct bus_unref {
    void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};

struct figures {
    double per_second;
    double median_us;
    int failures;
};

// Times each call alone and the whole loop. per_second is calls over total time, failures
// included. nth_element places the middle index: with 2000 trips that is index 1000, the upper of
// the two middle values.
figures measure(int calls, const std::function<int()> &call)
{
    std::vector<double> trips;
    trips.reserve(static_cast<size_t>(calls));
    int failures = 0;
    const auto start = bench_clock::now();
    for (int i = 0; i < calls; ++i) {
        const auto before = bench_clock::now();
        if (call() < 0)
            ++failures;
        trips.push_back(std::chrono::duration<double, std::micro>(bench_clock::now() - before).count());
    }
    const double seconds = std::chrono::duration<double>(bench_clock::now() - start).count();
    std::nth_element(trips.begin(), trips.begin() + trips.size() / 2, trips.end());
    return {calls / seconds, trips[trips.size() / 2], failures};
}

// Calls a method without arguments and frees the reply. The result is negative on a failed call.
int call_and_drop(sd_bus *bus, const char *destination, const char *path, const char *interface, const char *member)
{
    sd_bus_message *reply = nullptr;
    const int r = sd_bus_call_method(bus, destination, path, interface, member, nullptr, &reply, "");
    sd_bus_message_unref(reply);
    return r;
}

// Sends Request with a two-entry a{sv}: kMsgId "RunCommand" and kMsgArgs holding command "true".
// The reply must be a one-entry dict whose value is an int64; any other shape makes the read fail,
// and a non-zero result sets -1.
int run_true(sd_bus *bus)
{
    sd_bus_message *reply = nullptr;
    int r = sd_bus_call_method(bus, NAME, PATH, INTERFACE, "Request", nullptr, &reply, "a{sv}", 2, "kMsgId", "s",
                               "RunCommand", "kMsgArgs", "a{sv}", 1, "command", "s", "true");
    if (r >= 0) {
        // The reply must say {"result": 0}.
        const char *key = nullptr;
        int64_t result = -1;
        r = sd_bus_message_read(reply, "a{sv}", 1, &key, "x", &result);
        if (r >= 0 && result != 0)
            r = -1;
    }
    sd_bus_message_unref(reply);
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    // A non-numeric argument reads as 0, which the clamp raises to 10; the range is 10 to 100000.
    const int calls = std::clamp(argc > 1 ? std::atoi(argv[1]) : 2000, 10, 100000);
    private_bus bus;
    if (private_bus_start(bus) != 0)
        return 1;

    char root[] = "/tmp/strelkit-bench-root.XXXXXX";
    if (mkdtemp(root) == nullptr)
        return 1;
    const std::string program = std::string(STRELKIT_BUILD_BIN_DIR) + "/strelkit";
    const std::string address = "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address;
    const std::string root_setting = std::string("STRELKIT_ROOT=") + root;
    const pid_t service = fork();
    if (service == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        // putenv keeps the pointers, which stay valid because the strings live in this child until
        // execl copies the environment.
        putenv(const_cast<char *>(address.c_str()));
        putenv(const_cast<char *>(root_setting.c_str()));
        execl(program.c_str(), program.c_str(), "-R", static_cast<char *>(nullptr));
        _exit(127);
    }

    sd_bus *raw = nullptr;
    sd_bus_new(&raw);
    std::unique_ptr<sd_bus, bus_unref> client(raw);
    sd_bus_set_address(raw, bus.address.c_str());
    // Marks the connection as a message-bus client, so sd_bus_start sends Hello before any call.
    sd_bus_set_bus_client(raw, 1);
    if (sd_bus_start(raw) < 0) {
        std::fputs("cannot connect to the private bus\n", stderr);
        return 1;
    }
    bool ready = false;
    // Pings the service by name every 10 ms, up to 2000 tries (at least 20 s), until the call
    // succeeds.
    for (int i = 0; i < 2000 && !ready; ++i) {
        ready = call_and_drop(raw, NAME, PATH, "org.freedesktop.DBus.Peer", "Ping") >= 0;
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int status = 1;
    if (ready) {
        // 100 unmeasured warm-up calls; their failures are ignored.
        for (int i = 0; i < 100; ++i)
            run_true(raw);
        const figures request = measure(calls, [&] { return run_true(raw); });
        const figures ping = measure(calls, [&] { return call_and_drop(raw, NAME, PATH, "org.freedesktop.DBus.Peer", "Ping"); });
        const figures bus_id = measure(calls, [&] {
            return call_and_drop(raw, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId");
        });
        std::printf("%d calls each, one at a time, over a private system bus\n", calls);
        std::printf("%-44s %12s %14s %9s\n", "method", "calls/s", "median (us)", "failed");
        std::printf("%-44s %12.0f %14.1f %9d\n", "Request RunCommand \"true\" (the service)", request.per_second,
                    request.median_us, request.failures);
        std::printf("%-44s %12.0f %14.1f %9d\n", "Peer.Ping of the service (reference)", ping.per_second,
                    ping.median_us, ping.failures);
        std::printf("%-44s %12.0f %14.1f %9d\n", "GetId of the bus daemon (reference)", bus_id.per_second,
                    bus_id.median_us, bus_id.failures);
        // Exit status 0 only when all 3 × calls measured calls succeeded.
        status = request.failures + ping.failures + bus_id.failures == 0 ? 0 : 1;
    } else {
        std::fputs("the service did not come up\n", stderr);
    }
    // The service is stopped and reaped before its root folder is removed.
    kill(service, SIGTERM);
    waitpid(service, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return status;
}
