#pragma once
// The system log: syslog(3) plus, when STRELKIT_LOG_FILE names a file, one
// line per record "level subsystem category message" appended to it.
#include <cstddef>
#include <cstdint>
#include <span>

enum os_log_level { OS_LOG_DEFAULT, OS_LOG_INFO, OS_LOG_DEBUG, OS_LOG_ERROR };

struct os_log_handle {
    const char *subsystem;
    const char *category;
};

// The tool's shared handle; the two kernel driver clients keep their own.
inline constexpr os_log_handle strelkit_log{"com.orvex.bluetooth", "Strelkit"};

void os_log(const os_log_handle &handle, os_log_level level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// One record: the title, a colon, then every byte as two lowercase hex digits.
void os_log_hex(const os_log_handle &handle, os_log_level level, const char *title,
                std::span<const uint8_t> data);

const char *os_log_level_name(os_log_level level);
