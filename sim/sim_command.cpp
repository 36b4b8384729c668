#include "sim_command.h"

#include "private_bus.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

enum option_kind { OPT_FLAG, OPT_VALUE, OPT_LATER_FLAG, OPT_LATER_VALUE };

struct option_row {
    const char *name;
    option_kind kind;
    void (*apply)(sim_command_line &line, const char *value);
};

constexpr option_row options[] = {
    {"--profile", OPT_VALUE, [](sim_command_line &l, const char *v) { l.device.profile = v; }},
    {"--root", OPT_VALUE, [](sim_command_line &l, const char *v) { l.device.root = v; }},
    {"--transcript", OPT_VALUE, [](sim_command_line &l, const char *v) { l.device.transcript_path = v; }},
    {"--btsnoop", OPT_VALUE, [](sim_command_line &l, const char *v) { l.device.btsnoop_path = v; }},
    {"--summary", OPT_VALUE, [](sim_command_line &l, const char *v) { l.summary_path = v; }},
    {"--unpaced", OPT_FLAG, [](sim_command_line &l, const char *) { l.device.unpaced = true; }},
    {"--fault", OPT_VALUE, [](sim_command_line &l, const char *v) { l.device.faults.emplace_back(v); }},
    {"--list-profiles", OPT_FLAG, [](sim_command_line &l, const char *) { l.list_profiles = true; }},
    {"--help", OPT_FLAG, [](sim_command_line &l, const char *) { l.help = true; }},
    {"-h", OPT_FLAG, [](sim_command_line &l, const char *) { l.help = true; }},
    {"--dbus", OPT_FLAG, [](sim_command_line &l, const char *) { l.dbus = true; }},
    {"--product", OPT_VALUE,
     [](sim_command_line &l, const char *v) {
         char *end = nullptr;
         const long n = strtol(v, &end, 10);
         l.product_given = true;
         l.product.product = (end != v && *end == '\0' && n > 0 && n < 100000) ? static_cast<int>(n) : -1;
     }},
    {"--chip", OPT_VALUE, [](sim_command_line &l, const char *v) { l.product.chip = v; }},
    {"--vendor", OPT_VALUE, [](sim_command_line &l, const char *v) { l.product.vendor = v; }},
    {"--release", OPT_VALUE, [](sim_command_line &l, const char *v) { l.product.release = v; }},
    {"--list-products", OPT_FLAG, [](sim_command_line &l, const char *) { l.list_products = true; }},
    {"--zax-software", OPT_VALUE,
     [](sim_command_line &l, const char *v) {
         unsigned major = 0, minor = 0;
         char end = 0;
         if (std::sscanf(v, "%u.%u%c", &major, &minor, &end) == 2 && major <= 255 && minor <= 255)
             l.device.zax_software = std::array<uint8_t, 2>{static_cast<uint8_t>(major), static_cast<uint8_t>(minor)};
         else
             l.bad_zax_software = true;
     }},
};

pid_t child_pid = 0;
volatile sig_atomic_t snapshot_wanted = 0;

void forward_signal(int signal_number)
{
    if (child_pid > 0)
        kill(child_pid, signal_number);
}

void want_snapshot(int) { snapshot_wanted = 1; }

