/*
 * A fake Broadcom chip sits behind current_device, together with fake platform and Broadcom
 * services that answer from a global `world`. Every transport call first drains bytes written
 * straight to the UART socket, then records each packet in `chip.received` and queues an HCI event
 * answer. The answer is built from the chip's tables of returns, statuses and vendor answers.
 * read_event and fake_send_command_wait then hand those events back in order. BcmTest ties it
 * together: SetUp resets chip and world and installs the services, open_route picks a route and
 * installs the fake ops, and bcm runs the handler with both streams captured.
 */
#include "fake_bcm.h"

#include "chips/bcm/bcm.h"
#include "chips/bcm/bcm_services.h"
#include "transport/hci_device.h"
#include "transport/hci_exchange.h"
#include "transport/hci_opcodes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

fake_bcm_chip chip;
fake_bcm_world world;

namespace {

// Index [0] is given to the code under test as the device handle, and the fake reads index [1].
// Both are -1 when no UART line is open.
int line[2] = {-1, -1}; // [0] the handle, [1] the chip's end
fake_route route = FAKE_UART;
// Holds bytes that arrived from the line but do not yet form a whole command. They are kept across
// drains until the rest arrives.
std::vector<uint8_t> line_input; // bytes the chip read from the line, not yet a whole packet

// A silent chip queues nothing, so the next read fails. Otherwise, other_events_first extra
// completed-packets events come first, to test callers that must skip unrelated events.
void queue_answer(uint16_t opcode)
{
    if (chip.silent)
        return;
    for (int i = 0; i < chip.other_events_first; ++i)
        chip.events.push_back(completed_packets());
    if (auto v = chip.vendor_answers.find(opcode); v != chip.vendor_answers.end()) {
        // A vendor answer becomes an 0xFF event with a length byte and the raw bytes. It skips
        // every status and return table below.
        std::vector<uint8_t> e{0xFF, static_cast<uint8_t>(v->second.size())};
        e.insert(e.end(), v->second.begin(), v->second.end());
        chip.events.push_back(e);
        return;
    }
    uint16_t answered = opcode;
    if (auto a = chip.answer_opcode.find(opcode); a != chip.answer_opcode.end())
        answered = a->second;
    const std::vector<uint8_t> &ret = chip.returns[opcode];
    uint8_t status = chip.status[opcode];
    // The per-opcode call counter is incremented before the lookup, so the first call of an opcode
    // is call 1.
    if (auto c = chip.status_of_call.find({opcode, ++chip.calls[opcode]}); c != chip.status_of_call.end())
        status = c->second;
    // A command-complete event: the length covers the 4 fixed bytes plus the returns, the opcode
    // is low byte first, then the status. For example, an opcode with no table entries answers 0E
    // 04 01 lo hi 00.
    std::vector<uint8_t> e{0x0E, static_cast<uint8_t>(4 + ret.size()), 1, static_cast<uint8_t>(answered),
                           static_cast<uint8_t>(answered >> 8), status};
    e.insert(e.end(), ret.begin(), ret.end());
    chip.events.push_back(e);
}

// Every packet is recorded, but only an H4 command (leading 0x01, at least 4 bytes) gets an
// answer.
void take_packet(fake_via via, std::vector<uint8_t> bytes)
{
    chip.received.push_back({via, bytes});
    if (bytes.size() >= 4 && bytes[0] == 0x01) {
        const uint16_t opcode = static_cast<uint16_t>(bytes[1] | bytes[2] << 8);
        queue_answer(opcode);
        // Only on UART, downloading the minidriver makes the chip write its announcement onto the
        // line. It can then end the stream so that a reader sees end of file.
        if (opcode == BCM_OP_DOWNLOAD_MINIDRIVER && route == FAKE_UART) {
            if (!chip.announcement.empty())
                (void)!::write(line[1], chip.announcement.data(), chip.announcement.size());
            if (chip.line_ends_after_announcement)
                ::shutdown(line[1], SHUT_WR);
        }
    }
}

// What was written straight to the descriptor, cut into commands.
void drain_line()
{
    // Nothing to drain when no UART line is open.
    if (line[1] < 0)
        return;
    uint8_t buffer[4096];
    // The chip's end is non-blocking, so the loop ends once the socket is empty instead of
    // waiting.
    for (;;) {
        ssize_t n = ::read(line[1], buffer, sizeof buffer);
        if (n <= 0)
            break;
        line_input.insert(line_input.end(), buffer, buffer + n);
    }
    // Cuts whole commands off the front: 4 header bytes plus the parameter length in byte 3. For
    // example, 01 01 FC 06 and six bytes is a 10-byte command. A front byte other than 0x01 stops
    // the cutting.
    while (line_input.size() >= 4 && line_input[0] == 0x01 && line_input.size() >= 4u + line_input[3]) {
        std::vector<uint8_t> packet(line_input.begin(), line_input.begin() + 4 + line_input[3]);
        line_input.erase(line_input.begin(), line_input.begin() + 4 + line_input[3]);
        take_packet(VIA_DIRECT, packet);
    }
}

int32_t fake_send_bytes(uint64_t, const uint8_t *data, uint64_t length)
{
    // Draining first keeps earlier direct writes ahead of this packet in `received`.
    drain_line();
    // Raw bytes are accepted only on UART. On other routes they are neither recorded nor sent.
    if (route != FAKE_UART)
        return -1;
    chip.received.push_back({VIA_SEND_BYTES, {data, data + length}});
    return 0;
}

int32_t fake_write_packet(uint64_t, const uint8_t *packet, uint64_t length)
{
    drain_line();
    take_packet(VIA_WRITE_PACKET, {packet, packet + length});
    return 0;
}

int32_t fake_poll(uint64_t) { return 0; }

int32_t fake_send_command(uint64_t, const uint8_t *command, uint64_t length)
{
    drain_line();
    // Commands come without the H4 type byte, so it is added to match the other routes.
    std::vector<uint8_t> packet{0x01};
    packet.insert(packet.end(), command, command + length);
    take_packet(VIA_SEND_COMMAND, packet);
    return 0;
}

int32_t fake_read_event(uint64_t, uint8_t *buffer, uint64_t capacity, uint64_t *length_out)
{
    drain_line();
    *length_out = 0;
    ++chip.reads;
    // A negative reads_before_failure never fails. Otherwise, reads after that count fail.
    if (chip.reads_before_failure >= 0 && chip.reads > chip.reads_before_failure)
        return -1;
    if (chip.events.empty())
        return -1; // a real chip would keep the caller waiting
    std::vector<uint8_t> e = chip.events.front();
    chip.events.pop_front();
    const size_t n = std::min<size_t>(e.size(), capacity);
    std::memcpy(buffer, e.data(), n);
    *length_out = route == FAKE_UART ? e[1] : route == FAKE_KERNEL_HCI ? std::min<uint64_t>(2 + e[1], capacity) : n;
    return 0;
}

int32_t fake_set_speed(uint64_t, uint32_t baud)
{
    // Records the same five bytes that speed_change builds, so speed changes appear as
    // VIA_SEND_BYTES entries.
    chip.received.push_back({VIA_SEND_BYTES, {0xBA, static_cast<uint8_t>(baud), static_cast<uint8_t>(baud >> 8),
                                              static_cast<uint8_t>(baud >> 16), static_cast<uint8_t>(baud >> 24)}});
    // The speed is recorded on every route, but the call fails on kernel HCI.
    return route == FAKE_KERNEL_HCI ? -1 : 0;
}
int32_t fake_close(uint64_t) { return 0; }
void fake_flush(uint64_t) {}
void fake_spam(uint64_t) {}

constexpr hci_transport_ops fake_ops = {fake_send_bytes, fake_write_packet, fake_poll,  fake_send_command,
                                        fake_read_event, fake_set_speed,    fake_close, fake_flush,
                                        fake_spam};

// Sends a command through the current device's ops, then reads events until one has the wanted
// event code. Others are discarded. The reply gets the event's parameters without its 2-byte
// header.
int fake_send_command_wait(uint16_t opcode, const void *params, size_t plen, void *reply, size_t *reply_len,
                           uint8_t wait_event)
{
    // The parameter length must fit in the one length byte.
    if (plen >= 256)
        return 1;
    uint8_t buffer[258] = {static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8),
                           static_cast<uint8_t>(plen)};
    std::memcpy(buffer + 3, params, plen);
    current_device.ops.send_command(current_device.handle, buffer, plen + 3);
    // Without a reply buffer the call returns at once, without reading any event.
    if (reply == nullptr)
        return 0;
    for (;;) {
        uint64_t length = 0;
        // A failed read, such as an empty queue on the fake, ends the wait with -1.
        if (current_device.ops.read_event(current_device.handle, buffer, sizeof buffer, &length) != 0)
            return -1;
        if (buffer[0] == wait_event)
            break;
    }
    std::memcpy(reply, buffer + 2, buffer[1]);
    *reply_len = buffer[1];
    return 0;
}

