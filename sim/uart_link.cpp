/*
 * Emulates the chip's serial line over a pseudo-terminal: host bytes read from the master pass
 * through the H4 reader to the chip, and the chip's answers are queued byte by byte with the time
 * each finishes crossing the line, then written to the master as they fall due. Input is dropped
 * while the chip is silent or the speeds differ, and after a reset release it is scanned only for
 * the sync pattern. input_free_at_, answer_from_ and line_free_at_ chain the timing so an answer
 * starts no earlier than its command's last byte arrives, while pump and schedule_pump share
 * output_ and the single pump timer.
 */
#include "uart_link.h"

#include "fault.h"
#include "pty_termios.h"
#include "transcript.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Output is released in slices of this much line time, so the loop wakes about once per slice
// rather than once per byte.
constexpr auto BATCH = std::chrono::microseconds(200);
// When the last queued byte is due within this window, pump busy-waits for it instead of sleeping.
constexpr auto SPIN_WINDOW = std::chrono::microseconds(300);

} // namespace

uint8_t sim_uart_garble(uint8_t byte)
{
    return static_cast<uint8_t>((byte ^ 0x5A) | 0x80);
}

std::chrono::nanoseconds sim_uart_byte_time(uint32_t baud)
{
    // Zero baud gives zero time, so a host speed not yet read adds no delay. Example: 115200 baud
    // gives 10e9 / 115200 = 86805 ns per byte.
    if (baud == 0)
        return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(10ULL * 1000000000ULL / baud);
}

sim_uart_link::sim_uart_link(sim_event_loop &loop, sim_transcript &transcript, sim_controller &chip,
                             sim_faults &faults, bool paced)
    : loop_(loop), transcript_(transcript), chip_(chip), faults_(faults), paced_(paced)
{
    // The reader asks the chip whether a leading byte begins a raw unit; such units reach receive
    // like packets but are not recorded as H4 packets (see take_input).
    reader_.set_raw_units([this](uint8_t first) { return chip_.raw_unit_starting(first); });
}

sim_uart_link::~sim_uart_link()
{
    // The timers and the watch capture this, so they are removed before the descriptors close.
    if (pump_timer_ != 0)
        loop_.cancel_timer(pump_timer_);
    if (stall_timer_ != 0)
        loop_.cancel_timer(stall_timer_);
    if (master_ >= 0) {
        loop_.unwatch(master_);
        close(master_);
    }
    if (slave_keep_ >= 0)
        close(slave_keep_);
}

bool sim_uart_link::open(const std::string &link_path, std::string &error)
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        error = std::string("cannot create the pseudo-terminal: ") + strerror(errno);
        return false;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        error = std::string("cannot name the pseudo-terminal: ") + strerror(errno);
        return false;
    }
    slave_path_ = name;
    // This descriptor also carries the raw mode and default speed, and is the one stall_host
    // stops.
    slave_keep_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_keep_ < 0 || !sim_pty_make_raw(slave_keep_, SIM_UART_DEFAULT_SPEED)) {
        error = std::string("cannot set up ") + name + ": " + strerror(errno);
        return false;
    }
    // Non-blocking, so pump's write returns at once when the host's input is full.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Any existing file at link_path is removed first so symlink does not fail on an old link.
    unlink(link_path.c_str());
    if (symlink(name, link_path.c_str()) != 0) {
        error = "cannot link " + link_path + ": " + strerror(errno);
        return false;
    }
    link_path_ = link_path;
    // The host speed is read once here so later checks note only real changes.
    sim_pty_host_speed(master_, &host_speed_);
    transcript_.note("UART", "chip on " + slave_path_ + " at " + std::to_string(chip_speed_) + (paced_ ? "" : ", unpaced"));
    loop_.watch(master_, POLLIN, [this](short revents) { on_master(revents); });
    return true;
}

void sim_uart_link::check_host_speed()
{
    if (master_ < 0)
        return;
    uint32_t speed = 0;
    if (!sim_pty_host_speed(master_, &speed) || speed == host_speed_)
        return;
    host_speed_ = speed;
    transcript_.note("SPEED", "host " + std::to_string(speed));
}

