/*
 * Builds and runs the simulated device. start picks the profile (the custom one, else the named
 * one) and parses the faults against it. It then makes the root, a temporary one when none is
 * given, builds its tree and copies the firmware. Next it assembles the state in a fixed order:
 * event loop and transcript, chip family, transport, control lines, services. It returns null with
 * a reason at the first failure. Once built, a thread of its own runs the loop until stop; that
 * thread, stop, summary and the destructor all share the device's mutex, and a temporary root is
 * removed only after the state is gone.
 */
#include "sim_device.h"

#include "device_root.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/stat.h>

// Members are built in declaration order, so loop, transcript and faults exist before chip is
// handed references to them.
sim_device_state::sim_device_state(const sim_profile &p, std::string r)
    : profile(p), root(std::move(r)), chip(p.chip, loop, transcript, faults)
{
}

void sim_device_state::set_chip_power(bool on, const char *why)
{
    // A repeated value is a no-op: no POWER note and no transport notice.
    if (chip.powered() == on)
        return;
    chip.set_power(on);
    transcript.note("POWER", std::string(on ? "on" : "off") + " (" + why + ")");
    // Only a UART transport is told; the other transports are not notified here.
    if (uart)
        uart->chip_power_changed();
}

void sim_device_state::set_chip_reset(bool held)
{
    // As with power, an unchanged reset state is ignored.
    if (chip.in_reset() == held)
        return;
    chip.set_reset(held);
    if (uart)
        uart->chip_reset_changed();
}

namespace {

// The root asked for, made when missing and absolute; else a temporary one.
bool make_root(const std::string &asked, std::string &root, bool &temporary, std::string &error)
{
    root = asked;
    if (root.empty()) {
        root = sim_root_make_temporary();
        // temporary is only ever set here, so the caller's initial false stands for a given root.
        temporary = true;
        if (root.empty()) {
            error = "cannot create a temporary device root";
            return false;
        }
        return true;
    }
    // Trailing slashes are trimmed but a lone "/" is kept, e.g. "/tmp/dev//" becomes "/tmp/dev".
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (!sim_make_dirs(root, error))
        return false;
    // The command may run elsewhere: hand it an absolute root.
    if (char *absolute = realpath(root.c_str(), nullptr)) {
        root = absolute;
        free(absolute);
    }
    // When realpath fails, the trimmed and possibly relative root is kept and still counts as
    // success.
    return true;
}

bool copy_firmware_files(const std::vector<std::string> &files, const std::string &root, std::string &error)
{
    for (const auto &file : files) {
        std::error_code failure;
        const std::filesystem::path source(file);
        // Each file lands under its base name, so two sources with the same name leave the later
        // one. Errors come back through the error_code rather than as exceptions.
        std::filesystem::copy_file(source, root + "/usr/share/firmware/bluetooth/" + source.filename().string(),
                                   std::filesystem::copy_options::overwrite_existing, failure);
        if (failure) {
            error = "cannot copy " + file + ": " + failure.message();
            return false;
        }
    }
    return true;
}

// The loop, the transcript, the faults and the chip of the profile's family.
bool prepare_state(sim_device_state &s, const sim_options &options, const std::vector<sim_fault> &faults,
                   std::string &error)
{
    // The loop is checked first because the transcript, transport and lines all register with it.
    if (!s.loop.ok()) {
        error = "cannot create the simulator's event loop";
        return false;
    }
    if (!s.transcript.open(options.transcript_path, options.btsnoop_path, error))
        return false;
    for (const auto &fault : faults)
        s.faults.add(fault);
    sim_controller_add_family(s.chip, s.profile.chip.family);
    // Overrides the profile's version, with index 0 as major and 1 as minor.
    if (options.zax_software) {
        s.chip.zax_identity().sw_major = (*options.zax_software)[0];
        s.chip.zax_identity().sw_minor = (*options.zax_software)[1];
    }
    s.transcript.note("DEVICE", "profile " + std::string(s.profile.name) + " root " + s.root);
    return true;
}

// The profile's transport, attached to the chip.
bool attach_transport(sim_device_state &s, const sim_options &options, std::string &error)
{
    // A profile whose transport is none of these three attaches nothing and still succeeds. The
    // UART is paced unless --unpaced was given.
    if (s.profile.transport == SIM_TRANSPORT_UART) {
        s.uart = std::make_unique<sim_uart_link>(s.loop, s.transcript, s.chip, s.faults, !options.unpaced);
        if (!s.uart->open(s.root + std::string(SIM_UART_CONTROL), error))
            return false;
        s.chip.attach(s.uart.get());
    } else if (s.profile.transport == SIM_TRANSPORT_ORVEXBT) {
        s.hci = std::make_unique<sim_orvexbt_hci>(s);
        s.chip.attach(s.hci.get());
    } else if (s.profile.transport == SIM_TRANSPORT_PCIE) {
        s.pcie = std::make_unique<sim_pcie_endpoint>(s);
        if (!s.pcie->open(error))
            return false;
        s.chip.attach(s.pcie.get());
    }
    return true;
}

// The control lines: each change is noted and moves the chip.
bool watch_lines(sim_device_state &s, std::string &error)
{
    return s.lines.open(
        s.root, s.loop,
        [&s](sim_line line, bool asserted) {
            // Every change is noted first. An asserted power-off line means power off, hence the
            // negation. Lines other than these three are only noted.
            s.transcript.note("LINE", std::string(sim_line_name(line)) + (asserted ? " asserted" : " released"));
            switch (line) {
            case SIM_LINE_POWER_OFF: s.set_chip_power(!asserted, "power-off line"); break;
            case SIM_LINE_RESET: s.set_chip_reset(asserted); break;
            case SIM_LINE_WAKE: s.chip.set_wake(asserted); break;
            default: break;
            }
        },
        error);
}

// The profile's driver services, each published now or, with a late fault, when its time comes.
bool publish_services(sim_device_state &s, std::string &error)
{
    for (const auto &service : s.profile.services) {
        // The server is owned by services before it is published, so raw stays valid for the
        // timer. Moving the unique_ptr does not move the server.
        auto server = std::make_unique<sim_service_server>(s, service);
        sim_service_server *raw = server.get();
        s.services.push_back(std::move(server));
        // The late value is in milliseconds. A late publish that fails is only noted, while an
        // immediate failure ends the start.
        if (const auto late = s.faults.late(service.name)) {
            s.transcript.note("FAULT", "late:" + std::string(service.name) + "=" + std::to_string(*late));
            s.loop.add_timer_after(std::chrono::milliseconds(*late), [raw, &s] {
                std::string why;
                if (!raw->publish(why))
                    s.transcript.note("SERVICE", why);
            });
        } else if (!raw->publish(error)) {
            return false;
        }
    }
    return true;
}

} // namespace

