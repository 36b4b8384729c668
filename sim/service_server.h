#pragma once
// Serves one registry service: its folder (class file, properties/, socket
// "client"), created under a temporary name and renamed into place, and the
// user-client connections on its socket.
#include "driver_service.h"
#include "sim_profile.h"

#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

class sim_service_server {
public:
    sim_service_server(sim_device_state &device, const sim_service &service);
    ~sim_service_server();
    sim_service_server(const sim_service_server &) = delete;
    sim_service_server &operator=(const sim_service_server &) = delete;

    bool publish(std::string &error);
    bool published() const { return listener_ >= 0; }
    const sim_service &service() const { return service_; }
    unsigned calls() const { return calls_; }

    // A deferred reply (see sim_reply_token): false when that connection has gone.
    bool reply_later(const sim_reply_token &token, int32_t status, std::span<const uint8_t> structure);
    bool connection_alive(const sim_reply_token &token) const;

private:
    struct connection {
        int fd = -1;
        pid_t pid = 0;
        bool opened = false;
        std::vector<uint8_t> input;
        uint64_t id = 0;
        bool waiting = false; // a deferred reply is owed: later requests wait
        uint32_t struct_out_capacity = 0;
        uint32_t stall_ms = 0; // the reply of the call in progress stalls after its header
        bool stalled = false;  // the rest of a reply is still to go: later requests wait
    };

    void on_accept();
    void on_readable(int fd);
    bool serve(connection &c); // false: the connection must close
    // Sends a reply, or its header when it stalls; false when the send failed.
    bool send_reply(connection &c, const std::vector<uint8_t> &reply);
    void finish_stall(uint64_t id, const std::vector<uint8_t> &rest);
    void close_connection(int fd);

    sim_device_state &device_;
    const sim_service &service_;
    int listener_ = -1;
    std::vector<connection> connections_;
    unsigned calls_ = 0;
    uint64_t next_connection_id_ = 1;
};