bool write_summary(const std::string &summary, const std::string &path)
{
    FILE *f = fopen(path.c_str(), "we");
    if (f == nullptr) {
        fprintf(stderr, "strelkit-sim: cannot write %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    fputs(summary.c_str(), f);
    return fclose(f) == 0;
}

// The summary so far as FILE.N: written under another name and renamed, so
// that a command which waits for FILE.N never reads half of it.
void write_snapshot(sim_device &device, const std::string &summary_path, unsigned number)
{
    const std::string path = summary_path + "." + std::to_string(number);
    const std::string partial = path + ".partial";
    if (write_summary(device.summary(), partial))
        rename(partial.c_str(), path.c_str());
}

} // namespace

std::string sim_command_usage()
{
    return std::string("usage: strelkit-sim (--profile NAME | --product N [--chip LABEL] [--vendor LABEL] [--release 146|142|136])\n"
           "                    [--root DIR] [--transcript FILE] [--btsnoop FILE] [--summary FILE|-] [--unpaced]\n"
           "                    [--dbus] [--zax-software MAJOR.MINOR] [--fault FORM]... -- COMMAND [ARG...]\n"
           "       strelkit-sim --list-profiles | --list-products [--release 146|142|136]\n") +
           sim_fault_usage() +
           "             a trailing *N limits a command, method, connect or transport fault to its first N\n"
           "             matches; @K before it starts a command fault at its K-th match (sim/README.md).\n";
}

std::string sim_command_profile_list()
{
    std::string text;
    char line[256];
    for (const auto &p : sim_profiles()) {
        snprintf(line, sizeof line, "%-12.*s %.*s\n", static_cast<int>(p.name.size()), p.name.data(),
                 static_cast<int>(p.description.size()), p.description.data());
        text += line;
    }
    return text;
}

bool sim_command_parse(int argc, char **argv, sim_command_line &out, std::string &error)
{
    out = {};
    int i = 1;
    for (; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") {
            ++i;
            break;
        }
        std::string value;
        bool inline_value = false;
        if (const size_t eq = word.find('='); word.starts_with("--") && eq != std::string::npos) {
            value = word.substr(eq + 1);
            word.resize(eq);
            inline_value = true;
        }
        const option_row *row = nullptr;
        for (const auto &r : options)
            if (word == r.name)
                row = &r;
        if (row == nullptr) {
            error = "unknown option " + word;
            return false;
        }
        const bool takes_value = row->kind == OPT_VALUE || row->kind == OPT_LATER_VALUE;
        if (!takes_value && inline_value) {
            error = word + " takes no value";
            return false;
        }
        if (takes_value && !inline_value) {
            if (i + 1 >= argc) {
                error = word + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (row->kind == OPT_LATER_VALUE || row->kind == OPT_LATER_FLAG) {
            error = word + " is not available yet";
            return false;
        }
        row->apply(out, value.c_str());
    }
    for (; i < argc; ++i)
        out.command.emplace_back(argv[i]);
    if (out.help || out.list_profiles || out.list_products)
        return true;
    if (out.bad_zax_software) {
        error = "--zax-software needs MAJOR.MINOR";
        return false;
    }
    if (out.product_given && !out.device.profile.empty()) {
        error = "--profile and --product exclude each other";
        return false;
    }
    if (out.product_given && out.product.product < 0) {
        error = "--product needs a product number";
        return false;
    }
    if (!out.product_given && (!out.product.chip.empty() || !out.product.vendor.empty())) {
        error = "--chip and --vendor need --product";
        return false;
    }
    if (out.device.profile.empty() && !out.product_given) {
        error = "--profile or --product is required";
        return false;
    }
    if (out.command.empty()) {
        error = "no command given after --";
        return false;
    }
    return true;
}

namespace {

// --help, --list-profiles and --list-products print and end the run: their
// exit status, or -1 when the line asks for none of them.
int print_listing(const sim_command_line &line)
{
    if (line.help) {
        fputs(sim_command_usage().c_str(), stdout);
        return 0;
    }
    if (line.list_profiles) {
        fputs(sim_command_profile_list().c_str(), stdout);
        return 0;
    }
    if (line.list_products) {
        std::string text, error;
        if (!sim_product_list(line.product.release, text, error)) {
            fprintf(stderr, "strelkit-sim: %s\n", error.c_str());
            return 1;
        }
        fputs(text.c_str(), stdout);
        return 0;
    }
    return -1;
}

// With --product, the device is the product's; its profile points into product.
bool use_product(sim_command_line &line, sim_product_device &product, std::string &error)
{
    if (!line.product_given)
        return true;
    if (!sim_product_build(line.product, product, error))
        return false;
    line.device.custom_profile = &product.profile;
    line.device.firmware_files = product.firmware_files;
    return true;
}

// SIGUSR1 asks for a snapshot of the summary; only this thread takes it,
// so that it ends the wait for the command below.
std::unique_ptr<sim_device> start_device(const sim_command_line &line, std::string &error)
{
    sigset_t snapshot_signal;
    sigemptyset(&snapshot_signal);
    sigaddset(&snapshot_signal, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &snapshot_signal, nullptr);
    std::unique_ptr<sim_device> device = sim_device::start(line.device, error);
    pthread_sigmask(SIG_UNBLOCK, &snapshot_signal, nullptr);
    return device;
}

// The command's log: STRELKIT_LOG_FILE when set, else a file in the device root.
std::string command_log_path(const sim_device &device)
{
    const char *log_file = getenv("STRELKIT_LOG_FILE");
    return (log_file != nullptr && *log_file != '\0') ? std::string(log_file) : device.root() + "/strelkit.log";
}

// SIGUSR1 is always taken, and ignored without a summary file to write:
// its default would end the simulator and leave the command with no chip.
// A handler, unlike SIG_IGN, is not inherited by the command.
void take_snapshot_signal()
{
    struct sigaction snapshot {};
    snapshot.sa_handler = want_snapshot;
    sigemptyset(&snapshot.sa_mask);
    sigaction(SIGUSR1, &snapshot, nullptr);
}

// The command in a child, in the device's root and log (and on the private
// bus); the child's pid, or -1.
pid_t start_command(sim_command_line &line, const sim_device &device, const std::string &log_path,
                    const private_bus &bus)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "strelkit-sim: fork: %s\n", strerror(errno));
        return -1;
    }
    if (pid == 0) {
        setenv("STRELKIT_ROOT", device.root().c_str(), 1);
        setenv("STRELKIT_LOG_FILE", log_path.c_str(), 1);
        if (line.dbus)
            setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
        std::vector<char *> args;
        for (auto &word : line.command)
            args.push_back(word.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        fprintf(stderr, "strelkit-sim: cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    return pid;
}

// Signals that would end the simulator end the command instead.
void forward_signals_to(pid_t pid)
{
    child_pid = pid;
    struct sigaction forward {};
    forward.sa_handler = forward_signal;
    sigemptyset(&forward.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(s, &forward, nullptr);
}

// Waits for the command, writing the snapshots asked for meanwhile; the
// command's exit status (128 + signal when a signal ended it).
int wait_for_command(pid_t pid, sim_device &device, const sim_command_line &line)
{
    const bool snapshots = !line.summary_path.empty() && line.summary_path != "-";
    int status = 0;
    unsigned snapshots_written = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        if (snapshots && snapshot_wanted) {
            snapshot_wanted = 0;
            write_snapshot(device, line.summary_path, ++snapshots_written);
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using summary_file = std::unique_ptr<FILE, file_closer>;

// The faults against the device's profile, before anything is built; an
// unknown profile is left to the device's start to refuse.
bool check_faults(const sim_command_line &line, std::string &error)
{
    const sim_profile *profile =
        line.device.custom_profile != nullptr ? line.device.custom_profile : sim_profile_find(line.device.profile);
    std::vector<sim_fault> faults;
    return profile == nullptr || sim_fault_parse_for(*profile, line.device.faults, faults, error);
}

// The summary file is created at the start, as the transcript is, so that a
// path it cannot be written to is refused before the command runs.
bool open_summary(const sim_command_line &line, summary_file &file, std::string &error)
{
    if (line.summary_path.empty() || line.summary_path == "-")
        return true;
    file.reset(fopen(line.summary_path.c_str(), "we"));
    if (!file)
        error = "cannot create summary " + line.summary_path + ": " + strerror(errno);
    return file != nullptr;
}

// The summary of the stopped device, to its file or standard error.
void write_final_summary(sim_device &device, const sim_command_line &line, summary_file file)
{
    if (line.summary_path.empty())
        return;
    const std::string summary = device.summary();
    fputs(summary.c_str(), file ? file.get() : stderr);
}

} // namespace

int sim_command_run(int argc, char **argv)
{
    sim_command_line line;
    std::string error;
    if (!sim_command_parse(argc, argv, line, error)) {
        fprintf(stderr, "strelkit-sim: %s\n%s", error.c_str(), sim_command_usage().c_str());
        return 2;
    }
    if (const int listed = print_listing(line); listed >= 0)
        return listed;
    // Lives as long as the device: the profile points into it.
    sim_product_device product;
    if (!use_product(line, product, error)) {
        fprintf(stderr, "strelkit-sim: %s\n", error.c_str());
        return 1;
    }
    if (!check_faults(line, error)) {
        fprintf(stderr, "strelkit-sim: %s\n%s", error.c_str(), sim_command_usage().c_str());
        return 2;
    }
    summary_file summary;
    if (!open_summary(line, summary, error)) {
        fprintf(stderr, "strelkit-sim: %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<sim_device> device = start_device(line, error);
    if (!device) {
        fprintf(stderr, "strelkit-sim: %s\n", error.c_str());
        return 1;
    }
    const std::string log_path = command_log_path(*device);

    // The bus lives as long as the command; its daemon's output stays in its own folder.
    private_bus bus;
    if (line.dbus && private_bus_start(bus) != 0) {
        device->stop();
        return 1;
    }
    take_snapshot_signal();
    const pid_t pid = start_command(line, *device, log_path, bus);
    if (pid < 0)
        return 1;
    forward_signals_to(pid);
    const int result = wait_for_command(pid, *device, line);

    device->stop();
    write_final_summary(*device, line, std::move(summary));
    return result;
}
