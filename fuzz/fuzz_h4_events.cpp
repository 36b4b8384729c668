// The UART binding's H4 reader and everything that reads events through it:
// the input's first line is a command line (hci, bcm, ...) run against an
// open UART whose received bytes are the rest of the input; an empty first
// line reads the bytes as events directly. The UART is opened on a
// pseudo-terminal, then its descriptor is replaced by a socket that holds
// the input and ends after it, so that no read waits; what the tool writes is
// read and dropped meanwhile, so that no write waits either.
#include "fuzz_env.h"

#include "interpreter/interpreter.h"
#include "transport/h4.h"
#include "transport/hci_device.h"
#include "transport/uart_transport.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

constexpr char CONTROL[] = "fuzz-uart";
constinit hci_device opened{};
constinit int uart_fd = -1;

// Commands that wait on an open UART for a time of their own, or for ever
// (spam), or that would reopen the terminal.
constexpr const char *open_uart_blocking_words[] = {"spam", "autobaud", "device"};

// One thread, for the whole run, reads and drops what the tool writes to the
// chip's end of each input's socket (a thread an input costs too much).
struct sink_state {
    std::mutex lock;
    std::condition_variable changed;
    int fd = -1;       // the socket being drained, -1 when none
    bool busy = false; // the thread is reading fd
};
sink_state *sink = nullptr;

void sink_run()
{
    std::unique_lock held(sink->lock);
    for (;;) {
        sink->changed.wait(held, [] { return sink->fd >= 0 && !sink->busy; });
        const int fd = sink->fd;
        sink->busy = true;
        held.unlock();
        char bytes[4096];
        while (read(fd, bytes, sizeof bytes) > 0) {
        }
        held.lock();
        sink->fd = -1;
        sink->busy = false;
        sink->changed.notify_all();
    }
}

void sink_start(int fd)
{
    if (sink == nullptr) {
        sink = new sink_state; // lives as long as the process
        std::thread(sink_run).detach();
    }
    std::lock_guard held(sink->lock);
    sink->fd = fd;
    sink->changed.notify_all();
}

// Ends the thread's reading of fd (its read returns at once) and waits for it.
void sink_stop(int fd)
{
    shutdown(fd, SHUT_RD);
    std::unique_lock held(sink->lock);
    sink->changed.wait(held, [] { return sink->fd < 0; });
}

void read_events_directly()
{
    static constexpr uint64_t capacities[] = {HCI_EVENT_BUFFER_SIZE, 2, 17, 257};
    for (int i = 0;; ++i) {
        const uint64_t capacity = capacities[i % std::size(capacities)];
        auto buffer = std::make_unique<uint8_t[]>(capacity);
        uint64_t length = ~0ull;
        if (uart_get_hci_event(static_cast<uint64_t>(uart_fd), buffer.get(), capacity, &length) != 0)
            return;
        if (length + 2 > capacity || buffer[1] != length)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_env_init();
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        std::abort();
    fuzz_write("run/strelkit/kctl/.keep", "");
    const std::string link = fuzz_root() + "/run/strelkit/kctl/" + CONTROL;
    if (symlink(ptsname(master), link.c_str()) != 0 || uart_open(CONTROL, 115200) != 0)
        std::abort();
    // The terminal's master stays open for the whole run.
    opened = current_device;
    uart_fd = static_cast<int>(current_device.handle);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input = fuzz_text(data, size);
    const size_t newline = input.find('\n');
    const std::string line(input.substr(0, std::min(newline, input.size())));
    const std::string_view stream = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    if (fuzz_may_block(line))
        return -1;
    // No path: a file named on the line (bcm -w) could be a terminal or a FIFO.
    if (line.find('/') != std::string::npos)
        return -1;
    for (const char *word : open_uart_blocking_words) {
        if (line.find(word) != std::string::npos)
            return -1;
    }

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        std::abort();
    const int buffer = 1 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // The UART's number now names the tool's end of the socket.
    if (dup3(pair[0], uart_fd, O_CLOEXEC) < 0)
        std::abort();
    close(pair[0]);
    const int chip = pair[1];
    fcntl(chip, F_SETFL, O_NONBLOCK);
    size_t sent = 0;
    while (sent < stream.size()) {
        const ssize_t n = send(chip, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<size_t>(n);
    }
    shutdown(chip, SHUT_WR);
    // A chip that never read would fill the socket and stop the tool's
    // writes for good: take everything the tool sends until it is done.
    fcntl(chip, F_SETFL, 0);
    sink_start(chip);

    current_device = opened;
    if (line.empty()) {
        read_events_directly();
    } else {
        char *reply = nullptr;
        strelkit_run_command_line(line.c_str(), &reply);
        std::free(reply);
    }
    sink_stop(chip);
    close(chip);
    // A command that closed the UART leaves it closed: open it again.
    if (current_device.is_open == 0 || current_device.handle != static_cast<uint64_t>(uart_fd)) {
        if (uart_open(CONTROL, 115200) != 0)
            std::abort();
        opened = current_device;
        uart_fd = static_cast<int>(current_device.handle);
    }
    return 0;
}
