/*
 * Formats records, flattens each one to a single line, and sends it to syslog. When
 * STRELKIT_LOG_FILE is set, it also appends the record to that file. Both public entry points go
 * through emit, which leaves errno as it found it.
 */
#include "os/log.h"

#include "os/unique_fd.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

int syslog_priority(os_log_level level)
{
    switch (level) {
    case OS_LOG_INFO: return LOG_INFO;
    case OS_LOG_DEBUG: return LOG_DEBUG;
    case OS_LOG_ERROR: return LOG_ERR;
    case OS_LOG_DEFAULT: break;
    }
    // OS_LOG_DEFAULT, and any value outside the enum, maps to LOG_NOTICE.
    return LOG_NOTICE;
}

// Records are single lines: trailing newlines go, inner ones become "\n".
std::string one_line(std::string text)
{
    // Only newlines are escaped, so an inner "\r" passes through unchanged.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

void emit(const os_log_handle &handle, os_log_level level, std::string message)
{
    // errno is restored at the end, so logging never changes what the caller sees in errno.
    int saved_errno = errno;
    message = one_line(std::move(message));
    // The message is passed as the argument of "%s", so percent signs inside it are not read as
    // format.
    syslog(syslog_priority(level), "[%s:%s] %s", handle.subsystem, handle.category, message.c_str());
    if (const char *path = secure_getenv("STRELKIT_LOG_FILE"); path != nullptr && *path != '\0') {
        std::string line = std::string(os_log_level_name(level)) + " " + handle.subsystem + " " +
                           handle.category + " " + message + "\n";
        // Non-blocking: a FIFO without a reader, or a full one, loses the
        // record instead of stopping the tool.
        const os_unique_fd fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
        // A failed open drops only the file copy, because syslog has already received the record.
        if (fd) {
            // One write per record keeps lines whole when processes share the file.
            ssize_t written = write(fd.get(), line.data(), line.size());
            (void)written;
        }
    }
    errno = saved_errno;
}

} // namespace

const char *os_log_level_name(os_log_level level)
{
    switch (level) {
    case OS_LOG_INFO: return "info";
    case OS_LOG_DEBUG: return "debug";
    case OS_LOG_ERROR: return "error";
    case OS_LOG_DEFAULT: break;
    }
    return "default";
}

void os_log(const os_log_handle &handle, os_log_level level, const char *format, ...)
{
    int saved_errno = errno;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    errno = saved_errno; // keep %m meaningful
    // A first pass with a null buffer measures the length. args is copied first because a va_list
    // can be walked only once.
    int needed = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    // An empty or failing format leaves the text empty, and it is still sent as an empty record.
    if (needed > 0) {
        text.resize(static_cast<size_t>(needed) + 1);
        errno = saved_errno;
        vsnprintf(text.data(), text.size(), format, args);
        // The extra byte holds the terminator that vsnprintf writes, and it is trimmed off
        // afterwards.
        text.resize(static_cast<size_t>(needed));
    }
    va_end(args);
    emit(handle, level, std::move(text));
    errno = saved_errno;
}

void os_log_hex(const os_log_handle &handle, os_log_level level, const char *title,
                std::span<const uint8_t> data)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text = title;
    text += ':';
    // Example: the title "rx" with bytes 0x01 and 0xab gives "rx: 01 ab".
    for (uint8_t byte : data) {
        text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    emit(handle, level, std::move(text));
}
