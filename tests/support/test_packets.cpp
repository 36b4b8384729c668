/*
 * Builds HCI byte strings by hand: commands in H4 form, events and their H4 form, Command Complete
 * and Command Status answers, and hex text for messages. Command Complete and the version and name
 * answers build on event_of, which adds the code and length byte.
 */
#include "test_packets.h"

#include "transport/hci_opcodes.h"

#include <cstdio>

// Each int keeps its low eight bits, e.g. 300 becomes 44 and -1 becomes 255.
octets octets_from_ints(std::initializer_list<int> values)
{
    octets out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

octets join(std::initializer_list<octets> parts)
{
    octets out;
    for (const octets &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

octets h4(uint16_t opcode, const octets &params)
{
    // The opcode goes low byte first, e.g. 0x0C03 gives 01 03 0C followed by the length byte.
    octets out{0x01, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8),
               static_cast<uint8_t>(params.size())};
    out.insert(out.end(), params.begin(), params.end());
    return out;
}

octets event_of(uint8_t code, const octets &parameters)
{
    octets event{code, static_cast<uint8_t>(parameters.size())};
    event.insert(event.end(), parameters.begin(), parameters.end());
    return event;
}

octets h4_event(uint8_t code, const octets &parameters)
{
    octets packet{0x04};
    const octets event = event_of(code, parameters);
    packet.insert(packet.end(), event.begin(), event.end());
    return packet;
}

octets command_complete(uint16_t opcode, uint8_t status, const octets &returned)
{
    // The first byte says one command packet may follow; then come the opcode low byte first, the
    // status, and the return parameters.
    octets parameters{1, static_cast<uint8_t>(opcode & 0xFF), static_cast<uint8_t>(opcode >> 8), status};
    parameters.insert(parameters.end(), returned.begin(), returned.end());
    return event_of(0x0E, parameters);
}

octets command_complete(uint16_t opcode, uint8_t status, std::initializer_list<uint8_t> returned)
{
    return command_complete(opcode, status, octets(returned));
}

octets command_status(uint16_t opcode, uint8_t status)
{
    // Unlike Command Complete, the status comes before the packet count and opcode.
    return event_of(0x0F, {status, 1, static_cast<uint8_t>(opcode & 0xFF), static_cast<uint8_t>(opcode >> 8)});
}

octets completed_packets() { return {0x13, 0x05, 0x01, 0x01, 0x00, 0x01, 0x00}; }

octets version_complete(uint8_t hci_version, uint16_t revision, uint8_t lmp_version, uint16_t manufacturer,
                        uint16_t subversion)
{
    return command_complete(HCI_OP_READ_LOCAL_VERSION, 0,
                            {hci_version, static_cast<uint8_t>(revision & 0xFF), static_cast<uint8_t>(revision >> 8),
                             lmp_version, static_cast<uint8_t>(manufacturer & 0xFF),
                             static_cast<uint8_t>(manufacturer >> 8), static_cast<uint8_t>(subversion & 0xFF),
                             static_cast<uint8_t>(subversion >> 8)});
}

octets name_complete(const std::string &name, size_t field)
{
    octets returned(name.begin(), name.end());
    // The name is padded with NULs or cut to `field` bytes.
    returned.resize(field, 0);
    return command_complete(HCI_OP_READ_LOCAL_NAME, 0, returned);
}

std::string hex(const octets &data)
{
    std::string text;
    for (uint8_t b : data) {
        char piece[4];
        // Each byte but the first is preceded by a space; the four-byte buffer holds space, two
        // digits and the NUL.
        std::snprintf(piece, sizeof piece, "%s%02X", text.empty() ? "" : " ", b);
        text += piece;
    }
    return text;
}