// Returns 6 for an unknown name. Otherwise it hands over a malloc'd copy of at least one byte, so
// an empty set still gives a non-null pointer, with its length cut to 16 bits.
int blob(const char *name, uint8_t **copy, uint16_t *length)
{
    auto b = world.blobs.find(name);
    if (b == world.blobs.end())
        return 6;
    *copy = static_cast<uint8_t *>(std::malloc(std::max<size_t>(b->second.size(), 1)));
    std::memcpy(*copy, b->second.data(), b->second.size());
    *length = static_cast<uint16_t>(b->second.size());
    return 0;
}

// The shared services, each answered from the fake world.
platform_services test_platform()
{
    platform_services s = platform_services_default();
    // Absent optional values come back as null pointers rather than empty strings.
    s.chip_name = [] { return world.chip ? world.chip->c_str() : nullptr; };
    s.product_hash = [] { return world.hash ? world.hash->c_str() : nullptr; };
    s.manufacturer = [] { return world.manufacturer; };
    s.device_name = [](char *area, size_t size) {
        std::snprintf(area, size, "%s", world.host_name.c_str());
        return 0;
    };
    s.transport_speed = [] { return world.speed; };
    // Without a MAC in the world the lookup fails with 6, which is what makes -A fail.
    s.local_mac_address = [](uint8_t address[6]) {
        if (!world.mac)
            return 6;
        std::memcpy(address, world.mac->data(), 6);
        return 0;
    };
    s.property = [](std::string_view key) -> std::optional<os_property> {
        auto p = world.properties.find(std::string(key));
        if (p == world.properties.end())
            return std::nullopt;
        os_property answer;
        answer.type = OS_PROPERTY_TEXT;
        answer.bytes.assign(p->second.begin(), p->second.end());
        return answer;
    };
    s.device_is_one_of = [](std::span<const std::string_view>) { return world.listed_device; };
    s.send_command_wait = fake_send_command_wait;
    // Reads advance a cursor through the image. At the end, a read returns 0 and rewinds, so the
    // next read starts over. For example, a 10-byte image read 4 at a time gives 4, 4, 2, 0.
    s.catalogue_read = [](uint32_t length, uint8_t *destination) -> int32_t {
        if (!world.image)
            return -1;
        const uint32_t size = static_cast<uint32_t>(world.image->size());
        if (world.cursor >= size) {
            world.cursor = 0;
            return 0;
        }
        const uint32_t n = std::min(length, size - world.cursor);
        std::memcpy(destination, world.image->data() + world.cursor, n);
        world.cursor += n;
        return static_cast<int32_t>(n);
    };
    s.catalogue_rewind = []() -> int32_t {
        if (!world.image)
            return -1;
        world.cursor = 0;
        return 0;
    };
    s.catalogue_size = []() -> int32_t { return world.image ? static_cast<int32_t>(world.image->size()) : -1; };
    s.catalogue_default_file = [] { return world.default_file ? world.default_file->c_str() : nullptr; };
    s.current_file_set = [](const char *text) { world.current_file = text; };
    s.current_file_get = [] { return world.current_file.c_str(); };
    s.regulatory_get = [](const char *, uint8_t *destination, size_t capacity) -> int32_t {
        // Fails with 22 when there is no blob or it would not fit the caller's buffer.
        if (!world.regulatory_blob || world.regulatory_blob->size() > capacity)
            return 22;
        std::memcpy(destination, world.regulatory_blob->data(), world.regulatory_blob->size());
        return 0;
    };
    // Pauses do nothing, so timed waits in the bcm code cost no test time.
    s.pause_ms = [](uint32_t) {};
    return s;
}

