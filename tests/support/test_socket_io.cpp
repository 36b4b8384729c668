/*
 * Serves the test-side fake peers over Unix stream sockets. test_socket_server's thread accepts
 * one connection at a time and hands it to the serve function. The blocking reads that function
 * uses poll the connection together with the server's stop eventfd. The destructor signals that
 * eventfd, so both the accept loop and any read in progress return false, and the thread can be
 * joined. test_full_listener instead leaves its backlog occupied, so later connects cannot
 * complete.
 */
#include "test_socket_io.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

bool test_wait_readable(int fd, int stop_fd)
{
    pollfd entries[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        // A timeout of -1 waits indefinitely, so only the stop descriptor can end a wait on a
        // silent peer.
        int ready = poll(entries, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        // A poll error or a signalled stop wins even when fd also has data, so a stop is never
        // hidden behind pending input.
        if (ready < 0 || (entries[1].revents & POLLIN))
            return false;
        // Any event counts, including POLLHUP or POLLERR, and the following recv then reports the
        // end or error.
        if (entries[0].revents)
            return true;
    }
}

bool test_read_exact(int fd, int stop_fd, void *buffer, size_t length)
{
    auto *at = static_cast<uint8_t *>(buffer);
    while (length > 0) {
        if (!test_wait_readable(fd, stop_fd))
            return false;
        // recv may return fewer bytes than asked, so the loop keeps waiting for the rest; 0 means
        // the peer closed.
        ssize_t n = recv(fd, at, length, 0);
        if (n <= 0)
            return false;
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool test_write_exact(int fd, const void *buffer, size_t length)
{
    const auto *at = static_cast<const uint8_t *>(buffer);
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        ssize_t n = send(fd, at, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> test_read_arrived(int fd, int wait_ms)
{
    std::vector<uint8_t> bytes;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Each poll waits up to wait_ms afresh, so only a gap of wait_ms with nothing arriving
        // ends the collection, not a total time.
        if (poll(&p, 1, wait_ms) <= 0)
            return bytes;
        uint8_t piece[512];
        const ssize_t n = read(fd, piece, sizeof piece);
        if (n <= 0)
            return bytes;
        bytes.insert(bytes.end(), piece, piece + n);
    }
}

namespace {

// FOLDER/NAME through the folder's descriptor, so that a long root still fits.
sockaddr_un address_in(int folder_fd, const std::string &name)
{
    // For example, descriptor 7 and name "s" give "/proc/self/fd/7/s".
    const std::string path = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

} // namespace

test_full_listener::test_full_listener(const std::string &folder, const std::string &name, const std::string &what)
{
    const os_unique_fd folder_fd(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const sockaddr_un address = address_in(folder_fd.get(), name);
    listen_fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!folder_fd || !listen_fd_ ||
        bind(listen_fd_.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(listen_fd_.get(), 0) != 0)
        throw std::runtime_error(what + ": " + strerror(errno));
    // A queue of length 0 holds one connection; the next finds it full.
    for (int i = 0; i < 64; ++i) {
        // Non-blocking, so a connect to a full queue fails at once with EAGAIN instead of waiting
        // for room.
        os_unique_fd client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (connect(client.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
            if (errno == EAGAIN)
                return;
            throw std::runtime_error(what + ": " + strerror(errno));
        }
        // The accepted-into-queue clients stay open for the object's life, which keeps the queue
        // full.
        queued_.push_back(std::move(client));
    }
    // The 64 attempts bound the loop when the queue never reports full.
    throw std::runtime_error(what + ": the queue never filled");
}

test_socket_server::test_socket_server(const std::string &folder, const std::string &name, int backlog,
                                       const std::string &what, serve_function serve)
    : serve_(std::move(serve))
{
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int folder_fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const sockaddr_un address = address_in(folder_fd, name);
    if (bind(listen_fd_, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(listen_fd_, backlog) != 0)
        throw std::runtime_error(what + ": " + strerror(errno));
    close(folder_fd);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    // The thread starts only after both descriptors exist, since run uses them from its first
    // step.
    thread_ = std::thread([this] { run(); });
}

test_socket_server::~test_socket_server()
{
    uint64_t one = 1;
    // The eventfd is never read back, so it stays readable and every later wait on it also returns
    // false.
    ssize_t ignored = write(stop_fd_, &one, sizeof(one));
    (void)ignored;
    // Joined before the descriptors close, so the thread never polls a closed or reused
    // descriptor.
    thread_.join();
    close(listen_fd_);
    close(stop_fd_);
}

void test_socket_server::run()
{
    while (test_wait_readable(listen_fd_, stop_fd_)) {
        // A failed accept is skipped and the loop waits again.
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Runs on the server thread; further connections wait in the listen queue until this one
        // is served and closed.
        serve_(fd, stop_fd_);
        close(fd);
    }
}
