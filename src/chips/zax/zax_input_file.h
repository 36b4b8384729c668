#pragma once
// The one open-file slot of HCD and MSF file reads, and its owner.
#include "os/unique_fd.h"

#include <utility>

// The descriptor of the file being read; -1 when none is open.
extern int zax_input_file;

// Fills the slot while it lives: the file is closed and the slot emptied when
// it goes. A descriptor that did not open leaves the slot empty.
struct zax_input_file_slot {
    os_unique_fd file;
    explicit zax_input_file_slot(os_unique_fd fd) : file(std::move(fd)) { zax_input_file = file.get(); }
    zax_input_file_slot(const zax_input_file_slot &) = delete;
    zax_input_file_slot &operator=(const zax_input_file_slot &) = delete;
    ~zax_input_file_slot() { zax_input_file = -1; }
};
