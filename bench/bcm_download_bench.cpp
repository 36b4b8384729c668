// The UART firmware download on the paced simulated Broadcom chip: how close
// it comes to the line rate at 115200, 1500000 and 3000000 baud.
//
// The host side does what the tool's download does: the download-mode
// command, then every record written whole and its Command Complete read
// (indicator searched byte by byte, then header, then body) before the next.
// The bound is the bytes on the wire both ways at 10 bits a byte; the ratio
// is bound / measured time.
#include "hcd_image.h"
#include "h4_codec.h"
#include "pty_termios.h"
#include "sim_device.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

class host_line {
public:
    explicit host_line(const std::string &root)
        : fd_(open((root + "/run/strelkit/kctl/com.orvex.uart.bluetooth").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC))
    {
        if (fd_ >= 0)
            sim_pty_make_raw(fd_, 115200);
    }
    ~host_line()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    host_line(const host_line &) = delete;
    host_line &operator=(const host_line &) = delete;

    bool ok() const { return fd_ >= 0; }
    void set_speed(uint32_t speed) { sim_pty_make_raw(fd_, speed); }

    bool write_all(const bytes &packet)
    {
        size_t done = 0;
        while (done < packet.size()) {
            const ssize_t n = write(fd_, packet.data() + done, packet.size() - done);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // The next event's bytes (indicator included), or empty after 5 s.
    bytes read_event()
    {
        uint8_t byte = 0;
        do {
            if (!read_exact(&byte, 1))
                return {};
        } while (byte != 0x04);
        uint8_t header[2];
        if (!read_exact(header, 2))
            return {};
        bytes event{0x04, header[0], header[1]};
        event.resize(3 + header[1]);
        if (!read_exact(event.data() + 3, header[1]))
            return {};
        return event;
    }

private:
    bool read_exact(uint8_t *out, size_t n)
    {
        size_t done = 0;
        while (done < n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                return false;
            const ssize_t r = read(fd_, out + done, n - done);
            if (r <= 0)
                return false;
            done += static_cast<size_t>(r);
        }
        return true;
    }

    int fd_;
};

// A Command Complete of this opcode with status 0.
bool confirmed(const bytes &event, uint16_t opcode)
{
    return event.size() >= 7 && event[1] == 0x0E && event[3] == 1 && event[4] == static_cast<uint8_t>(opcode) &&
           event[5] == static_cast<uint8_t>(opcode >> 8) && event[6] == 0;
}

bool command(host_line &line, uint16_t opcode, const bytes &params, size_t *wire)
{
    const bytes packet = sim_h4_command(opcode, params);
    if (!line.write_all(packet))
        return false;
    const bytes event = line.read_event();
    if (wire != nullptr)
        *wire += packet.size() + event.size();
    return confirmed(event, opcode);
}

struct result {
    bool ok = false;
    size_t wire_bytes = 0;
    double seconds = 0;
};

result run_download(sim_device &sim, host_line &line, uint32_t speed, const std::vector<sim_bcm_record> &records)
{
    result r;
    if (speed != 115200) {
        bytes params{0, 0};
        for (int i = 0; i < 4; ++i)
            params.push_back(static_cast<uint8_t>(speed >> (8 * i)));
        if (!command(line, 0xFC18, params, nullptr))
            return r;
        line.set_speed(speed);
    }
    if (!command(line, 0xFC2E, {}, nullptr))
        return r;
    const auto start = std::chrono::steady_clock::now();
    for (const auto &record : records)
        if (!command(line, record.opcode, record.params, &r.wire_bytes))
            return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The chip restarts at 115200 running the patch; the host follows.
    for (int i = 0; i < 500 && !sim.with_state([](sim_device_state &s) {
             return s.chip.state().bcm.patched && !s.chip.restarting();
         });
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    line.set_speed(115200);
    r.ok = sim.with_state([&](sim_device_state &s) {
        return s.chip.state().bcm.patched && s.chip.state().bcm.patch_crc == sim_bcm_records_crc(records);
    });
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    size_t kib = 128;
    if (argc > 1)
        kib = std::strtoul(argv[1], nullptr, 10);
    if (kib == 0 || kib > 4096) {
        fprintf(stderr, "usage: %s [KIB]   (image size in KiB, 1 to 4096; default 128)\n", argv[0]);
        return 2;
    }
    const bytes image = sim_hcd_make_image(kib * 1024, 146);
    const auto records = sim_hcd_split(image);
    if (!records) {
        fprintf(stderr, "the image does not split into records\n");
        return 1;
    }

    sim_options options;
    options.profile = "uart-bcm";
    options.unpaced = getenv("UNPACED") != nullptr;
    std::string error;
    auto sim = sim_device::start(options, error);
    if (!sim) {
        fprintf(stderr, "strelkit-sim: %s\n", error.c_str());
        return 1;
    }
    host_line line(sim->root());
    if (!line.ok()) {
        fprintf(stderr, "cannot open the simulated UART\n");
        return 1;
    }

    printf("image: %zu bytes, %zu records\n", image.size(), records->size());
    printf("%10s %12s %10s %10s %7s\n", "baud", "wire bytes", "bound s", "measured s", "ratio");
    int status = 0;
    for (const uint32_t speed : {115200u, 1500000u, 3000000u}) {
        const result r = run_download(*sim, line, speed, *records);
        if (!r.ok) {
            fprintf(stderr, "download at %u failed\n", speed);
            status = 1;
            continue;
        }
        const double bound = static_cast<double>(r.wire_bytes) * 10.0 / speed;
        printf("%10u %12zu %10.3f %10.3f %7.3f\n", speed, r.wire_bytes, bound, r.seconds, bound / r.seconds);
    }
    return status;
}
