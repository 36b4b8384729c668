#pragma once
// Socket reads and writes for the test-side servers, which a stop descriptor
// (an eventfd) can interrupt while they wait.
#include <cstddef>

// Waits for `fd` to be readable; false when told to stop.
bool test_wait_readable(int fd, int stop_fd);
// Reads exactly `length` bytes; false on stop, end or error.
bool test_read_exact(int fd, int stop_fd, void *buffer, size_t length);
// Writes exactly `length` bytes; false on error.
bool test_write_exact(int fd, const void *buffer, size_t length);
