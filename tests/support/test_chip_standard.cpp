// The standard rows every family takes: the identity a test gave, and the
// name the tool writes.
#include "test_chip.h"

#include <cstring>

namespace {

// Without a version given by the test the row declines, and the family decides what a missing
// answer looks like. The 8 return bytes are HCI version, revision, LMP version, manufacturer and
// subversion, the 16-bit ones little-endian.
bool local_version(test_chip &chip, const test_chip_packet &, test_answer &answer)
{
    if (!chip.version)
        return false;
    const test_chip_version &v = *chip.version;
    answer.returned = {v.hci_version};
    le_append16(answer.returned, v.revision);
    answer.returned.push_back(v.lmp_version);
    le_append16(answer.returned, v.manufacturer);
    le_append16(answer.returned, v.subversion);
    return true;
}

bool local_name(test_chip &chip, const test_chip_packet &, test_answer &answer)
{
    if (!chip.local_name)
        return false;
    answer.returned.assign(chip.local_name->begin(), chip.local_name->end());
    // The name is padded with NULs, or cut, to the 248-byte field.
    answer.returned.resize(248, 0);
    return true;
}

bool bd_addr(test_chip &chip, const test_chip_packet &, test_answer &answer)
{
    if (!chip.bd_addr)
        return false;
    // Read BD_ADDR answers least significant byte first.
    answer.returned.assign(chip.bd_addr->rbegin(), chip.bd_addr->rend());
    return true;
}

bool write_local_name(test_chip &chip, const test_chip_packet &command, test_answer &)
{
    const octets p = command.params();
    std::string name(p.begin(), p.end());
    // The name ends at its first NUL: parameters "AB\0\0" store "AB".
    name.resize(std::strlen(name.c_str()));
    chip.local_name = name;
    return true;
}

constexpr test_chip_row rows[] = {
    {HCI_OP_READ_LOCAL_VERSION, local_version},
    {HCI_OP_READ_LOCAL_NAME, local_name},
    {HCI_OP_READ_BD_ADDR, bd_addr},
    {HCI_OP_WRITE_LOCAL_NAME, write_local_name},
};

} // namespace

bool test_chip_answer_by(std::span<const test_chip_row> rows, test_chip &chip, const test_chip_packet &command,
                         test_answer &answer)
{
    // The first row with the command's opcode answers, and its result is returned; no row means
    // false.
    for (const test_chip_row &r : rows)
        if (r.opcode == command.opcode())
            return r.answer(chip, command, answer);
    return false;
}

bool test_standard_rows(test_chip &chip, const test_chip_packet &command, test_answer &answer)
{
    return test_chip_answer_by(rows, chip, command, answer);
}

void test_standard_family(test_chip &chip, const test_chip_packet &command, test_answer &answer)
{
    // Here an unknown command gets no event at all.
    if (!test_standard_rows(chip, command, answer))
        answer.event = 0;
}
