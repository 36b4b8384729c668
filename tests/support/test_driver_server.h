#pragma once
// A tiny driver service for tests: serves user-client calls in the wire form
// of os/user_client_wire.h on a thread, and records what it was asked.
#include "temp_device_root.h"
#include "test_socket_io.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct test_driver_call {
    uint32_t selector = 0;
    std::vector<uint64_t> scalars_in;
    std::vector<uint8_t> struct_in;
    uint32_t scalar_out_capacity = 0;
    uint32_t struct_out_capacity = 0;
};

struct test_driver_answer {
    int32_t status = 0;
    std::vector<uint64_t> scalars_out;
    std::vector<uint8_t> struct_out;
    uint32_t claimed_struct_length = UINT32_MAX; // when set, the reply claims this length (a broken driver)
};

using test_driver_handler = std::function<test_driver_answer(const test_driver_call &)>;

class test_driver_server {
public:
    // Builds the service folder (class file, socket "client") under a
    // staging name; publish() renames it into the registry.
    test_driver_server(temp_device_root &root, std::string name, std::string class_name,
                       test_driver_handler handler, int32_t open_status = 0, bool publish_now = true);
    ~test_driver_server();
    test_driver_server(const test_driver_server &) = delete;
    test_driver_server &operator=(const test_driver_server &) = delete;

    void publish();
    std::vector<test_driver_call> calls() const;
    std::vector<uint32_t> open_types() const;
    int connections() const;

private:
    void serve_connection(int fd, int stop_fd);

    temp_device_root &root_;
    std::string name_;
    std::string staging_;
    test_driver_handler handler_;
    int32_t open_status_;
    mutable std::mutex mutex_;
    std::vector<test_driver_call> calls_;
    std::vector<uint32_t> open_types_;
    int connections_ = 0;
    std::optional<test_socket_server> server_; // last: it serves with everything above
};
