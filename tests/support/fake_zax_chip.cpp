/*
 * Simulates a chip for the zax transport tests. Every packet the host sends is recorded in
 * received, and each command packet (first byte 0x01, at least 4 bytes) gets a Command Complete
 * event queued on chip.events. The answer's contents come from a per-opcode table and are then
 * bent by the chip's settings: silent opcodes, reasons, statuses, answer_as opcodes and unrelated
 * events sent first. fake_zax_install points a file-wide active pointer at one chip and fills
 * current_device with these ops. Every op goes through active and not the handle, so one chip at a
 * time is installed until fake_zax_remove clears it.
 */
#include "fake_zax_chip.h"

#include "os/little_endian.h"
#include "transport/hci_device.h"
#include "transport/hci_exchange.h"
#include "transport/hci_opcodes.h"

#include <cstring>

namespace {

// Set by fake_zax_install and cleared by fake_zax_remove; the ops dereference it, so they may run
// only while a chip is installed.
fake_zax_chip *active = nullptr;

// Return parameters after the status, one row per command the chip knows.
using answer_builder = std::vector<uint8_t> (*)(fake_zax_chip &chip, const fake_zax_packet &command);

std::vector<uint8_t> status_block(fake_zax_chip &chip, const fake_zax_packet &)
{
    fake_zax_status &s = chip.status;
    std::vector<uint8_t> out{s.major, s.minor};
    // has_patch decides whether a patch byte sits between minor and the fields.
    if (s.has_patch())
        out.push_back(s.patch);
    out.insert(out.end(), s.fields.begin(), s.fields.end());
    // Parameter length = 4 (packets, opcode, status) + return parameters.
    out.resize(s.parameter_length > 4 ? s.parameter_length - 4u : 0u, 0);
    return out;
}

std::vector<uint8_t> firmware_versions(fake_zax_chip &chip, const fake_zax_packet &)
{
    std::vector<uint8_t> out;
    for (uint16_t v : chip.mac_version)
        le_append16(out, v);
    for (uint16_t v : chip.phy_version)
        le_append16(out, v);
    return out;
}

std::vector<uint8_t> bd_addr(fake_zax_chip &chip, const fake_zax_packet &)
{
    // Read BD_ADDR answers least significant byte first.
    return {chip.stored_address.rbegin(), chip.stored_address.rend()};
}

std::vector<uint8_t> local_version(fake_zax_chip &chip, const fake_zax_packet &)
{
    std::vector<uint8_t> out{0x08};
    le_append16(out, 0x0100);
    out.push_back(0x08);
    le_append16(out, chip.manufacturer);
    le_append16(out, chip.lmp_subversion);
    return out;
}

std::vector<uint8_t> set_speed(fake_zax_chip &chip, const fake_zax_packet &command)
{
    auto p = command.params();
    // Only a block of exactly 4 bytes changes the speed; any other size is still answered but
    // changes nothing.
    if (p.size() == 4)
        chip.speed = le_get32(p, 0);
    return {};
}

std::vector<uint8_t> set_address(fake_zax_chip &chip, const fake_zax_packet &command)
{
    auto p = command.params();
    if (p.size() == 6)
        std::memcpy(chip.address.data(), p.data(), 6);
    return {};
}

std::vector<uint8_t> write_name(fake_zax_chip &chip, const fake_zax_packet &command)
{
    auto p = command.params();
    chip.name.assign(p.begin(), p.end());
    // The name is cut at its first zero byte, so a padded name keeps only its text.
    chip.name.resize(std::strlen(chip.name.c_str()));
    return {};
}

struct command_row {
    uint16_t opcode;
    answer_builder answer;
};
constexpr command_row command_rows[] = {
    {ZAX_OP_SYSTEM_STATUS, status_block},      {ZAX_OP_FIRMWARE_VERSIONS, firmware_versions},
    {HCI_OP_READ_BD_ADDR, bd_addr},            {HCI_OP_READ_LOCAL_VERSION, local_version},
    {ZAX_OP_SET_UART_SPEED, set_speed},        {ZAX_OP_WRITE_BD_ADDR, set_address},
    {HCI_OP_WRITE_LOCAL_NAME, write_name},
};

void answer(fake_zax_chip &chip, const fake_zax_packet &command)
{
    const uint16_t opcode = command.opcode();
    if (opcode == ZAX_OP_UNANSWERED_RECORD || chip.silent.count(opcode) != 0)
        return;
    std::vector<uint8_t> returns;
    // An opcode with no row still gets a Command Complete, with no return parameters.
    for (const command_row &row : command_rows)
        if (row.opcode == opcode)
            returns = row.answer(chip, command);
    // A reason byte, when one is set, comes first among the return parameters, right after the
    // status.
    if (auto reason = chip.reason_of.find(opcode); reason != chip.reason_of.end())
        returns.insert(returns.begin(), reason->second);
    // These events are queued ahead of the answer, once for every command answered.
    for (int i = 0; i < chip.unrelated_events_first; ++i)
        chip.events.push_back(completed_packets());
    const auto as = chip.answer_as.find(opcode);
    const uint16_t answered = as != chip.answer_as.end() ? as->second : opcode;
    const auto st = chip.status_of.find(opcode);
    // The second byte is a placeholder until the length is known below.
    std::vector<uint8_t> event{0x0E, 0, 0x01};
    le_append16(event, answered);
    event.push_back(st != chip.status_of.end() ? st->second : 0);
    event.insert(event.end(), returns.begin(), returns.end());
    // The length counts everything after the code and length bytes; an answer with only a status
    // gives 4.
    event[1] = static_cast<uint8_t>(event.size() - 2);
    chip.events.push_back(event);
}

void take(fake_zax_chip &chip, fake_zax_via via, std::vector<uint8_t> bytes)
{
    chip.received.push_back({via, bytes});
    // Only packets with first byte 0x01 and room for an opcode and a length are answered; any
    // other packet is only recorded.
    if (bytes.size() >= 4 && bytes[0] == 0x01)
        answer(chip, chip.received.back());
}

int32_t fake_write_packet(uint64_t, const uint8_t *packet, uint64_t length)
{
    // The whole packet arrives, first byte included; write_result lets a test make the write
    // report failure after the chip has taken it.
    take(*active, FAKE_ZAX_WRITE_PACKET, {packet, packet + length});
    return active->write_result;
}

int32_t fake_send_command(uint64_t, const uint8_t *command, uint64_t length)
{
    // send_command passes no leading byte, so 0x01 is added to make it look like a written packet.
    std::vector<uint8_t> bytes{0x01};
    bytes.insert(bytes.end(), command, command + length);
    take(*active, FAKE_ZAX_SEND_COMMAND, bytes);
    return 0;
}

int32_t fake_read_event(uint64_t, uint8_t *buffer, uint64_t capacity, uint64_t *length_out)
{
    fake_zax_chip &chip = *active;
    *length_out = 0;
    // A negative reads_before_failure means no limit; otherwise every read after that many fails.
    if (chip.reads_before_failure >= 0 && chip.reads >= chip.reads_before_failure)
        return -1;
    ++chip.reads;
    if (chip.events.empty())
        return -1; // a silent chip: the line has nothing more
    std::vector<uint8_t> event = chip.events.front();
    chip.events.pop_front();
    const size_t n = event.size() < capacity ? event.size() : capacity;
    std::memcpy(buffer, event.data(), n);
    // By default length_out is the parameter length; with reports_whole_event it also counts the
    // code and length bytes, capped at capacity.
    const uint64_t parameters = event.size() >= 2 ? event[1] : 0;
    *length_out = chip.reports_whole_event ? std::min<uint64_t>(parameters + 2, capacity) : parameters;
    return 0;
}

int32_t fake_set_speed(uint64_t, uint32_t baud)
{
    // Records the host side's speed, kept apart from chip.speed, which only the set-speed command
    // changes.
    active->host_speed = baud;
    return 0;
}
int32_t fake_send_bytes(uint64_t, const uint8_t *, uint64_t) { return -1; }
int32_t fake_poll(uint64_t) { return 0; }
int32_t fake_close(uint64_t) { return 0; }
void fake_flush(uint64_t) {}
void fake_spam(uint64_t) {}

constexpr hci_transport_ops fake_ops = {
    fake_send_bytes, fake_write_packet, fake_poll, fake_send_command, fake_read_event,
    fake_set_speed,  fake_close,        fake_flush, fake_spam,
};

} // namespace