void sim_uart_link::set_chip_speed(uint32_t baud, const char *why)
{
    if (baud == chip_speed_)
        return;
    chip_speed_ = baud;
    transcript_.note("SPEED", "chip " + std::to_string(baud) + " (" + why + ")");
}

void sim_uart_link::on_master(short revents)
{
    if (revents & (POLLERR | POLLNVAL)) {
        loop_.unwatch(master_);
        return;
    }
    if (revents & POLLOUT)
        pump();
    if (!(revents & POLLIN))
        return;
    uint8_t buffer[4096];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0)
        return;
    // The speed is rechecked before the bytes are judged, so a host that changed speed and then
    // wrote is seen at its new speed.
    check_host_speed();
    take_input(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
}

void sim_uart_link::take_input(std::span<const uint8_t> bytes)
{
    chip_.settle();
    // While the chip is silent everything read is dropped and only noted, the reason chosen in the
    // order powered off, held in reset, else restarting.
    if (chip_.silent()) {
        transcript_.note("IGNORED", "H>C " + std::to_string(bytes.size()) + " bytes: chip " +
                                        (!chip_.powered() ? "powered off" : chip_.in_reset() ? "held in reset" : "restarting"));
        return;
    }
    // After a reset release the bytes are scanned for the 16-byte sync pattern. A mismatch equal
    // to the pattern's first byte restarts the match at 1; any other mismatch restarts at 0 and
    // counts as ignored, while bytes of a partial match that later fails are not counted.
    if (awaiting_sync_) {
        size_t ignored = 0;
        for (size_t i = 0; i < bytes.size(); ++i) {
            const uint8_t byte = bytes[i];
            if (byte == SIM_AUTOBAUD_PATTERN[sync_matched_])
                ++sync_matched_;
            else if (byte == SIM_AUTOBAUD_PATTERN[0])
                sync_matched_ = 1;
            else {
                sync_matched_ = 0;
                ++ignored;
            }
            if (sync_matched_ == sizeof SIM_AUTOBAUD_PATTERN) {
                awaiting_sync_ = false;
                sync_matched_ = 0;
                transcript_.note("AUTOBAUD", "sync pattern at " + std::to_string(host_speed_));
                set_chip_speed(host_speed_, "autobaud");
                chip_.announce_ready();
                // Bytes after the pattern go back through take_input, now on the normal path since
                // both speeds are equal.
                if (i + 1 < bytes.size())
                    take_input(bytes.subspan(i + 1));
                break;
            }
        }
        if (ignored != 0)
            transcript_.note("IGNORED", "H>C " + std::to_string(ignored) + " bytes while waiting for the sync pattern");
        return;
    }
    if (host_speed_ != chip_speed_) {
        // The reader is reset so a packet half-read before the mismatch is not finished with bytes
        // from after it.
        reader_.reset();
        transcript_.note("GARBAGE", "H>C " + std::to_string(bytes.size()) + " bytes: host at " +
                                        std::to_string(host_speed_) + ", chip at " + std::to_string(chip_speed_));
        return;
    }
    size_t noise = 0;
    const auto byte_time = paced_ ? sim_uart_byte_time(host_speed_) : std::chrono::nanoseconds(0);
    const auto now = sim_clock::now();
    // An idle line starts counting from now; a busy one keeps accumulating, so chunks read back to
    // back are timed as one stream. Example, paced at 115200: a 4-byte command read at t is
    // complete at t + 347 us.
    if (input_free_at_ < now)
        input_free_at_ = now;
    for (const uint8_t &byte : bytes) {
        input_free_at_ += byte_time;
        // Bytes go in one at a time so input_free_at_, as the packet callback sees it, is the time
        // of that packet's own last byte, not the chunk's.
        reader_.feed(
            std::span<const uint8_t>(&byte, 1),
            [this](std::span<const uint8_t> packet) {
                // A raw unit is no H4 packet: the chip's own note tells it.
                if (sim_h4_header_length(packet[0]) != 0)
                    transcript_.packet(SIM_HOST_TO_CHIP, packet);
                // The chip takes the packet now, but its answer leaves the
                // moment the last byte would have crossed: the line time
                // counts, this thread's wake-ups do not.
                answer_from_ = input_free_at_;
                chip_.receive(packet);
                // Cleared after receive, so output queued outside a received packet, such as from
                // timers, starts from the clock instead.
                answer_from_.reset();
            },
            [&noise](uint8_t) { ++noise; });
    }
    if (noise != 0)
        transcript_.note("NOISE", "H>C " + std::to_string(noise) + " bytes outside packets");
}

