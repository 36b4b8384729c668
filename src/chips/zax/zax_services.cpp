/*
 * Builds the default zax service table from the tool's calibration, hci command, builtin script
 * and getrandom functions, and installs it as zax_svc at static initialization.
 */
#include "chips/zax/zax_services.h"

#include "firmware/sequence_runner.h"
#include "interpreter/command_table.h"
#include "platform/device_tree.h"

#include <sys/random.h>

namespace {

ssize_t random_bytes(void *buffer, size_t length) { return getrandom(buffer, length, 0); }

constexpr zax_services default_services{
    .zax_calibration = get_zax_calibration,
    .zax_calibration_by_type = get_zax_calibration_by_type,
    .command_hci = strelkit_command_hci,
    .run_builtin_script = run_builtin_script,
    .random_bytes = random_bytes,
};

} // namespace

// zax_services_default returns the same table by value, so it can be assigned back here after
// entries were replaced.
constinit zax_services zax_svc = default_services;

zax_services zax_services_default() { return default_services; }
