#pragma once
// A pseudo-terminal that stands for the UART: the tool opens the slave
// through <root>/run/strelkit/kctl/<name>, the test plays the chip on the
// master side.
#include "test_packets.h"
#include "temp_device_root.h"

#include <asm/termbits.h>
#include <string>

class pty_line {
public:
    explicit pty_line(const temp_device_root &root, const std::string &control = "test.uart");
    ~pty_line();
    pty_line(const pty_line &) = delete;
    pty_line &operator=(const pty_line &) = delete;

    const std::string &control() const { return control_; }
    const std::string &slave_path() const { return slave_path_; }
    // What the tool sees of the line (read on the slave side).
    termios2 attributes() const;
    // The chip writes octets to the host.
    void chip_writes(const octets &data) const;
    // Everything the host wrote so far that arrived at the chip.
    octets chip_reads() const;
    void hang_up();

private:
    std::string control_;
    std::string slave_path_;
    int master_ = -1;
    int slave_ = -1;
};
