// A Broadcom chip takes every command with status 0 (the return parameters
// a test gives come in place of none); after download mode a UART line
// carries the chip's announcement.
#include "test_chip.h"

namespace {

bool download_mode(test_chip &chip, const test_chip_packet &, test_answer &)
{
    if (test_chip_binding() != HCI_BINDING_UART)
        return true;
    test_chip_line_write(chip.bcm.announcement);
    if (chip.bcm.line_ends_after_announcement)
        test_chip_line_end();
    return true;
}

constexpr test_chip_row rows[] = {
    {BCM_OP_DOWNLOAD_MINIDRIVER, download_mode},
};

} // namespace

void test_bcm_family(test_chip &chip, const test_chip_packet &command, test_answer &answer)
{
    if (!test_chip_answer_by(rows, chip, command, answer))
        test_standard_rows(chip, command, answer);
}
