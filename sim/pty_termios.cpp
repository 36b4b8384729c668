/*
 * Reads and sets a terminal's speed and raw mode through the termios2 ioctls, and stops or
 * restarts its output; each call returns false when its ioctl fails.
 */
#include "pty_termios.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

bool sim_pty_host_speed(int fd, uint32_t *speed)
{
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    *speed = t.c_ospeed;
    return true;
}

bool sim_pty_make_raw(int fd, uint32_t speed)
{
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Clearing both CBAUD fields and setting BOTHER makes the kernel take c_ispeed and c_ospeed as
    // plain numbers.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = speed;
    t.c_ospeed = speed;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return ioctl(fd, TCSETS2, &t) == 0;
}

bool sim_pty_stop_output(int fd, bool stopped)
{
    return ioctl(fd, TCXONC, stopped ? TCOOFF : TCOON) == 0;
}