std::unique_ptr<sim_device> sim_device::start(const sim_options &options, std::string &error)
{
    const sim_profile *profile =
        options.custom_profile != nullptr ? options.custom_profile : sim_profile_find(options.profile);
    if (profile == nullptr) {
        error = "unknown profile " + options.profile + " (see --list-profiles)";
        return nullptr;
    }
    std::vector<sim_fault> faults;
    if (!sim_fault_parse_for(*profile, options.faults, faults, error))
        return nullptr;

    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<sim_device> device(new sim_device());
    if (!make_root(options.root, device->root_, device->temporary_root_, error) ||
        !sim_root_build(device->root_, *profile, error) ||
        !copy_firmware_files(options.firmware_files, device->root_, error))
        return nullptr;

    device->state_ = std::make_unique<sim_device_state>(*profile, device->root_);
    sim_device_state &s = *device->state_;
    // On any failure the half-built device is destroyed. No thread exists yet, so stop returns at
    // once and a temporary root is removed.
    if (!prepare_state(s, options, faults, error) || !attach_transport(s, options, error) || !watch_lines(s, error) ||
        !publish_services(s, error))
        return nullptr;

    // The thread starts last, so everything before it touches the state without the lock.
    device->thread_ = std::thread([d = device.get()] { d->run(); });
    return device;
}

