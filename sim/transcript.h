#pragma once
// What the chip and the drivers saw: every packet both ways, line changes,
// speed changes, driver calls and faults, with times since the start. Also
// written as a text file and as a btsnoop file (H4 datalink).
#include "event_loop.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum sim_direction { SIM_HOST_TO_CHIP, SIM_CHIP_TO_HOST };

class sim_transcript {
public:
    sim_transcript();
    ~sim_transcript();
    sim_transcript(const sim_transcript &) = delete;
    sim_transcript &operator=(const sim_transcript &) = delete;

    // Either path may be empty; returns false (with the reason) when a file
    // cannot be created.
    bool open(const std::string &text_path, const std::string &btsnoop_path, std::string &error);

    void packet(sim_direction direction, std::span<const uint8_t> h4_packet);
    void note(std::string_view category, std::string_view text);

    const std::vector<std::string> &lines() const { return lines_; }
    std::string summary(std::string_view profile) const;

private:
    void add_line(std::string line);
    void btsnoop_record(sim_direction direction, std::span<const uint8_t> h4_packet);

    sim_clock::time_point start_;
    FILE *text_ = nullptr;
    FILE *btsnoop_ = nullptr;
    std::vector<std::string> lines_;
    std::map<uint16_t, unsigned> commands_;
    std::map<uint8_t, unsigned> events_;
    unsigned acl_sco_ = 0;
    std::map<std::string, unsigned, std::less<>> notes_;
};

// btsnoop constants: H4 datalink, and the epoch of its time stamps.
inline constexpr uint32_t SIM_BTSNOOP_DATALINK_H4 = 1002;
inline constexpr uint64_t SIM_BTSNOOP_EPOCH_OFFSET_US = 0x00E03AB44A676000ULL;
