// strelkit -R on a private system bus, called by busctl and gdbus.
#include "temp_folder.h"
#include "test_files.h"
#include "child_process.h"
#include "private_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <regex>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <vector>

// spawn copies the test's own environment from this array before adding or replacing the variables
// it is given.
extern char **environ;

namespace {

using namespace std::chrono_literals;

// Well-known bus name, object path and interface of the service; the NameHasOwner poll and every
// client call built here use them.
constexpr char NAME[] = "com.orvex.Strelkit";
constexpr char PATH[] = "/com/orvex/Strelkit";
constexpr char INTERFACE[] = "com.orvex.Strelkit";

// A program running in the background with its output in files.
struct background {
    // -1 means no child was started or it has already been reaped; wait sets it back to -1 after
    // reaping, so a later wait or finish returns the stored status and never waits or signals
    // twice.
    pid_t pid = -1;
    std::string out;
    std::string err;

    // A job still running when its scope ends gets SIGTERM at once, and SIGKILL if it outlives
    // five more seconds; a job already reaped is left alone.
    ~background() { finish(0ms); }

    // Exit status (128 + signal when killed), or -1 when still running at the limit.
    int wait(std::chrono::milliseconds limit)
    {
        // Already reaped, or never started: give the stored status, which stays -1 for a job never
        // started.
        if (pid < 0)
            return status;
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int raw = 0;
            // Polls without blocking every 5 ms, so a limit of 0 ms checks exactly once.
            const pid_t got = waitpid(pid, &raw, WNOHANG);
            if (got == pid) {
                pid = -1;
                // A normal exit gives its code (0 to 255); a signal gives 128 plus its number,
                // e.g. SIGTERM (15) gives 143.
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return status;
            }
            if (std::chrono::steady_clock::now() >= until)
                return -1;
            std::this_thread::sleep_for(5ms);
        }
    }
    // One non-blocking check; if the child has ended, it is reaped here and its status is kept.
    bool running() { return wait(0ms) == -1; }
    void finish(std::chrono::milliseconds grace)
    {
        // The grace lets the child end by itself first; nothing is sent if it is already reaped or
        // ends within the grace.
        if (pid < 0 || wait(grace) != -1)
            return;
        kill(pid, SIGTERM);
        if (wait(5000ms) == -1) {
            kill(pid, SIGKILL);
            wait(5000ms);
        }
    }

    // Last reaped status, kept after pid returns to -1, so wait can give it again.
    int status = -1;
};

// The child's environment is the inherited one, with each variable whose name appears in env
// dropped, followed by env. Names are compared up to and including '=', so "PATH=" does not match
// "PATHX=". For example, an inherited DBUS_SYSTEM_BUS_ADDRESS is replaced by the given one rather
// than duplicated.
void spawn(background &job, const std::vector<std::string> &argv, const std::vector<std::string> &env,
           const std::string &out, const std::string &err)
{
    job.out = out;
    job.err = err;
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        for (const std::string &setting : env)
            replaced = replaced || text.substr(0, text.find('=') + 1) == setting.substr(0, setting.find('=') + 1);
        if (!replaced)
            environment.push_back(text);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    // The pointer arrays point into argv and environment, which outlive the exec; they are built
    // before fork so the child only opens, duplicates and execs.
    std::vector<char *> args, envp;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : environment)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t child = fork();
    // An ASSERT in a void function returns from spawn, so a failed fork leaves job.pid at -1 and
    // the job is never waited for.
    ASSERT_GE(child, 0);
    if (child == 0) {
        // In the child, stdin becomes /dev/null and stdout and stderr become the truncated files.
        // Any failed open or dup2, or a failed exec, ends the child with 127, which wait then
        // reports.
        const int in_fd = open("/dev/null", O_RDONLY);
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in_fd < 0 || out_fd < 0 || err_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
            _exit(127);
        // execvpe searches PATH, so callers may pass a bare tool name such as "busctl".
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    job.pid = child;
}

