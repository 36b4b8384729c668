// The UART firmware download on the paced simulated Broadcom chip: how close
// it comes to the line rate at 115200, 1500000 and 3000000 baud.
//
// By default the real tool runs under strelkit-sim: "device -D", "bcm -b
// SPEED", "bcm -w FILE"; its time less that of the same run with an empty
// HCD file (which still sends and confirms the download-mode command and
// sleeps after it) is the time of the records. With --client a small host
// in this process does what the tool does (each record written whole, its
// Command Complete read before the next) against the simulator in-process,
// which shows the simulator's own share. The bound is the bytes on the
// wire both ways at 10 bits a byte; the ratio is bound / measured time.
#include "hcd_image.h"
#include "h4_codec.h"
#include "pty_termios.h"
#include "sim_device.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/wait.h>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The host end of the simulated Bluetooth UART: it writes H4 packets whole and reads one H4 event
// at a time, giving up after 5 s without bytes.
class host_line {
public:
    // A failed open leaves fd_ negative, and set_speed and write_all do not check for that, so
    // callers test ok() first. The line starts at 115200, the speed that run_download's first
    // command is sent at.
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

    // Loops over partial writes; a zero or negative return ends it with false, so a packet is
    // either sent whole or reported as failed.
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
        // Discards every byte up to the event indicator 0x04.
        do {
            if (!read_exact(&byte, 1))
                return {};
        } while (byte != 0x04);
        // The header is the event code and the parameter length, so an event is 3 to 258 bytes. A
        // Command Complete with 4 parameter bytes comes out as 7 bytes: 04 0E 04 then four more.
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
    // Each poll waits up to 5 s for more bytes; a timeout, a poll error, end of file or a read
    // error returns false, so a silent chip ends the run instead of hanging it.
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
    // Checks indicator-relative positions: [1] Command Complete, [3] one command packet allowed,
    // [4..5] the opcode little-endian, and [6] status 0. For 0xFC2E that means event[4] is 0x2E
    // and event[5] is 0xFC. The empty result of a timeout fails the size test.
    return event.size() >= 7 && event[1] == 0x0E && event[3] == 1 && event[4] == static_cast<uint8_t>(opcode) &&
           event[5] == static_cast<uint8_t>(opcode >> 8) && event[6] == 0;
}

// Waits for each command's event before returning, which keeps one record in flight. Bytes in both
// directions are added to *wire even when the confirmation fails; setup commands pass null so they
// stay out of the count.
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
    // At other speeds the speed-change command goes first, with two zero bytes and then the speed
    // little-endian: 1500000 is 0x0016E360, which gives 00 00 60 E3 16 00.
    if (speed != 115200) {
        bytes params{0, 0};
        for (int i = 0; i < 4; ++i)
            params.push_back(static_cast<uint8_t>(speed >> (8 * i)));
        if (!command(line, 0xFC18, params, nullptr))
            return r;
        // The host switches only after the confirmation has arrived at the old speed; switching
        // earlier would garble that event.
        line.set_speed(speed);
    }
    if (!command(line, 0xFC2E, {}, nullptr))
        return r;
    // Timing starts after the setup commands, so seconds covers the same records that wire_bytes
    // counts.
    const auto start = std::chrono::steady_clock::now();
    for (const auto &record : records)
        if (!command(line, record.opcode, record.params, &r.wire_bytes))
            return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The chip restarts at 115200 running the patch; the host follows.
    for (int i = 0; i < 500 && !sim.with_state([](sim_device_state &s) {
             // Polled every 1 ms for up to 500 tries. If the patch never shows, the loop just ends
             // and ok below comes out false.
             return s.chip.state().bcm.patched && !s.chip.restarting();
         });
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // This also lets the next speed in main's loop begin at 115200, as run_download assumes.
    line.set_speed(115200);
    // The simulator's recorded patch CRC must equal the CRC of the records sent, so a mismatch
    // fails the run even when every record was confirmed.
    r.ok = sim.with_state([&](sim_device_state &s) {
        return s.chip.state().bcm.patched && s.chip.state().bcm.patch_crc == sim_bcm_records_crc(records);
    });
    return r;
}

// Seconds that one strelkit run under strelkit-sim takes, or -1.
double timed_tool_run(const std::string &commands)
{
    const std::string sim = std::string(STRELKIT_BUILD_BIN_DIR) + "/strelkit-sim";
    const std::string tool = std::string(STRELKIT_BUILD_BIN_DIR) + "/strelkit";
    fflush(stdout);
    // The time covers the fork, the simulator's start, the whole tool run and its exit; main
    // subtracts an empty-file run to cancel these fixed costs.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's output goes to /dev/null so it does not mix into the table; if the open
        // fails, it is left as it was.
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        // The run does not depend on these variables from the caller's environment.
        unsetenv("BT_UART");
        unsetenv("BT_BAUDRATE");
        execl(sim.c_str(), sim.c_str(), "--profile", "uart-bcm", "--", tool.c_str(), "-c", commands.c_str(),
              static_cast<char *>(nullptr));
        // Reached only if execl fails; the parent sees exit status 127 and returns -1.
        _exit(127);
    }
    int status = 0;
    // Returns -1 for a failed fork or wait, death by a signal, or any non-zero exit.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns the middle of three sorted runs, for example 1.2 from 1.0, 1.2 and 1.5. The first failed
