/*
 * Opens a pseudo-terminal pair and links the slave under the device root's control path, where the
 * tool opens it. The test acts as the chip on the master side: it writes to the host, reads what
 * arrived, or hangs up.
 */
#include "pty_line.h"

#include "test_socket_io.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

pty_line::pty_line(const temp_device_root &root, const std::string &control) : control_(control)
{
    char name[256] = {};
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // If any step fails, the constructor returns early, leaving slave_ at -1 and making no link.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0)
        return;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    slave_path_ = name;
    root.link("run/strelkit/kctl/" + control, name);
}

pty_line::~pty_line()
{
    if (master_ >= 0)
        close(master_);
    if (slave_ >= 0)
        close(slave_);
}

termios2 pty_line::attributes() const
{
    termios2 tio{};
    ioctl(slave_, TCGETS2, &tio);
    return tio;
}

void pty_line::chip_writes(const octets &data) const
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t put = write(master_, data.data() + done, data.size() - done);
        // Partial writes are continued and EINTR is retried; any other failure stops the write
        // silently.
        if (put <= 0 && errno != EINTR)
            return;
        if (put > 0)
            done += static_cast<size_t>(put);
    }
}

octets pty_line::chip_reads() const { return test_read_arrived(master_, 50); }

void pty_line::hang_up()
{
    close(master_);
    // Setting it to -1 keeps the destructor from closing it a second time.
    master_ = -1;
}