// The Broadcom-only services.
bcm_services test_services()
{
    bcm_services s = bcm_services_default();
    s.quinta_calibration = [](uint8_t **c, uint16_t *l) { return blob("quinta", c, l); };
    s.quinta_calibration_bf = [](uint8_t **c, uint16_t *l) { return blob("quinta_bf", c, l); };
    s.tx_calibration = [](uint8_t **c, uint16_t *l) { return blob("tx", c, l); };
    s.tx_calibration_ext = [](uint8_t **c, uint16_t *l) { return blob("tx_ext", c, l); };
    s.rx_calibration = [](uint8_t **c, uint16_t *l) { return blob("rx", c, l); };
    // Fails with 22 unless the table's size is exactly the expected size.
    s.regulatory_load_ptb = [](int32_t expected, uint8_t *destination) -> int32_t {
        if (!world.ptb || static_cast<int32_t>(world.ptb->size()) != expected)
            return 22;
        std::memcpy(destination, world.ptb->data(), world.ptb->size());
        return 0;
    };
    // Records every PCIe image and answers with the result the test chose.
    s.pcie_send_image = [](const uint8_t *image, size_t size) {
        world.pcie_images.emplace_back(image, image + size);
        return world.pcie_result;
    };
    // A pointer into the world, so edits to `world.release` such as use_release_136 reach the next
    // command.
    s.release = &world.release;
    return s;
}

} // namespace