void fake_zax_status::set_u32(size_t field, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        fields[field + i] = static_cast<uint8_t>(value >> (8 * i));
}

bool fake_zax_status::has_patch() const
{
    if (major == 8 && minor == 32)
        return false;
    // For example 1.10 has no patch byte, 1.11 and 2.0 have one, and 8.32 is the exception.
    return major > 1 || (major == 1 && minor >= 11);
}

std::vector<uint16_t> fake_zax_chip::opcodes() const
{
    std::vector<uint16_t> out;
    // Packets under 3 bytes carry no opcode and are skipped.
    for (const fake_zax_packet &p : received)
        if (p.bytes.size() >= 3)
            out.push_back(p.opcode());
    return out;
}

std::vector<fake_zax_packet> fake_zax_chip::of(uint16_t opcode) const
{
    std::vector<fake_zax_packet> out;
    for (const fake_zax_packet &p : received)
        if (p.bytes.size() >= 3 && p.opcode() == opcode)
            out.push_back(p);
    return out;
}

void fake_zax_install(fake_zax_chip &chip, hci_binding binding, uint64_t handle)
{
    active = &chip;
    // The reset comes first, so no field of a previous device carries over into this one.
    hci_device_reset(current_device);
    hci_owed_answers_forget(); // a chip of its own owes nothing
    const char *name = binding == HCI_BINDING_UART ? "UART - fake" : binding == HCI_BINDING_PCIE ? "PCIE" : "OrvexBT HCI device";
    std::strncpy(current_device.name, name, sizeof current_device.name - 1);
    current_device.binding = binding;
    current_device.pcie_open = binding == HCI_BINDING_PCIE ? 1 : 0;
    current_device.handle = handle;
    current_device.is_open = 1;
    current_device.ops = fake_ops;
}

void fake_zax_remove()
{
    // Resetting the device before clearing active leaves no ops installed that would reach a null
    // chip.
    hci_device_reset(current_device);
    active = nullptr;
}
