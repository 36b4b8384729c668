#pragma once
// Message-service mode: requests from other processes over the system bus.
#include "os/timer.h"

#include <cstdint>
#include <string>
#include <string_view>

struct sd_bus_message;

inline constexpr char QMX_SERVICE_NAME[] = "com.orvex.Strelkit";
inline constexpr char QMX_OBJECT_PATH[] = "/com/orvex/Strelkit";
inline constexpr char QMX_INTERFACE[] = "com.orvex.Strelkit";

// Logs the time-out and ends the process with status 1.
[[noreturn]] void strelkit_watchdog_fired();

// Arms a request's watchdog on the global queue with a leeway of 1 s;
// releasing the result cancels it. Null when no timer can be had.
os_timer_ptr qmx_watchdog_arm(uint64_t milliseconds);

// Bus strings must be valid UTF-8: every byte that does not begin a valid
// character (as the bus library judges it) becomes U+FFFD.
std::string qmx_valid_text(std::string_view text);

// Serves one request whose caller is already admitted: reads the request
// dictionary from the message body, runs it, and sends the reply when one is
// expected. 1, or a negative errno when the body cannot be read.
int qmx_serve_request(sd_bus_message *message);
