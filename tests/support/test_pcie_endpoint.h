#pragma once
// A small PCIe endpoint for tests: serves the stand-in transport library's
// protocol (orvex_pcie_endpoint.h) on a thread, one connection at a time,
// and records what it was sent. A boot transport exists until an image is
// taken, an HCI transport only after; every command gets a Command Complete.
#include "temp_device_root.h"
#include "test_socket_io.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct test_pcie_hello {
    uint32_t kind;
    uint32_t ring_depth;
    uint32_t flags;
};

struct test_pcie_faults {
    bool refuse_bti = false;
    bool refuse_hci = false;
    int32_t image_status = 0;   // non-zero: the image is refused
    int32_t command_status = 0; // non-zero: the write fails
    uint32_t short_by = 0;      // the write takes this many bytes fewer
    bool event_error = false;   // the command's answer is a read failure
    size_t event_size = 0;      // non-zero: the answer is an event of this many bytes
    int reply_delay_ms = 0;     // non-zero: the next command's reply and answer come this late
};

class test_pcie_endpoint {
public:
    explicit test_pcie_endpoint(temp_device_root &root, bool firmware_running = false);
    ~test_pcie_endpoint();
    test_pcie_endpoint(const test_pcie_endpoint &) = delete;
    test_pcie_endpoint &operator=(const test_pcie_endpoint &) = delete;

    void set_faults(const test_pcie_faults &faults);
    std::vector<test_pcie_hello> hellos() const;
    std::vector<std::vector<uint8_t>> commands() const;
    std::vector<std::vector<uint8_t>> images() const;
    bool firmware_running() const;

private:
    void serve_connection(int fd, int stop_fd);

    mutable std::mutex mutex_;
    test_pcie_faults faults_;
    bool firmware_running_;
    std::vector<test_pcie_hello> hellos_;
    std::vector<std::vector<uint8_t>> commands_;
    std::vector<std::vector<uint8_t>> images_;
    std::optional<test_socket_server> server_; // last: it serves with everything above
};

// Links the built transport library into the root at its fixed path.
void install_pcie_library(temp_device_root &root);
