// A Broadcom chip takes every command with status 0 (the return parameters
// a test gives come in place of none); after download mode a UART line
// carries the chip's announcement.
#include "test_chip.h"

namespace {

void download_mode(test_chip &chip, const test_chip_packet &, test_answer &)
{
    if (test_chip_binding() != HCI_BINDING_UART)
        return;
    test_chip_line_write(chip.bcm.announcement);
    if (chip.bcm.line_ends_after_announcement)
        test_chip_line_end();
}

struct row {
    uint16_t opcode;
    void (*answer)(test_chip &chip, const test_chip_packet &command, test_answer &answer);
};
constexpr row rows[] = {
    {BCM_OP_DOWNLOAD_MINIDRIVER, download_mode},
};

} // namespace

void test_bcm_family(test_chip &chip, const test_chip_packet &command, test_answer &answer)
{
    for (const row &r : rows) {
        if (r.opcode == command.opcode()) {
            r.answer(chip, command, answer);
            return;
        }
    }
    test_standard_rows(chip, command, answer);
}
