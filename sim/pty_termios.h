#pragma once
// Terminal settings of the simulated UART, through termios2 (any speed).
// Kept apart because <asm/termbits.h> and <termios.h> cannot meet.
#include <cstdint>

// The speed the host set on the terminal; on a pseudo-terminal master this
// reads the slave's settings, which is where the host sets them.
bool sim_pty_host_speed(int fd, uint32_t *speed);
// Raw mode, 8 data bits, the given speed.
bool sim_pty_make_raw(int fd, uint32_t speed);
// Stops or restarts the terminal's output, as a flow control stop does: the
// host's writes to the slave then wait, and poll reports it not writable.
bool sim_pty_stop_output(int fd, bool stopped);
