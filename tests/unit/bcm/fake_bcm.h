#pragma once
// An in-process Broadcom chip behind current_device, and doubles of every
// service the bcm code asks for.
#include "catalogue/release_traits.h"
#include "os/little_endian.h"
#include "temp_device_root.h"
#include "test_packets.h"

#include <cstdint>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

enum fake_route { FAKE_UART, FAKE_KERNEL_HCI, FAKE_PCIE };

enum fake_via { VIA_DIRECT, VIA_WRITE_PACKET, VIA_SEND_COMMAND, VIA_SEND_BYTES };

struct fake_bcm_packet {
    fake_via via;
    std::vector<uint8_t> bytes; // commands in H4 form; raw bytes as sent
    uint16_t opcode() const { return le_get16(bytes, 1); }
    std::vector<uint8_t> params() const { return {bytes.begin() + 4, bytes.end()}; }
};

inline bool operator==(const fake_bcm_packet &a, const fake_bcm_packet &b) { return a.via == b.via && a.bytes == b.bytes; }
inline std::ostream &operator<<(std::ostream &os, const fake_bcm_packet &p)
{
    os << "via " << p.via << ":";
    for (uint8_t b : p.bytes)
        os << ' ' << std::hex << static_cast<int>(b);
    return os << std::dec;
}

struct fake_bcm_chip {
    std::vector<fake_bcm_packet> received;
    std::deque<std::vector<uint8_t>> events; // code, length, parameters
    std::map<uint16_t, uint8_t> status;      // answer status per opcode (default 0)
    std::map<std::pair<uint16_t, int>, uint8_t> status_of_call; // per opcode and its n-th command (from 1)
    std::map<uint16_t, int> calls;
    std::map<uint16_t, std::vector<uint8_t>> returns; // return parameters after the status
    std::map<uint16_t, std::vector<uint8_t>> vendor_answers; // answers as a vendor event 0xFF
    std::map<uint16_t, uint16_t> answer_opcode; // answer with another command's opcode
    int other_events_first = 0;   // unrelated events before every answer
    int reads_before_failure = -1; // read_event fails after this many reads
    bool silent = false;           // answers nothing
    std::vector<uint8_t> announcement; // written to the line after download mode
    bool line_ends_after_announcement = false; // then the chip writes nothing more
    int reads = 0;

    std::vector<fake_bcm_packet> commands() const; // received packets that are commands
    std::vector<uint16_t> opcodes() const;
};

// The doubles of the services; reset for every test.
struct fake_bcm_world {
    std::optional<std::string> chip;
    std::optional<std::string> hash = std::string(40, 'a');
    int32_t manufacturer = 0;
    std::string host_name = "hostbox";
    uint32_t speed = 0;
    std::optional<std::vector<uint8_t>> mac;
    std::map<std::string, std::vector<uint8_t>> blobs; // calibration getter name -> set
    std::map<std::string, std::string> properties;
    bool listed_device = false;
    std::optional<std::vector<uint8_t>> image; // the catalogue row's image
    uint32_t cursor = 0;
    std::optional<std::string> default_file;
    std::string current_file;
    std::optional<std::vector<uint8_t>> regulatory_blob;
    std::optional<std::vector<uint8_t>> ptb;
    std::vector<std::vector<uint8_t>> pcie_images;
    int pcie_result = 0;
    release_traits release{};
};

extern fake_bcm_chip chip;
extern fake_bcm_world world;

// Each test starts with a fresh chip on the given route, fresh doubles, a
// log file of its own and a device root of its own.
class BcmTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void open_route(fake_route route);
    void close_device();
    void use_release_136();
    std::string log() const;
    bool logged(const std::string &text) const { return log().find(text) != std::string::npos; }
    std::string root() const { return root_.path(); }
    void write_file(const std::string &path, const std::vector<uint8_t> &bytes) const;

    struct outcome {
        int result;
        std::string out;
        std::string err;
        std::string reply;
    };
    // Runs "bcm" with the words and captures both streams.
    outcome bcm(std::vector<std::string> words, bool with_reply = false);

private:
    temp_device_root root_;
};