void sim_uart_link::port_send(std::span<const uint8_t> h4_packet)
{
    if (master_ < 0)
        return;
    // The stall takes hold before the answer leaves: the host's next write,
    // which this answer lets go, always meets the held line.
    if (const sim_fault *stall = faults_.take_transport("uart", "stall")) {
        transcript_.note("FAULT", stall->form);
        stall_host(stall->value);
    }
    // Recorded before queueing, so the transcript time is when the answer was sent, not when it
    // finishes crossing the line.
    transcript_.packet(SIM_CHIP_TO_HOST, h4_packet);
    queue_bytes(h4_packet);
}

void sim_uart_link::stall_host(uint32_t ms)
{
    // Nothing happens without a slave descriptor or if stopping output fails; a new stall replaces
    // a running one and restarts its timer at the full length.
    if (slave_keep_ < 0 || !sim_pty_stop_output(slave_keep_, true))
        return;
    if (stall_timer_ != 0)
        loop_.cancel_timer(stall_timer_);
    transcript_.note("UART", "host bytes held off for " + std::to_string(ms) + " ms");
    stall_timer_ = loop_.add_timer_after(std::chrono::milliseconds(ms), [this] {
        // Cleared first so end_stall runs with no timer id left to cancel again.
        stall_timer_ = 0;
        end_stall();
    });
}

void sim_uart_link::end_stall()
{
    if (slave_keep_ >= 0 && sim_pty_stop_output(slave_keep_, false))
        transcript_.note("UART", "host bytes taken again");
}

void sim_uart_link::port_send_noise(std::span<const uint8_t> bytes)
{
    if (master_ < 0)
        return;
    transcript_.note("NOISE", "C>H " + std::to_string(bytes.size()) + " bytes");
    queue_bytes(bytes);
}

void sim_uart_link::queue_bytes(std::span<const uint8_t> bytes)
{
    check_host_speed();
    // While the speeds differ each byte is garbled, so the host reads noise instead of the packet.
    const bool garbled = host_speed_ != chip_speed_;
    if (garbled)
        transcript_.note("GARBAGE", "C>H " + std::to_string(bytes.size()) + " bytes: chip at " +
                                        std::to_string(chip_speed_) + ", host at " + std::to_string(host_speed_));
    const auto byte_time = paced_ ? sim_uart_byte_time(chip_speed_) : std::chrono::nanoseconds(0);
    auto start = sim_clock::now();
    // Inside a received packet the answer starts when that command's last byte crossed, which can
    // be earlier than now if this thread woke late.
    if (answer_from_)
        start = *answer_from_;
    // A busy line delays the start: bytes already queued go first. Example at 115200: a 7-byte
    // answer on an idle line has its bytes due from start + 86.8 us to start + 607.6 us.
    if (line_free_at_ < start)
        line_free_at_ = start;
    for (const uint8_t byte : bytes) {
        line_free_at_ += byte_time;
        output_.emplace_back(garbled ? sim_uart_garble(byte) : byte, line_free_at_);
    }
    pump();
}

