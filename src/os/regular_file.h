#pragma once
// Opening a file that the tool finds by a fixed name (its configuration
// folder): a FIFO there would block the open, a device would be read for
// ever, a folder would pass for an empty file. Only a regular file is
// opened, without blocking, and anything else is no file.
#include "os/unique_fd.h"

#include <string>

enum os_regular_file_result {
    OS_REGULAR_FILE_OPENED,
    OS_REGULAR_FILE_MISSING,     // nothing found at the path
    OS_REGULAR_FILE_NOT_REGULAR, // a folder, FIFO, device or socket: left unopened
    OS_REGULAR_FILE_FAILED,      // a regular file that would not open, or a link that leads to
                                 // nothing or loops (errno tells: ENOENT, ELOOP)
};

// Opens `path` for reading into `fd` (close-on-exec) when it is a regular
// file, links followed. The file is looked at before it is opened, so a
// device in its place is never opened at all.
os_regular_file_result os_open_regular_file(const std::string &path, os_unique_fd &fd);

// Right after a stat of `path` that failed: true when nothing at all is
// there, so that a truly absent file stays silent; false for a link there
// that leads to nothing or loops. errno is kept.
bool os_nothing_at(const std::string &path);
