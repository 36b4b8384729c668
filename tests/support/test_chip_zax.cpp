// The rows of a chip of the maker's own family: what it reports, the
// settings it keeps; the standard rows after them, and every other command
// taken with status 0 but the image record that gets no answer.
#include "test_chip.h"

#include <cstring>

namespace {

bool status_block(test_chip &chip, const test_chip_packet &, test_answer &answer)
{
    test_zax_status &s = chip.zax.status;
    octets &out = answer.returned;
    out = {s.major, s.minor};
    if (s.has_patch())
        out.push_back(s.patch);
    out.insert(out.end(), s.fields.begin(), s.fields.end());
    // Parameter length = 4 (packets, opcode, status) + return parameters.
    out.resize(s.parameter_length > 4 ? s.parameter_length - 4u : 0u, 0);
    return true;
}

bool firmware_versions(test_chip &chip, const test_chip_packet &, test_answer &answer)
{
    for (uint16_t v : chip.zax.mac_version)
        le_append16(answer.returned, v);
    for (uint16_t v : chip.zax.phy_version)
        le_append16(answer.returned, v);
    return true;
}

bool set_speed(test_chip &chip, const test_chip_packet &command, test_answer &)
{
    const octets p = command.params();
    if (p.size() == 4)
        chip.zax.speed = le_get32(p, 0);
    return true;
}

bool set_address(test_chip &chip, const test_chip_packet &command, test_answer &)
{
    const octets p = command.params();
    if (p.size() == 6)
        std::memcpy(chip.zax.address.data(), p.data(), 6);
    return true;
}

bool unanswered(test_chip &, const test_chip_packet &, test_answer &answer)
{
    answer.event = 0;
    return true;
}

constexpr test_chip_row rows[] = {
    {ZAX_OP_SYSTEM_STATUS, status_block}, {ZAX_OP_FIRMWARE_VERSIONS, firmware_versions},
    {ZAX_OP_SET_UART_SPEED, set_speed},   {ZAX_OP_WRITE_BD_ADDR, set_address},
    {ZAX_OP_UNANSWERED_RECORD, unanswered},
};

} // namespace

void test_zax_status::set_u32(size_t field, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        fields[field + i] = static_cast<uint8_t>(value >> (8 * i));
}

bool test_zax_status::has_patch() const
{
    if (major == 8 && minor == 32)
        return false;
    return major > 1 || (major == 1 && minor >= 11);
}

void test_zax_family(test_chip &chip, const test_chip_packet &command, test_answer &answer)
{
    if (!test_chip_answer_by(rows, chip, command, answer))
        test_standard_rows(chip, command, answer);
}
