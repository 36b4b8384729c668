#pragma once
// The transport side of a simulated chip for in-process tests: keeps what the
// chip says, in order. Only the simulator's tests include it (controller.h).
#include "controller.h"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

class capture_port final : public sim_controller_port {
public:
    void port_send(std::span<const uint8_t> packet) override
    {
        packets.emplace_back(packet.begin(), packet.end());
        order.emplace_back("event");
    }
    void port_send_noise(std::span<const uint8_t> noise) override
    {
        raw.insert(raw.end(), noise.begin(), noise.end());
        order.emplace_back("noise");
    }
    void port_drop_connection() override { order.emplace_back("drop"); }
    void port_set_speed(uint32_t baud, const char *why) override
    {
        speeds.emplace_back(baud, why);
        order.push_back("speed " + std::to_string(baud));
    }

    // The speed the chip moved to last; 0 while it kept its own.
    uint32_t speed() const { return speeds.empty() ? 0 : speeds.back().first; }

    std::vector<std::vector<uint8_t>> packets;           // indicator first
    std::vector<uint8_t> raw;                            // bytes that form no packet
    std::vector<std::pair<uint32_t, std::string>> speeds; // and why
    std::vector<std::string> order;                      // "event", "noise", "drop" and "speed N", as they came
};
