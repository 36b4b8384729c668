/*
 * Runs a private dbus-daemon for tests in a fresh temporary folder and tears it down again.
 * private_bus_start writes a wrapper config that listens on a socket in that folder and includes
 * the test bus config, forks the daemon with its address printed on descriptor 3, and waits for
 * that line. private_bus_stop terminates and reaps the daemon and removes the folder; start, move
 * assignment and the destructor all call it, so a private_bus holds at most one daemon and folder
 * at a time.
 */
#include "private_bus.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The child's descriptor on which --print-address writes the bus address.
constexpr int ADDRESS_FD = 3;
// Bounds each poll while waiting for the address, not the wait as a whole.
constexpr int START_LIMIT_MS = 10000;

bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The stream state after flush tells whether both opening and writing succeeded.
    return static_cast<bool>(out.flush());
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string wrapper_config(const std::string &directory, const private_bus_options &options)
{
    std::string text = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig>\n"
                       "  <listen>unix:path=" + directory + "/system_bus_socket</listen>\n"
                       "  <include>" STRELKIT_TEST_BUS_CONFIG "</include>\n";
    // With any_caller, a default-context policy lets every client send to the service's name,
    // beyond what the included config allows.
    if (options.any_caller)
        text += "  <policy context=\"default\">\n"
                "    <allow send_destination=\"com.orvex.Strelkit\"/>\n"
                "  </policy>\n";
    text += "</busconfig>\n";
    return text;
}

// Reads the address line the daemon prints once it listens.
bool read_address(int fd, std::string &address)
{
    std::string line;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int r = poll(&ready, 1, START_LIMIT_MS);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char piece[256];
        const ssize_t got = read(fd, piece, sizeof piece);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        line.append(piece, static_cast<size_t>(got));
        if (const size_t end = line.find('\n'); end != std::string::npos) {
            address = line.substr(0, end);
            // Only the text before the first newline counts, and an empty line is a failure.
            return !address.empty();
        }
        // Over 4096 bytes with no newline is a failure, so the buffer cannot grow without end.
        if (line.size() > 4096)
            return false;
    }
}

} // namespace

private_bus::private_bus(private_bus &&other) noexcept
    : pid(std::exchange(other.pid, -1)), directory(std::move(other.directory)), address(std::move(other.address))
{
    // A moved-from string is not guaranteed empty, so it is cleared; with pid -1 too, the source's
    // destructor stops no daemon and removes no folder.
    other.directory.clear();
}

private_bus &private_bus::operator=(private_bus &&other) noexcept
{
    if (this != &other) {
        // The bus being replaced is stopped first so its daemon and folder are not left behind.
        private_bus_stop(*this);
        pid = std::exchange(other.pid, -1);
        directory = std::move(other.directory);
        address = std::move(other.address);
        other.directory.clear();
    }
    return *this;
}

private_bus::~private_bus() { private_bus_stop(*this); }

int private_bus_start(private_bus &bus, const private_bus_options &options)
{
    // Starting again stops any earlier daemon and folder first.
    private_bus_stop(bus);
    char folder[] = "/tmp/strelkit-bus.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::fprintf(stderr, "private bus: cannot make a folder: %s\n", std::strerror(errno));
        return -1;
    }
    // directory is set at once so that each later failure's private_bus_stop removes the folder.
    bus.directory = folder;
    // Callers of other users must reach the socket.
    chmod(folder, 0755);
    const std::string config = bus.directory + "/bus.conf";
    const std::string log = bus.directory + "/daemon.log";
    if (!write_file(config, wrapper_config(bus.directory, options))) {
        std::fprintf(stderr, "private bus: cannot write %s\n", config.c_str());
        private_bus_stop(bus);
        return -1;
    }

    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends out of the daemon, apart from the write end the child copies
    // onto descriptor 3.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "private bus: pipe: %s\n", std::strerror(errno));
        private_bus_stop(bus);
        return -1;
    }
    const std::string config_option = "--config-file=" + config;
    const std::string print_option = "--print-address=" + std::to_string(ADDRESS_FD);
    std::vector<char *> argv = {const_cast<char *>("dbus-daemon"), const_cast<char *>(config_option.c_str()),
                                const_cast<char *>("--nofork"), const_cast<char *>("--nopidfile"),
                                const_cast<char *>(print_option.c_str()), nullptr};
    // Taken before fork so the child can tell whether the parent died before PR_SET_PDEATHSIG took
    // effect; a changed parent pid ends the child.
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "private bus: fork: %s\n", std::strerror(errno));
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        private_bus_stop(bus);
        return -1;
    }
    if (child == 0) {
        // Only async-signal-safe calls until exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        // dup2 onto the same number would leave close-on-exec set, so when the write end already
        // is descriptor 3 the flag is cleared directly.
        if (pipe_fds[1] == ADDRESS_FD)
            fcntl(ADDRESS_FD, F_SETFD, 0);
        else if (dup2(pipe_fds[1], ADDRESS_FD) < 0)
            _exit(127);
        // stdin reads /dev/null while stdout and stderr go to daemon.log, which start prints when
        // the daemon does not come up.
        const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (null_fd < 0 || log_fd < 0 || dup2(null_fd, 0) < 0 || dup2(log_fd, 1) < 0 || dup2(log_fd, 2) < 0)
            _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // The parent closes its write end so read_address sees end of file if the daemon exits without
    // printing.
    close(pipe_fds[1]);
    bus.pid = child;
    const bool listening = read_address(pipe_fds[0], bus.address);
    close(pipe_fds[0]);
    if (!listening) {
        std::fprintf(stderr, "private bus: dbus-daemon did not start:\n%s", read_file(log).c_str());
        private_bus_stop(bus);
        return -1;
    }
    return 0;
}

void private_bus_stop(private_bus &bus)
{
    if (bus.pid > 0) {
        kill(bus.pid, SIGTERM);
        int status = 0;
        // waitpid is retried when interrupted so the daemon is reaped before pid is cleared.
        while (waitpid(bus.pid, &status, 0) < 0 && errno == EINTR) {
        }
        bus.pid = -1;
    }
    if (!bus.directory.empty()) {
        std::error_code ignored;
        // Removal errors are ignored, and the directory name is cleared regardless.
        std::filesystem::remove_all(bus.directory, ignored);
        bus.directory.clear();
    }
    bus.address.clear();
}
