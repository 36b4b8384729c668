/*
 * Runs a fake driver service for tests: the constructor builds its folder under a hidden staging
 * name with an optional class file and a listening socket, and publish() moves that folder into
 * the registry. Each connection first sends an open request, which is recorded and answered with
 * the configured open status; only a zero status goes on to a loop of calls, each recorded, passed
 * to the handler and answered. The serving threads and the test share the recorded calls, open
 * types and connection count under one mutex, and the accessors hand out copies.
 */
#include "test_driver_server.h"

#include "os/user_client_wire.h"

#include <filesystem>

test_driver_server::test_driver_server(temp_device_root &root, std::string name, std::string class_name,
                                       test_driver_handler handler, int32_t open_status, bool publish_now)
    : root_(root), name_(std::move(name)), handler_(std::move(handler)), open_status_(open_status)
{
    staging_ = root_.path() + "/run/strelkit/.driver-" + name_;
    std::filesystem::create_directories(staging_ + "/properties");
    if (!class_name.empty())
        root_.write("run/strelkit/.driver-" + name_ + "/class", bytes_of(class_name + "\n"));
    // Long roots are reached through the folder's descriptor, as the tool does.
    server_.emplace(staging_, "client", 8, "driver socket", [this](int fd, int stop_fd) {
        {
            std::lock_guard lock(mutex_);
            ++connections_;
        }
        serve_connection(fd, stop_fd);
    });
    // With publish_now false the service exists but stays out of the registry until the test calls
    // publish().
    if (publish_now)
        publish();
}

// Resetting the socket server first stops its threads before the members they use go away.
test_driver_server::~test_driver_server() { server_.reset(); }

void test_driver_server::publish()
{
    std::filesystem::create_directories(root_.registry_dir());
    // One rename moves the whole folder, socket and class file included, into the registry.
    std::filesystem::rename(staging_, root_.registry_dir() + "/" + name_);
}

std::vector<test_driver_call> test_driver_server::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<uint32_t> test_driver_server::open_types() const
{
    std::lock_guard lock(mutex_);
    return open_types_;
}

int test_driver_server::connections() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

void test_driver_server::serve_connection(int fd, int stop_fd)
{
    uc_open_request open_request{};
    // A short read, a stop or a wrong magic ends the connection without any reply.
    if (!test_read_exact(fd, stop_fd, &open_request, sizeof(open_request)) || open_request.magic != UC_MAGIC)
        return;
    {
        std::lock_guard lock(mutex_);
        open_types_.push_back(open_request.type);
    }
    uc_open_reply open_reply{open_status_};
    if (!test_write_exact(fd, &open_reply, sizeof(open_reply)) || open_status_ != 0)
        return;
    for (;;) {
        uc_call_request request{};
        // Counts above UC_MAX_SCALARS or UC_MAX_STRUCT end the connection before any buffer is
        // sized from them.
        if (!test_read_exact(fd, stop_fd, &request, sizeof(request)) || request.magic != UC_MAGIC ||
            request.scalar_in_count > UC_MAX_SCALARS || request.struct_in_length > UC_MAX_STRUCT)
            return;
        test_driver_call call;
        call.selector = request.selector;
        call.scalars_in.resize(request.scalar_in_count);
        call.struct_in.resize(request.struct_in_length);
        call.scalar_out_capacity = request.scalar_out_capacity;
        call.struct_out_capacity = request.struct_out_capacity;
        if (!test_read_exact(fd, stop_fd, call.scalars_in.data(), call.scalars_in.size() * 8) ||
            !test_read_exact(fd, stop_fd, call.struct_in.data(), call.struct_in.size()))
            return;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
        }
        test_driver_answer answer = handler_ ? handler_(call) : test_driver_answer{};
        // Answers are cut to the capacities the request gave, so a handler cannot send more than
        // was asked for.
        if (answer.scalars_out.size() > request.scalar_out_capacity)
            answer.scalars_out.resize(request.scalar_out_capacity);
        if (answer.struct_out.size() > request.struct_out_capacity)
            answer.struct_out.resize(request.struct_out_capacity);
        // claimed_struct_length, when not UINT32_MAX, goes into the reply header while only the
        // real struct_out bytes follow.
        uc_call_reply reply{answer.status, static_cast<uint32_t>(answer.scalars_out.size()),
                            answer.claimed_struct_length != UINT32_MAX
                                ? answer.claimed_struct_length
                                : static_cast<uint32_t>(answer.struct_out.size())};
        if (!test_write_exact(fd, &reply, sizeof(reply)) ||
            !test_write_exact(fd, answer.scalars_out.data(), answer.scalars_out.size() * 8) ||
            !test_write_exact(fd, answer.struct_out.data(), answer.struct_out.size()))
            return;
    }
}
