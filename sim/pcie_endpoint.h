#pragma once
// The chip's PCIe endpoint, which the stand-in transport library reaches
// (protocol in include/orvex_pcie_endpoint.h). The boot transport (BTI)
// exists while no firmware runs and takes one image; the HCI transport exists
// only while firmware runs. A function-level reset or a power cycle of the
// module stops the firmware and ends every transport.
//
// Faults (--fault, with an optional *N):
//   pcie:running=1      firmware already runs at the start (no boot transport)
//   pcie:bti=STATUS     creating the boot transport is refused with STATUS
//   pcie:hci=STATUS     creating the HCI transport is refused with STATUS
//   pcie:image=STATUS   the image is refused with STATUS
//   pcie:write=STATUS   a command's write fails with STATUS (the chip never sees it)
//   pcie:reject=STATUS  the endpoint takes the whole command and fails it with STATUS
//                       (the reply counts every byte; the chip never sees it)
//   pcie:short=N        a command's write reports N bytes fewer than sent
//   pcie:read=STATUS    the chip's next event comes as a failed read
//   pcie:oversize=N     the chip's next event goes as an EVENT frame of N bytes (up to
//                       4096): the event cut or filled out with zeros
//   pcie:stall=MS       the reply to a command is held MS ms, and the chip gets the
//                       command only then; the transport's later frames wait
//   pcie:lost=1         the reply to a command is never sent; the chip gets the
//                       command and answers it
//   pcie:late=MS        the reply to a command goes MS ms late; the chip gets the
//                       command at once (its events go before the reply) and later
//                       frames are served meanwhile (their replies go first)
//   pcie:freeze=MS      from an IMAGE or COMMAND frame on, nothing is read from
//                       that connection for MS ms: the library's sends fill the socket
// Without *N each hits every match: pcie:lost=1*1 loses the next reply only.
#include "controller.h"
#include "orvex_pcie_endpoint.h"

#include <cstdint>
#include <string>
#include <vector>

struct sim_device_state;

class sim_pcie_endpoint final : public sim_controller_port {
public:
    explicit sim_pcie_endpoint(sim_device_state &device) : device_(device) {}
    ~sim_pcie_endpoint() override;
    sim_pcie_endpoint(const sim_pcie_endpoint &) = delete;
    sim_pcie_endpoint &operator=(const sim_pcie_endpoint &) = delete;

    // Installs the transport library in the root and listens on the endpoint socket.
    bool open(std::string &error);

    // The module driver's resets: firmware stops, transports end.
    void module_reset(const char *why);

    bool firmware_running() const { return firmware_running_; }
    unsigned images() const { return images_; }
    const std::vector<uint8_t> &last_image() const { return last_image_; } // the bytes of the last one taken

    void port_send(std::span<const uint8_t> h4_packet) override;
    void port_send_noise(std::span<const uint8_t> bytes) override;
    void port_drop_connection() override;
    void port_set_speed(uint32_t, const char *) override {}

private:
    struct connection {
        int fd = -1;
        uint32_t kind = 0; // 0 until the hello was accepted
        std::vector<uint8_t> input;
        uint64_t id = 0;
        bool held = false; // a stalled command's reply is still to go: later frames wait
        uint32_t commands = 0; // COMMAND frames taken: the sequence of the last one
        bool frozen = false;   // nothing is read meanwhile (pcie:freeze)
        bool head_checked = false; // the frame at the head of input has met the freeze fault
    };

    void on_accept();
    void on_readable(int fd);
    bool serve(int fd); // false: the connection must close
    bool frame(connection &c, uint32_t type, std::span<const uint8_t> payload);
    bool take_hello(connection &c, std::span<const uint8_t> payload);
    bool take_image(connection &c, std::span<const uint8_t> payload);
    bool take_command(connection &c, std::span<const uint8_t> payload);
    bool write_faults(orvex_ep_command_reply &reply);
    void close_connection(int fd);
    connection *hci_connection();
    void pass_to_chip(const std::vector<uint8_t> &packet);
    void finish_stall(uint64_t id, const orvex_ep_command_reply &reply, const std::vector<uint8_t> &packet,
                      bool to_chip);
    void send_late_reply(uint64_t id, const orvex_ep_command_reply &reply);
    void freeze(connection &c, uint32_t ms);
    void thaw(uint64_t id);
    void watch(int fd);

    sim_device_state &device_;
    int listener_ = -1;
    std::vector<connection> connections_;
    bool firmware_running_ = false;
    unsigned images_ = 0;
    std::vector<uint8_t> last_image_;
    uint64_t next_connection_id_ = 1;
};

// Links the built transport library into the root at its fixed path, in
// place of whatever is there.
bool sim_pcie_install_library(const std::string &root, std::string &error);