void sim_device::run()
{
    // The paced line's bytes are due to the microsecond; the default 50 us
    // of timer slack would be added to every answer.
    prctl(PR_SET_TIMERSLACK, 1UL);
    // The 5 ms bound, together with the wake in stop, means stopping_ is seen promptly. The lock
    // taken in the callback is held until run_once returns, so the handlers of that pass run under
    // it.
    while (!stopping_.load()) {
        // Line changes queued before the host wrote bytes are taken first.
        state_->loop.run_once(std::chrono::milliseconds(5), [this] {
            mutex_.lock();
            state_->lines.drain();
            if (state_->uart)
                state_->uart->check_host_speed();
        });
        mutex_.unlock();
    }
}

void sim_device::stop()
{
    if (!thread_.joinable())
        return;
    // The flag is set before the wake, so the woken pass sees it and the loop ends.
    stopping_.store(true);
    state_->loop.wake();
    thread_.join();
    // One more pass without waiting: a peer that hung up just before the
    // stop (a tool that has exited) is still seen and noted.
    const std::lock_guard<std::mutex> lock(mutex_);
    // The drain after the zero-timeout pass takes the line changes that pass itself delivered.
    state_->lines.drain();
    state_->loop.run_once(std::chrono::microseconds(0), nullptr);
    state_->lines.drain();
}

sim_device::~sim_device()
{
    // The thread must be joined before the state it runs on is destroyed.
    stop();
    // The state goes first, so nothing it holds still uses files under the root when the root is
    // removed.
    state_.reset();
    if (temporary_root_)
        sim_root_remove(root_);
}

std::string sim_device::summary()
{
    // Holding the lock gives a view consistent with the device's thread.
    return with_state([](sim_device_state &s) {
        // Line changes already made (a command that just ended released its
        // wake line) count, also when the device's thread has not seen them yet.
        s.lines.drain();
        std::string text = s.transcript.summary(s.profile.name);
        text += std::string("chip: ") + (s.chip.powered() ? "powered" : "powered off") +
                (s.chip.in_reset() ? ", held in reset" : "") + ", boots " + std::to_string(s.chip.boots()) + "\n";
        const sim_chip_state &held = s.chip.state();
        const auto &a = held.bd_addr;
        char held_line_text[320];
        // The address is stored least significant byte first and printed reversed, e.g. bytes 66
        // 55 44 33 22 11 print as 11:22:33:44:55:66.
        snprintf(held_line_text, sizeof held_line_text, "chip address: %02x:%02x:%02x:%02x:%02x:%02x\nchip revision: 0x%04x\nchip name: %s\n",
                 a[5], a[4], a[3], a[2], a[1], a[0], held.hci_revision, held.local_name.c_str());
        text += held_line_text;
        if (s.profile.chip.family == SIM_CHIP_BCM)
            text += sim_bcm_describe(held.bcm, s.chip.wake());
        text += s.chip.family_summary();
        if (s.pcie)
            text += std::string("pcie: ") + (s.pcie->firmware_running() ? "firmware runs" : "boot ROM") + ", " +
                    std::to_string(s.pcie->images()) + " images taken\n";
        // The last image's size and CRC are shown only once at least one image was taken.
        if (s.pcie && s.pcie->images() != 0) {
            const std::vector<uint8_t> &image = s.pcie->last_image();
            snprintf(held_line_text, sizeof held_line_text, "pcie last image: %zu bytes, crc32 %08x\n", image.size(),
                     sim_bcm_crc(image));
            text += held_line_text;
        }
        if (s.uart)
            text += "uart: chip at " + std::to_string(s.uart->chip_speed()) + ", host at " +
                    std::to_string(s.uart->host_speed()) + (s.uart->awaiting_sync() ? ", waiting for sync" : "") +
                    "\n";
        // Every line is listed, including those never opened.
        for (int line = 0; line < SIM_LINE_COUNT; ++line)
            text += std::string("line ") + sim_line_name(static_cast<sim_line>(line)) + ": opened " +
                    std::to_string(s.lines.opens(static_cast<sim_line>(line))) + " times" +
                    (s.lines.asserted(static_cast<sim_line>(line)) ? ", asserted" : "") + "\n";
        // A late service whose time has not come shows "not published" instead of a call count.
        for (const auto &service : s.services)
            text += "service " + std::string(service->service().name) + ": " +
                    (service->published() ? std::to_string(service->calls()) + " calls" : "not published") + "\n";
        return text;
    });
}
