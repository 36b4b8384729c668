#pragma once
// Serves one registry service: its folder (class file, properties/, socket
// "client"), created under a temporary name and renamed into place, and the
// user-client connections on its socket.
#include "driver_service.h"
#include "sim_profile.h"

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

private:
    struct connection {
        int fd = -1;
        pid_t pid = 0;
        bool opened = false;
        std::vector<uint8_t> input;
    };

    void on_accept();
    void on_readable(int fd);
    bool serve(connection &c); // false: the connection must close
    void close_connection(int fd);

    sim_device_state &device_;
    const sim_service &service_;
    int listener_ = -1;
    std::vector<connection> connections_;
    unsigned calls_ = 0;
};