void sim_uart_link::pump()
{
    if (master_ < 0)
        return;
    auto now = sim_clock::now();
    // The end of what is queued is near: wait for it here rather than trust
    // the loop's wake-up to be on time, so an answer is read when its last
    // byte is due, not a scheduler's slice later.
    if (!output_.empty() && output_.back().second > now && output_.back().second - now <= SPIN_WINDOW) {
        while (now < output_.back().second)
            now = sim_clock::now();
    }
    uint8_t chunk[1024];
    while (!output_.empty() && output_.front().second <= now) {
        size_t n = 0;
        // A chunk holds only bytes already due, at most 1024; the outer loop repeats for the rest.
        while (n < sizeof chunk && n < output_.size() && output_[n].second <= now) {
            chunk[n] = output_[n].first;
            ++n;
        }
        const ssize_t written = write(master_, chunk, n);
        if (written <= 0) {
            if (written < 0 && errno == EINTR)
                continue;
            break; // the host's input is full: wait until it reads
        }
        // Only the bytes the terminal took are removed; the rest wait for a later pump, which
        // schedule_pump arranges through POLLOUT.
        output_.erase(output_.begin(), output_.begin() + written);
    }
    schedule_pump();
}

void sim_uart_link::schedule_pump()
{
    // Any earlier timer is dropped first, so at most one pump timer is ever pending.
    if (pump_timer_ != 0) {
        loop_.cancel_timer(pump_timer_);
        pump_timer_ = 0;
    }
    short events = POLLIN;
    if (!output_.empty()) {
        const auto now = sim_clock::now();
        if (output_.front().second <= now) {
            events |= POLLOUT; // due but not taken: the terminal is full
        } else {
            // Bytes go out in batches of up to 200 us on the line, so the loop
            // is not woken for every byte; the last batch is waited for early
            // and goes out whole (see pump).
            const auto from = std::max(output_.front().second, now);
            // Example: bytes due from 100 us to 900 us ahead span more than 200 us, so pump runs
            // at 300 us and releases the first slice; once the rest spans 200 us or less, pump
            // runs 300 us before the last byte, or at once, and spins to send it whole.
            const auto due = output_.back().second - from <= BATCH
                                 ? std::max(now, output_.back().second - SPIN_WINDOW)
                                 : from + BATCH;
            pump_timer_ = loop_.add_timer(due, [this] {
                pump_timer_ = 0;
                pump();
            });
        }
    }
    // POLLIN is always kept; POLLOUT only while due bytes wait, so a writable terminal does not
    // wake the loop with an empty or not-yet-due queue.
    loop_.set_events(master_, events);
}

void sim_uart_link::clear_output()
{
    // Queued output and any partial input are dropped, so a power or reset change cuts off what
    // was in flight in both directions.
    output_.clear();
    reader_.reset();
    schedule_pump();
}

void sim_uart_link::chip_power_changed()
{
    clear_output();
    // A power change ends any sync search and puts the chip back at the default speed; only a
    // reset release starts a new search.
    awaiting_sync_ = false;
    sync_matched_ = 0;
    set_chip_speed(SIM_UART_DEFAULT_SPEED, chip_.powered() ? "power on" : "power off");
}

void sim_uart_link::chip_reset_changed()
{
    clear_output();
    sync_matched_ = 0;
    // Out of reset the chip waits for the sync pattern to learn the speed.
    awaiting_sync_ = !chip_.in_reset() && chip_.powered();
    if (awaiting_sync_)
        transcript_.note("AUTOBAUD", "waiting for the sync pattern");
}

void sim_uart_link::port_drop_connection()
{
    // After the drop master_ is -1, so port_send, port_send_noise and pump return at once; the
    // symlink at link_path is left in place.
    if (master_ < 0)
        return;
    transcript_.note("UART", "connection dropped");
    if (pump_timer_ != 0)
        loop_.cancel_timer(pump_timer_);
    pump_timer_ = 0;
    if (stall_timer_ != 0)
        loop_.cancel_timer(stall_timer_);
    stall_timer_ = 0;
    output_.clear();
    loop_.unwatch(master_);
    close(master_);
    master_ = -1;
    if (slave_keep_ >= 0)
        close(slave_keep_);
    slave_keep_ = -1;
}

void sim_uart_link::port_set_speed(uint32_t baud, const char *why)
{
    // Only the chip's side changes; the host's speed comes from the terminal, so until the host
    // follows, traffic both ways is treated as garbage.
    set_chip_speed(baud, why);
}