// Keeps H4 commands from every path except raw byte writes, which carry speed changes and other
// non-command bytes.
std::vector<fake_bcm_packet> fake_bcm_chip::commands() const
{
    std::vector<fake_bcm_packet> out;
    for (const fake_bcm_packet &p : received)
        if (p.via != VIA_SEND_BYTES && p.bytes.size() >= 4 && p.bytes[0] == 0x01)
            out.push_back(p);
    return out;
}

std::vector<uint16_t> fake_bcm_chip::opcodes() const
{
    std::vector<uint16_t> out;
    for (const fake_bcm_packet &p : commands())
        out.push_back(p.opcode());
    return out;
}

void BcmTest::SetUp()
{
    chip = fake_bcm_chip{};
    // Chip and world are reset before the services that read them are installed.
    world = fake_bcm_world{};
    world.release = strelkit_release;
    world.release.bcm_serial_flash_option = true;
    world.release.bcm_intel_hex_loader = true;
    world.release.bcm_newer_chips = true;
    platform_svc = test_platform();
    bcm_svc = test_services();
    bcm_reset_state();
    hci_device_reset(current_device);
    hci_owed_answers_forget(); // a chip of its own owes nothing
}

void BcmTest::TearDown()
{
    // Closing the socket pair and clearing partial input come before the device reset.
    close_device();
    hci_device_reset(current_device);
    platform_svc = platform_services_default();
    bcm_svc = bcm_services_default();
    bcm_reset_state();
}

void BcmTest::open_route(fake_route r)
{
    // Closes any earlier line first, so switching routes within a test leaks no descriptor.
    close_device();
    route = r;
    current_device.ops = fake_ops;
    current_device.is_open = 1;
    current_device.pcie_open = 0;
    current_device.handle = 0;
    if (r == FAKE_UART) {
        // The chip's end is made non-blocking so that drain_line can read until empty without
        // hanging.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line), 0);
        ::fcntl(line[1], F_SETFL, O_NONBLOCK);
        current_device.handle = static_cast<uint64_t>(line[0]);
        std::strcpy(current_device.name, "UART - fake");
        current_device.binding = HCI_BINDING_UART;
    } else if (r == FAKE_KERNEL_HCI) {
        std::strcpy(current_device.name, "OrvexBT HCI device");
        current_device.binding = HCI_BINDING_KERNEL_HCI;
    } else {
        std::strcpy(current_device.name, "PCIE");
        current_device.binding = HCI_BINDING_PCIE;
        current_device.pcie_open = 1;
    }
}

void BcmTest::close_device()
{
    // Both ends are closed and set to -1, which drain_line and later calls treat as no line.
    for (int &fd : line) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    line_input.clear();
    current_device.is_open = 0;
    current_device.pcie_open = 0;
}

void BcmTest::use_release_136()
{
    world.release.release = 136;
    world.release.bcm_serial_flash_option = false;
    world.release.bcm_intel_hex_loader = false;
    world.release.bcm_newer_chips = false;
}

std::string BcmTest::log() const
{
    std::ifstream in(root_.at("log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void BcmTest::write_file(const std::string &path, const std::vector<uint8_t> &bytes) const
{
    // Missing parent directories are created first, so a test can write into a fresh device root.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

BcmTest::outcome BcmTest::bcm(std::vector<std::string> words, bool with_reply)
{
    // `words` is a by-value copy, so the char pointers taken from it stay valid for the whole
    // call.
    words.insert(words.begin(), "bcm");
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    char *reply = nullptr;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = strelkit_command_bcm(static_cast<int>(words.size()), argv.data(), with_reply ? &reply : nullptr);
    // Flushing before the captures are read makes sure buffered output lands in the result.
    std::fflush(stdout);
    std::fflush(stderr);
    outcome o{result, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr(),
              reply != nullptr ? reply : ""};
    // The reply is released with free, so it is expected to come from malloc. It stays null when
    // no reply was asked for.
    std::free(reply);
    return o;
}
