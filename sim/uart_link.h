#pragma once
// The chip's UART: a pseudo-terminal carrying H4. The chip reads the host's
// speed from the terminal and understands the host only when both speeds
// agree; after a reset pulse it takes the speed at which the sync pattern
// reaches it. Unless unpaced, bytes take 10 bits a byte on the line both
// ways: a command reaches the chip when its last byte has crossed, and the
// answer leaves from that moment.
//
// Fault (--fault, with an optional *N):
//   uart:stall=MS   from the chip's next answer on, the line takes no host
//                   bytes for MS ms (the slave's output stopped: the host's
//                   writes wait); the chip's bytes still flow
#include "controller.h"
#include "event_loop.h"
#include "h4_codec.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

class sim_faults;
class sim_transcript;

inline constexpr uint32_t SIM_UART_DEFAULT_SPEED = 115200;
inline constexpr uint8_t SIM_AUTOBAUD_PATTERN[16] = {0xAA, 0x55, 0xA5, 0x5A, 0xA0, 0x50, 0xAF, 0x5F,
                                                     0xFA, 0xF5, 0x8A, 0x85, 0x11, 0x66, 0x77, 0x99};

// Bytes sent at a speed the other side is not at arrive as noise that
// holds no packet indicator (the high bit is set in every such byte).
uint8_t sim_uart_garble(uint8_t byte);
// Time on the line for one byte: 10 bits at the rate.
std::chrono::nanoseconds sim_uart_byte_time(uint32_t baud);

class sim_uart_link final : public sim_controller_port {
public:
    sim_uart_link(sim_event_loop &loop, sim_transcript &transcript, sim_controller &chip, sim_faults &faults,
                  bool paced);
    ~sim_uart_link() override;
    sim_uart_link(const sim_uart_link &) = delete;
    sim_uart_link &operator=(const sim_uart_link &) = delete;

    // Creates the pseudo-terminal and the link at link_path to its slave.
    bool open(const std::string &link_path, std::string &error);
    const std::string &slave_path() const { return slave_path_; }

    // Line changes, after the chip has taken them.
    void chip_power_changed();
    void chip_reset_changed();

    // Notes a new host speed in the transcript; run before input is taken.
    void check_host_speed();

    uint32_t chip_speed() const { return chip_speed_; }
    uint32_t host_speed() const { return host_speed_; }
    bool awaiting_sync() const { return awaiting_sync_; }
    bool connected() const { return master_ >= 0; }

    void port_send(std::span<const uint8_t> h4_packet) override;
    void port_send_noise(std::span<const uint8_t> bytes) override;
    void port_drop_connection() override;
    void port_set_speed(uint32_t baud, const char *why) override;

private:
    void on_master(short revents);
    void take_input(std::span<const uint8_t> bytes);
    void queue_bytes(std::span<const uint8_t> bytes);
    void pump();
    void schedule_pump();
    void clear_output();
    void set_chip_speed(uint32_t baud, const char *why);
    void stall_host(uint32_t ms);
    void end_stall();

    sim_event_loop &loop_;
    sim_transcript &transcript_;
    sim_controller &chip_;
    sim_faults &faults_;
    bool paced_;
    int master_ = -1;
    int slave_keep_ = -1; // our own slave descriptor: the line never hangs up
    std::string slave_path_;
    std::string link_path_;
    uint32_t chip_speed_ = SIM_UART_DEFAULT_SPEED;
    uint32_t host_speed_ = 0;
    bool awaiting_sync_ = false;
    size_t sync_matched_ = 0;
    sim_h4_reader reader_;
    std::deque<std::pair<uint8_t, sim_clock::time_point>> output_; // byte, when it has crossed the line
    sim_clock::time_point line_free_at_{};
    uint64_t pump_timer_ = 0;
    uint64_t stall_timer_ = 0; // while the host's bytes are held off
    sim_clock::time_point input_free_at_{}; // when the host's last byte has crossed
    std::optional<sim_clock::time_point> answer_from_; // while a packet is taken: when it has crossed
};
