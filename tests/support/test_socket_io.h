#pragma once
// The test-side servers' socket: listening, serving in a thread of its own,
// and reads and writes that a stop descriptor (an eventfd) can interrupt
// while they wait.
#include "os/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Waits for `fd` to be readable; false when told to stop.
bool test_wait_readable(int fd, int stop_fd);
// Reads exactly `length` bytes; false on stop, end or error.
bool test_read_exact(int fd, int stop_fd, void *buffer, size_t length);
// Writes exactly `length` bytes; false on error.
bool test_write_exact(int fd, const void *buffer, size_t length);
// What can be read from `fd` (a terminal's too) until nothing more arrives
// within wait_ms, or the end or an error.
std::vector<uint8_t> test_read_arrived(int fd, int wait_ms);

// A Unix socket listening at FOLDER/NAME, bound through the folder's
// descriptor so that a long root still fits. A thread of its own serves the
// connections one at a time, serve(fd, stop_fd) each, closing each after it,
// until the object goes. Throws ("WHAT: reason") when it cannot listen.
class test_socket_server {
public:
    using serve_function = std::function<void(int fd, int stop_fd)>;
    test_socket_server(const std::string &folder, const std::string &name, int backlog, const std::string &what,
                       serve_function serve);
    ~test_socket_server();
    test_socket_server(const test_socket_server &) = delete;
    test_socket_server &operator=(const test_socket_server &) = delete;

private:
    void run();

    int listen_fd_ = -1;
    int stop_fd_ = -1;
    serve_function serve_;
    std::thread thread_;
};

// A Unix socket listening at FOLDER/NAME that never takes a connection and
// whose queue is already full, as a stopped peer's ends up: a connect() to it
// waits for room. Throws ("WHAT: reason") when it cannot be made so.
class test_full_listener {
public:
    test_full_listener(const std::string &folder, const std::string &name, const std::string &what);

private:
    os_unique_fd listen_fd_;
    std::vector<os_unique_fd> queued_;
};