// run_child takes a path: find the client tools on PATH.
std::string tool(const std::string &name)
{
    // Returns the first executable folder/name along PATH, using "/usr/bin:/bin" when PATH is
    // unset. For example, with PATH "/opt/x:/usr/bin" and busctl only in /usr/bin, it gives
    // "/usr/bin/busctl". When nothing matches, the bare name is returned.
    const char *path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return name;
}

// Deleter for client connections, so they are flushed and closed on every way out, including early
// returns from failed ASSERTs.
struct bus_unref {
    void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};

// Each test gets a fresh scratch folder, a private bus and at most one running service. Tests
// reach the service through busctl or gdbus child processes, or through a raw sd-bus client, all
// pointed at the private bus address.
class Service : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(root); }

    void TearDown() override
    {
        // The service is stopped before its bus.
        service.finish(0ms);
        private_bus_stop(bus_daemon);
    }

    // Tests that need bus options call this before start_service, which then finds the bus already
    // running.
    void start_bus(private_bus_options options = {}) { ASSERT_EQ(private_bus_start(bus_daemon, options), 0); }

    // Only the bus address; spawn merges it into the inherited environment.
    std::vector<std::string> bus_env() const { return {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_daemon.address}; }

    // Starts the service and waits until it owns its name.
    void start_service(const std::string &program = "strelkit")
    {
        // A default bus is started on demand, so most tests only call start_service.
        if (bus_daemon.pid < 0)
            start_bus();
        std::vector<std::string> env = bus_env();
        env.push_back("STRELKIT_ROOT=" + root);
        env.push_back("STRELKIT_LOG_FILE=" + work + "/log");
        // STRELKIT_ROOT and STRELKIT_LOG_FILE keep the service's files and its log inside the
        // scratch folder; "-R" is the bus-serving mode under test.
        spawn(service, {built_program(program), "-R"}, env, work + "/service.out", work + "/service.err");
        // On failure the service's stderr is shown, since it may have ended before claiming its
        // name.
        ASSERT_TRUE(wait_for_name()) << service_err();
    }

    // Asks the bus daemon every 10 ms whether NAME has an owner, for at most 20 s. It gives up as
    // soon as the service has ended, so a crash at start-up fails fast. A failed call leaves owned
    // at 0 and the loop retries.
    bool wait_for_name()
    {
        sd_bus *raw = nullptr;
        if (sd_bus_new(&raw) < 0)
            return false;
        std::unique_ptr<sd_bus, bus_unref> client(raw);
        if (sd_bus_set_address(raw, bus_daemon.address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
            sd_bus_start(raw) < 0)
            return false;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until && service.running()) {
            sd_bus_message *reply = nullptr;
            int owned = 0;
            if (sd_bus_call_method(raw, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", nullptr, &reply, "s", NAME) >= 0)
                sd_bus_message_read(reply, "b", &owned);
            sd_bus_message_unref(reply);
            if (owned)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // How many connections the bus has now (its unique names).
    size_t unique_names() const
    {
        const child_result r = run_child({tool("busctl"), "--system", "list", "--unique", "--no-legend"}, client_env());
        // busctl list prints one line per connection, including busctl's own, which is subtracted.
        return static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')) - 1; // less busctl itself
    }

    child_options client_env() const
    {
        child_options options;
        options.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus_daemon.address;
        return options;
    }

    // busctl call ... Request, then the given signature and values.
    child_result busctl(std::vector<std::string> request, std::vector<std::string> prefix = {},
                        std::vector<std::string> options = {})
    {
        std::vector<std::string> argv = prefix;
        argv.push_back(tool("busctl"));
        argv.push_back("--system");
        argv.insert(argv.end(), options.begin(), options.end());
        for (const char *word : {"call", NAME, PATH, INTERFACE, "Request"})
            argv.push_back(word);
        argv.insert(argv.end(), request.begin(), request.end());
        return run_child(argv, client_env());
    }

    child_result run_command(const std::string &command)
    {
        return busctl({"a{sv}", "2", "kMsgId", "s", "RunCommand", "kMsgArgs", "a{sv}", "1", "command", "s", command});
    }

    // The dictionary is in GVariant text form, and gdbus prints the reply the same way, e.g.
    // <int64 1>, which the builtin-script tests match with regexes.
    child_result gdbus(const std::string &dictionary)
    {
        return run_child({tool("gdbus"), "call", "--system", "--dest", NAME, "--object-path", PATH, "--method",
                          std::string(INTERFACE) + ".Request", dictionary},
                         client_env());
    }

    // The log without the records that every start-up makes (the catalogue's
    // regulatory registrations), so that a test sees what the service did.
    std::string log() const
    {
        std::string out, line;
        std::istringstream in(read_file(work + "/log"));
        while (std::getline(in, line))
            if (line.find(" Regulatory data added for ") == std::string::npos)
                out += line + "\n";
        return out;
    }
    std::string service_err() const { return read_file(work + "/service.err"); }
    bool logged(const std::string &level, const std::string &text) const
    {
        // The record must end its line with text, so a text that is only the start of a longer
        // record does not count.
        return log().find(level + " com.orvex.bluetooth Strelkit " + text + "\n") != std::string::npos;
    }
    // Some records follow the reply (the service answers first), so a test
    // waits for them instead of reading the log once.
    bool eventually_logged(const std::string &level, const std::string &text) const
    {
        // Polls the whole filtered log every 5 ms for up to 20 s.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!logged(level, text)) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    static size_t count(const std::string &text, const std::string &part)
    {
        size_t n = 0;
        // Searching again from at + 1 counts overlapping matches, e.g. "aa" twice in "aaa".
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }
    // Declared first, so that it goes last, after the service and the bus.
    const temp_folder scratch{"strelkit-service-test"};
    // Members are initialised in declaration order, so scratch already exists when work and root
    // are derived from it.
    const std::string work = scratch.string();
    // The service's STRELKIT_ROOT; SetUp creates it for every test.
    const std::string root = work + "/root";
    private_bus bus_daemon;
    background service;
};

TEST_F(Service, PublishesRequestOnItsObject)
{
    start_service();
    // busctl introspect is told the interface, so it lists just that interface's members.
    const child_result r = run_child({tool("busctl"), "--system", "introspect", NAME, PATH, INTERFACE}, client_env());
    EXPECT_EQ(r.status, 0) << r.err;
    // Request must take one a{sv} and return one a{sv}.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\.Request\s+method\s+a\{sv\}\s+a\{sv\})"))) << r.out;
}

TEST_F(Service, RunCommandJoinsReplyTextsOfItsLines)
{
    start_service();
    // Each line's text ends with a space, and texts are joined by "\n". Blank lines are skipped,
    // an unknown command does not stop the run, and false stops it with result 1. The "output" key
    // is left out when there is no text. Empty or blank-only input answers 1, while a comment-only
    // line answers 0.
    const struct {
        const char *command;
        const char *reply;
    } cases[] = {
        {"echo a b", R"(a{sv} 2 "result" x 0 "output" s "a b ")"},
        {"echo a\necho b", R"(a{sv} 2 "result" x 0 "output" s "a \nb ")"},
        {"\n\necho a\n\n\necho b\n", R"(a{sv} 2 "result" x 0 "output" s "a \nb ")"},
        {"true\necho", R"(a{sv} 1 "result" x 0)"},
        {"nosuchcommand\necho x", R"(a{sv} 2 "result" x 0 "output" s "x ")"},
        {"echo a\nfalse\necho c", R"(a{sv} 2 "result" x 1 "output" s "a ")"},
        {"", R"(a{sv} 1 "result" x 1)"},
        {"\n\n\n", R"(a{sv} 1 "result" x 1)"},
        {"# a comment", R"(a{sv} 1 "result" x 0)"},
    };
    for (const auto &c : cases) {
        const child_result r = run_command(c.command);
        EXPECT_EQ(r.status, 0) << c.command << ": " << r.err;
        EXPECT_EQ(r.out, std::string(c.reply) + "\n") << c.command;
    }
}

TEST_F(Service, RunCommandStopsAtTheFirstFailure)
{
    start_service();
    // spam fails with 3 and stops the run, so "echo c" never runs; what did run is still returned.
    const child_result r = run_command("echo a\necho b\nspam\necho c");
    EXPECT_EQ(r.out, "a{sv} 2 \"result\" x 3 \"output\" s \"a \\nb \"\n");
    // Echo texts go to the service's stderr with a leading space, followed by the error line for
    // the failing command.
    EXPECT_EQ(service_err(), " a\n b\nDevice not open yet, use 'device' to open it.\nspam returned 3\n");
}

TEST_F(Service, OlderBuildsKeepTheNewlineAfterTheLastText)
{
    // Both older builds end the joined output with "\n". The bus stays up across builds; only the
    // service is restarted.
    for (const char *program : {"strelkit-r142", "strelkit-r136"}) {
        SCOPED_TRACE(program);
        start_service(program);
        EXPECT_EQ(run_command("echo a\necho b").out, "a{sv} 2 \"result\" x 0 \"output\" s \"a \\nb \\n\"\n");
        EXPECT_EQ(run_command("true").out, "a{sv} 1 \"result\" x 0\n");
        // Finished here, so the next start_service spawns the next build into the same job.
        service.finish(0ms);
    }
}

TEST_F(Service, QuitKeepsTheServiceServing)
{
    start_service();
    // In -R mode quit and exit end nothing, and the lines after exit still run.
    EXPECT_EQ(run_command("quit").out, "a{sv} 1 \"result\" x 0\n");
    EXPECT_EQ(run_command("exit\necho still here").out, "a{sv} 2 \"result\" x 0 \"output\" s \"still here \"\n");
    EXPECT_TRUE(service.running());
}

TEST_F(Service, RunExternalScriptReportsOnlyWhetherTheFileOpened)
{
    start_service();
    const std::string script = work + "/lines.txt";
    // false in the middle of the script does not change the reply; the lines after it still run,
    // as stderr shows.
    write_file(script, "echo from file\nfalse\necho after\n");
    auto request = [&](const std::string &path) {
        return busctl({"a{sv}", "2", "kMsgId", "s", "RunExternalScript", "kMsgArgs", "a{sv}", "1", "script", "s", path});
    };
    EXPECT_EQ(request(work + "/missing").out, "a{sv} 1 \"result\" x 3\n");
    // A folder opens, but cannot be read: no more run than a missing file.
    EXPECT_EQ(request(work).out, "a{sv} 1 \"result\" x 3\n");
    EXPECT_EQ(request(script).out, "a{sv} 1 \"result\" x 0\n");
    EXPECT_EQ(service_err(), "Unable to open file " + work + "/missing.\nRunning " + work + ".\nError reading " + work +
                                 ": Is a directory\nRunning " + script + ".\n from file\nfalse returned 1\n after\n");
}

TEST_F(Service, RunBuiltinScriptRefusesInexactNames)
{
    start_service();
    // A refused name answers result 1, some manufacturer and an empty firmware.
    const std::regex refused(R"(\(\{'result': <int64 1>, 'manufacturer': <int64 -?\d+>, 'firmware': <''>\},\)\n)");
    // Wrong case, leading or trailing space, a trailing newline, and the empty name.
    for (const char *name : {"Boot", "boot ", " boot", "DEEPSLEEP", "init\n", ""}) {
        const child_result r =
            gdbus(std::string("{'kMsgId': <'RunBuiltinScript'>, 'kMsgArgs': <{'script': <'") + name + "'>}>}");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, refused)) << name << ": " << r.out;
    }
    // No refused name reached an attempt.
    EXPECT_EQ(log().find("script attempt"), std::string::npos) << log();
    EXPECT_TRUE(logged("default", "Running qmxRunBuiltinScript"));
    EXPECT_TRUE(logged("default", "builtin script completed with result 1"));
}

TEST_F(Service, BootOffPcieIsOneAttemptAndLeavesNoPowerCyclePending)
{
    start_service();
    // Unlike the refused names, "boot" is accepted and makes an attempt whose result must not be
    // 0.
    const child_result r = gdbus("{'kMsgId': <'RunBuiltinScript'>, 'kMsgArgs': <{'script': <'boot'>}>}");
    std::smatch found;
    ASSERT_TRUE(std::regex_match(r.out, found, std::regex(R"(\(\{'result': <int64 (-?\d+)>, 'manufacturer': <int64 -?\d+>, 'firmware': <'[^']*'>\},\)\n)")))
        << r.out << r.err;
    const std::string result = found[1];
    EXPECT_NE(result, "0");
    // Exactly one attempt ("1 of 1") with that same result and a timing in milliseconds.
    EXPECT_TRUE(std::regex_search(log(), std::regex("default com.orvex.bluetooth Strelkit boot script attempt 1 of 1: result " +
                                                    result + R"( execution time:\d+\(MS\)\n)")))
        << log();
    EXPECT_TRUE(logged("default", "builtin script completed with result " + result));
    // No power cycle is left pending or done after this failure.
    EXPECT_EQ(log().find("pending power cycle"), std::string::npos);
    EXPECT_EQ(log().find("powercycling"), std::string::npos);
}

TEST_F(Service, ArgumentErrorsAreLoggedAndAnsweredWithOne)
{
    start_service();
    const struct {
        std::vector<std::string> request;
        const char *level;
        const char *record;
        const char *reply;
    } cases[] = {
        {{"a{sv}", "1", "kMsgId", "s", "RunCommand"}, "error", "Could not find script param", R"(a{sv} 1 "result" x 1)"},
        {{"a{sv}", "2", "kMsgId", "s", "RunCommand", "kMsgArgs", "x", "5"}, "error", "Could not find script param",
         R"(a{sv} 1 "result" x 1)"},
        {{"a{sv}", "2", "kMsgId", "s", "RunCommand", "kMsgArgs", "a{sv}", "1", "script", "s", "echo no"}, "error",
         "Could not find script param", R"(a{sv} 1 "result" x 1)"},
        {{"a{sv}", "2", "kMsgId", "s", "RunCommand", "kMsgArgs", "a{sv}", "1", "command", "x", "5"}, "info",
         "Param is not a string", R"(a{sv} 1 "result" x 1)"},
        {{"a{sv}", "2", "kMsgId", "s", "RunExternalScript", "kMsgArgs", "a{sv}", "1", "script", "x", "5"}, "debug",
         "Param is not a string", R"(a{sv} 1 "result" x 1)"},
        {{"a{sv}", "2", "kMsgId", "s", "RunBuiltinScript", "kMsgArgs", "a{sv}", "1", "script", "as", "1", "boot"},
         "debug", "Param is not a string", R"(a{sv} 3 "result" x 1 "manufacturer" x -1 "firmware" s "")"},
    };
    for (const auto &c : cases) {
        // A fresh log per case, so logged finds only this case's records.
        std::filesystem::remove(work + "/log");
        const child_result r = busctl(c.request);
        EXPECT_EQ(r.out, std::string(c.reply) + "\n") << c.record;
        // Waiting also keeps this record out of the next case's fresh log.
        EXPECT_TRUE(eventually_logged("default", "Completed handling of dictionary-qmx event")) << log();
        EXPECT_TRUE(logged(c.level, c.record)) << c.record << "\n" << log();
    }
    // No argument error writes to stderr; such errors only go to the log.
    EXPECT_EQ(service_err(), "");
}

TEST_F(Service, UnknownRequestsRunNothingAndGetOne)
{
    start_service();
    const std::vector<std::string> arguments = {"kMsgArgs", "a{sv}", "1", "command", "s", "echo ran"};
    // No kMsgId, kMsgId not a string, wrong case, and a trailing space.
    const std::vector<std::vector<std::string>> ids = {{"a{sv}", "1"},
                                                       {"a{sv}", "2", "kMsgId", "x", "5"},
                                                       {"a{sv}", "2", "kMsgId", "s", "runcommand"},
                                                       {"a{sv}", "2", "kMsgId", "s", "RunCommand "}};
    for (const auto &id : ids) {
        std::vector<std::string> request = id;
        // Only the first entry has two words; it gets a dictionary holding kMsgArgs alone, with a
        // count of 1.
        if (request.size() > 2)
            request.insert(request.end(), arguments.begin(), arguments.end());
        else
            request = {"a{sv}", "1", "kMsgArgs", "a{sv}", "1", "command", "s", "echo ran"};
        EXPECT_EQ(busctl(request).out, "a{sv} 1 \"result\" x 1\n");
    }
    // A call of another form is the bus library's to refuse.
    const child_result wrong = busctl({"s", "RunCommand"});
    EXPECT_NE(wrong.status, 0);
    EXPECT_EQ(service_err(), "");
    // The service still serves after all of these.
    EXPECT_EQ(run_command("echo alive").out, "a{sv} 2 \"result\" x 0 \"output\" s \"alive \"\n");
}

// The caller stays connected after a request without reply: its identity is
// asked of the bus, which knows only connected peers.
TEST_F(Service, RequestWithoutReplyIsCarriedOut)
{
    start_service();
    sd_bus *raw = nullptr;
    ASSERT_GE(sd_bus_new(&raw), 0);
    std::unique_ptr<sd_bus, bus_unref> client(raw);
    ASSERT_GE(sd_bus_set_address(raw, bus_daemon.address.c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(raw, 1), 0);
    ASSERT_GE(sd_bus_start(raw), 0);
    sd_bus_message *request = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(raw, &request, NAME, PATH, INTERFACE, "Request"), 0);
    // The same service receives a request that asks for no reply, then one that does, on one
    // connection. The reply to the second means both were handled, and stderr shows both ran in
    // order.
    ASSERT_GE(sd_bus_message_append(request, "a{sv}", 2, "kMsgId", "s", "RunCommand", "kMsgArgs", "a{sv}", 1,
                                    "command", "s", "echo unanswered"),
              0);
    // The service must not answer this one.
    ASSERT_GE(sd_bus_message_set_expect_reply(request, 0), 0);
    EXPECT_GE(sd_bus_send(raw, request, nullptr), 0);
    sd_bus_message_unref(request);
    sd_bus_message *reply = nullptr;
    EXPECT_GE(sd_bus_call_method(raw, NAME, PATH, INTERFACE, "Request", nullptr, &reply, "a{sv}", 2, "kMsgId", "s",
                                 "RunCommand", "kMsgArgs", "a{sv}", 1, "command", "s", "echo after"),
              0);
    sd_bus_message_unref(reply);
    EXPECT_EQ(service_err(), " unanswered\n after\n");
    // Nothing at all was logged as an error.
    EXPECT_EQ(log().find("error"), std::string::npos) << log();
}

// A caller that has left cannot be checked, so its request, sent without
// asking for a reply, is refused. The service is held in a first request
// until the caller has gone from the bus.
TEST_F(Service, RequestWithoutReplyFromACallerThatHasLeftIsRefused)
{
    start_service();
    const std::string gate = work + "/gate";
    // Opening a FIFO for writing with O_NONBLOCK fails until someone has it open for reading. The
    // loop below therefore succeeds only once the service is reading the script, and so is busy.
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    background held;
    spawn(held,
          {"busctl", "--system", "call", NAME, PATH, INTERFACE, "Request", "a{sv}", "2", "kMsgId", "s",
           "RunExternalScript", "kMsgArgs", "a{sv}", "1", "script", "s", gate},
          bus_env(), work + "/held.out", work + "/held.err");
    // The service opens the FIFO for reading: from then on it reads it, and serves nothing else.
    int writer = -1;
    // At most 4000 tries of 5 ms, 20 s in all; it stops early if the held client ends.
    for (int i = 0; i < 4000 && writer < 0 && held.running(); ++i) {
        writer = open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0)
            std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(writer, 0) << service_err();
    // Connections counted while the service is held, before the second client joins.
    const size_t peers = unique_names();

    // With no reply expected, busctl exits right after sending, leaving its request queued behind
    // the held one.
    const child_result r = busctl(
        {"a{sv}", "2", "kMsgId", "s", "RunCommand", "kMsgArgs", "a{sv}", "1", "command", "s", "echo unanswered"},
        {}, {"--expect-reply=no"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Gone from the bus: the bus can no longer say who it was.
    for (int i = 0; i < 4000 && unique_names() != peers; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(unique_names(), peers);

    const std::string line = "echo gate\n";
    // Writing one line and closing gives the script its end of file, which releases the service.
    // It then answers the held call with 0 and takes up the queued request, whose sender is gone.
    EXPECT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(writer);
    EXPECT_EQ(held.wait(20000ms), 0);
    EXPECT_EQ(read_file(held.out), "a{sv} 1 \"result\" x 0\n");
    EXPECT_EQ(run_command("echo after").out, "a{sv} 2 \"result\" x 0 \"output\" s \"after \"\n");
    // "unanswered" never ran.
    EXPECT_EQ(service_err(), "Running " + gate + ".\n gate\n after\n");
    EXPECT_TRUE(logged("error", "Refused a request: its caller has left the bus, so who sent it cannot be checked"))
        << log();
    EXPECT_TRUE(eventually_logged("default", "Completed handling of dictionary-qmx event"));
    // The held request and "echo after" were handled; the refused one was not.
    EXPECT_EQ(count(log(), "Completed handling"), 2u) << log();
}

TEST_F(Service, SecondClientIsAnsweredAfterTheFirst)
{
    start_service();
    background first;
    spawn(first,
          {"busctl", "--system", "call", NAME, PATH, INTERFACE, "Request", "a{sv}", "2", "kMsgId", "s", "RunCommand",
           "kMsgArgs", "a{sv}", "1", "command", "s", "echo started\nmsleep 800\necho first"},
          bus_env(), work + "/first.out", work + "/first.err");
    const auto until = std::chrono::steady_clock::now() + 20s;
    // Waits until the first request has printed, so the second is sent while the service is inside
    // msleep.
    while (service_err().find(" started\n") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    const child_result second = run_command("echo second");
    EXPECT_EQ(second.out, "a{sv} 2 \"result\" x 0 \"output\" s \"second \"\n");
    EXPECT_EQ(first.wait(20000ms), 0);
    EXPECT_EQ(read_file(first.out), "a{sv} 2 \"result\" x 0 \"output\" s \"started \\nfirst \"\n");
    // The second runs only after the first has finished.
    EXPECT_EQ(service_err(), " started\n first\n second\n");
}

// Switching user needs root, and setpriv is looked for at /usr/bin.
bool can_switch_user() { return getuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

// Prefix for busctl that runs it as uid and gid 65534 with no supplementary groups.
const std::vector<std::string> as_nobody = {tool("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"};

TEST_F(Service, RefusesCallersOtherThanRootAndItsOwnUser)
{
    if (!can_switch_user())
        GTEST_SKIP() << "needs root and setpriv";
    // any_caller lets the bus pass the call through, so the refusal and the "Access denied" come
    // from the service itself.
    start_bus({.any_caller = true});
    start_service();
    const child_result r =
        busctl({"a{sv}", "2", "kMsgId", "s", "RunCommand", "kMsgArgs", "a{sv}", "1", "command", "s", "echo refused"},
               as_nobody);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Access denied"), std::string::npos) << r.err;
    EXPECT_TRUE(logged("error", "Refused a request from uid 65534")) << log();
    EXPECT_EQ(run_command("echo root").out, "a{sv} 2 \"result\" x 0 \"output\" s \"root \"\n");
    // Only the root request was handled: once its record is in, the refused
    // one has had every chance to leave one too.
    EXPECT_TRUE(eventually_logged("default", "Completed handling of dictionary-qmx event")) << log();
    // Only the root request was handled.
    EXPECT_EQ(count(log(), "Completed handling"), 1u) << log();
    EXPECT_EQ(service_err(), " root\n");
}

TEST_F(Service, ShippedPolicyLetsOnlyRootCall)
{
    if (!can_switch_user())
        GTEST_SKIP() << "needs root and setpriv";
    start_service();
    // With the default bus options the call is denied before delivery; an empty dictionary is
    // enough.
    const child_result r = busctl({"a{sv}", "0"}, as_nobody);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Access denied"), std::string::npos) << r.err;
    // The bus refused it: the service never saw the call.
    EXPECT_EQ(log(), "");
}

// Two start-ups must fail with 4 and print nothing: one with no socket at the bus address, and one
// while a running service already owns the name.
TEST_F(Service, ListenerThatCannotBeCreatedEndsWithFour)
{
    child_options no_bus;
    no_bus.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + work + "/no-such-socket";
    no_bus.env["STRELKIT_LOG_FILE"] = work + "/log";
    const child_result r = run_child({built_program("strelkit"), "-R"}, no_bus);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Nothing is logged when the bus cannot be reached.
    EXPECT_EQ(log(), "");

    start_service();
    child_options taken = client_env();
    taken.env["STRELKIT_LOG_FILE"] = work + "/log";
    const child_result again = run_child({built_program("strelkit"), "-R"}, taken);
    EXPECT_EQ(again.status, 4);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "");
    // The refused second instance leaves the first one serving.
    EXPECT_TRUE(service.running());
}

// Without its bus the service can serve nobody: it ends, so that whoever
// supervises it starts it anew.
TEST_F(Service, LosingTheBusEndsTheServiceWithFour)
{
    start_service();
    EXPECT_EQ(run_command("echo before").out, "a{sv} 2 \"result\" x 0 \"output\" s \"before \"\n");
    private_bus_stop(bus_daemon);
    // After the bus goes away, the service ends with 4 within a second.
    EXPECT_EQ(service.wait(1000ms), 4);
    EXPECT_EQ(read_file(service.out), "");
    EXPECT_EQ(service_err(), " before\n");
    // The last log record is the server error.
    EXPECT_TRUE(std::regex_search(log(), std::regex("\nerror com\\.orvex\\.bluetooth Strelkit QMX server error: [^\n]+\n$")))
        << log();
}

// A deepsleep that outlasts its watchdog: the script file of an internal
// build holds a long sleep.
TEST_F(Service, DeepsleepWatchdogEndsTheProcessWithoutReply)
{
    const std::string hash(20, '\x5a');
    // The script file below is named by ProductHash written as hex, two lowercase digits per byte,
    // so this 20-byte hash gives a 40-character name.
    write_file(root + "/run/strelkit/properties/ProductHash", hash);
    write_file(root + "/run/strelkit/properties/ReleaseType", "Internal");
    write_file(root + "/run/strelkit/properties/ReleaseType.type", "text");
    std::string hex;
    for (char c : hash) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        hex += pair;
    }
    const struct {
        const char *program;
        const char *sleep;
    } cases[] = {{"strelkit-r142", "msleep 3000\n"}, {"strelkit", "msleep 8000\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        write_file(root + "/etc/strelkit/" + hex + ".deepsleep.script", c.sleep);
        // A fresh log per build; the previous case's service has already ended, so start_service
        // spawns a new one.
        std::filesystem::remove(work + "/log");
        start_service(c.program);
        background client;
        spawn(client,
              {"busctl", "--system", "call", NAME, PATH, INTERFACE, "Request", "a{sv}", "2", "kMsgId", "s",
               "RunBuiltinScript", "kMsgArgs", "a{sv}", "1", "script", "s", "deepsleep"},
              bus_env(), work + "/client.out", work + "/client.err");
        int status = -1;
        const auto until = std::chrono::steady_clock::now() + 20s;
        // Checks the service every 10 ms until it ends, the client gives up, or 20 s pass; then it
        // waits up to 5 s more.
        while ((status = service.wait(10ms)) == -1 && client.running() && std::chrono::steady_clock::now() < until) {
        }
        if (status == -1)
            status = service.wait(5000ms);
        // The watchdog ends the service with 1, before any reply or completion record, so the
        // client fails with nothing on stdout.
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(logged("error", "Strelkit timed out! Exiting...")) << log();
        EXPECT_EQ(log().find("builtin script completed"), std::string::npos);
        EXPECT_NE(client.wait(20000ms), 0);
        EXPECT_EQ(read_file(client.out), "");
    }
}

} // namespace
