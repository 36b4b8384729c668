/*
 * Looks at a path before opening it, so that only regular files are ever opened, and tells a
 * missing file apart from a link that leads nowhere or loops.
 */
#include "os/regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

bool os_nothing_at(const std::string &path)
{
    const int error = errno;
    struct stat st {};
    // The errno saved from the failed stat decides loops: ELOOP means a link chain exists. A
    // dangling link makes lstat succeed on the link itself.
    const bool something = ::lstat(path.c_str(), &st) == 0 || error == ELOOP;
    errno = error;
    return !something;
}

os_regular_file_result os_open_regular_file(const std::string &path, os_unique_fd &fd)
{
    fd.reset();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return os_nothing_at(path) ? OS_REGULAR_FILE_MISSING : OS_REGULAR_FILE_FAILED;
    if (!S_ISREG(st.st_mode))
        return OS_REGULAR_FILE_NOT_REGULAR;
    // Non-blocking and checked again: the path may have changed since.
    os_unique_fd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!opened)
        return errno == ENOENT || errno == ENOTDIR ? OS_REGULAR_FILE_MISSING : OS_REGULAR_FILE_FAILED;
    if (::fstat(opened.get(), &st) != 0)
        return OS_REGULAR_FILE_FAILED;
    if (!S_ISREG(st.st_mode))
        return OS_REGULAR_FILE_NOT_REGULAR;
    fd = std::move(opened);
    return OS_REGULAR_FILE_OPENED;
}