// run returns -1 without running the rest.
double median_of_three(const std::string &commands)
{
    double runs[3];
    for (double &run : runs)
        if ((run = timed_tool_run(commands)) < 0)
            return -1;
    std::sort(std::begin(runs), std::end(runs));
    return runs[1];
}

size_t wire_bytes_of(const std::vector<sim_bcm_record> &records)
{
    size_t total = 0;
    // For a record with 200 parameter bytes this counts 1 indicator + 2 opcode + 1 length + 200 =
    // 204 bytes, plus 7 for the reply, giving 211, the same figure command adds up.
    for (const auto &record : records)
        total += 4 + record.params.size() + 7; // the record in H4 form, its Command Complete
    return total;
}

void print_row(uint32_t speed, size_t wire, double seconds)
{
    // At 10 bits a byte, 1,000,000 wire bytes at 115200 give a bound of 86.806 s. A ratio of 1 is
    // line rate; lower is slower.
    const double bound = static_cast<double>(wire) * 10.0 / speed;
    printf("%10u %12zu %10.3f %10.3f %7.3f\n", speed, wire, bound, seconds, bound / seconds);
}

} // namespace

int main(int argc, char **argv)
{
    size_t kib = 128;
    bool client = false;
    // Arguments come in any order. Every argument other than --client is read as KiB, so the last
    // one wins; 0 (including non-numeric text) or more than 4096 stops the scan, and the check
    // below prints usage.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--client") == 0)
            client = true;
        else if ((kib = std::strtoul(argv[i], nullptr, 10)) == 0 || kib > 4096)
            break;
    }
    if (kib == 0 || kib > 4096) {
        fprintf(stderr, "usage: %s [--client] [KIB]   (image size in KiB, 1 to 4096; default 128)\n", argv[0]);
        return 2;
    }
    const bytes image = sim_hcd_make_image(kib * 1024, 146);
    const auto records = sim_hcd_split(image);
    // An empty result means the image could not be split into records.
    if (!records) {
        fprintf(stderr, "the image does not split into records\n");
        return 1;
    }
    printf("image: %zu bytes, %zu records; %s\n", image.size(), records->size(),
           client ? "in-process client" : "strelkit bcm -w under strelkit-sim");
    printf("%10s %12s %10s %10s %7s\n", "baud", "wire bytes", "bound s", "measured s", "ratio");
    int status = 0;

    if (!client) {
        char folder[] = "/tmp/strelkit-bench-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            perror("mkdtemp");
            return 1;
        }
        const std::string file = std::string(folder) + "/image.hcd", empty = std::string(folder) + "/empty.hcd";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(image.data()),
                                                    static_cast<std::streamsize>(image.size()));
        // Constructing the stream creates the file with no bytes; it supplies the baseline run.
        std::ofstream(empty, std::ios::binary).flush();
        for (const uint32_t speed : {115200u, 1500000u, 3000000u}) {
            // Each tool run opens with "device -D" and, except at 115200, "bcm -b SPEED" before
            // the download.
            const std::string open = "device -D\n" + (speed == 115200 ? std::string() : "bcm -b " + std::to_string(speed) + "\n");
            const double base = median_of_three(open + "bcm -w " + empty);
            const double full = median_of_three(open + "bcm -w " + file);
            // A full run no longer than the baseline is rejected, so print_row never divides by
            // zero or by a negative time.
            if (base < 0 || full < 0 || full <= base) {
                fprintf(stderr, "the download at %u failed\n", speed);
                status = 1;
                continue;
            }
            // The tool reports no byte count, so the count is computed from the records.
            print_row(speed, wire_bytes_of(*records), full - base);
        }
        unlink(file.c_str());
        unlink(empty.c_str());
        // rmdir succeeds only on the emptied folder, so both files are unlinked first.
        rmdir(folder);
        return status;
    }

    sim_options options;
    options.profile = "uart-bcm";
    // Any value, even an empty one, sets unpaced.
    options.unpaced = getenv("STRELKIT_BENCH_UNPACED") != nullptr;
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
    // One simulator and one line serve all three speeds; each run downloads the full record set
    // again.
    for (const uint32_t speed : {115200u, 1500000u, 3000000u}) {
        const result r = run_download(*sim, line, speed, *records);
        if (!r.ok) {
            fprintf(stderr, "download at %u failed\n", speed);
            status = 1;
            continue;
        }
        print_row(speed, r.wire_bytes, r.seconds);
    }
    return status;
}
