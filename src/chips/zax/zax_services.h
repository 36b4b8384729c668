#pragma once
// What only the zax command set asks of the rest of the tool, as one table
// of functions: its calibration data, the hci command and the sequence runner
// it calls, and the random source. What the chip families share is
// platform_svc's. Unit tests put doubles in both.
#include "platform/platform_services.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct zax_services {
    int (*zax_calibration)(uint8_t **copy, uint16_t *length);
    int (*zax_calibration_by_type)(uint8_t **copy, uint16_t *length, int type);

    int (*command_hci)(int argc, char **argv, char **reply);
    int (*run_builtin_script)(int type);

    ssize_t (*random_bytes)(void *buffer, size_t length);
};

extern zax_services zax_svc;

// The services of the running tool.
zax_services zax_services_default();
