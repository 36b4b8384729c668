/*
 * Drives the management driver service through one process-wide connection. Every operation goes
 * through call, which first runs orvexbt_mgmt_connect, so the connection is opened on first use
 * and opened again once it is closed. A service missing from the registry sets a latch, so later
 * calls return 5 without searching again, while a failed open is retried on the next call. Each
 * public operation packs its argument into an input span (an output area for crash reads), names
 * one driver method and passes the success line that call logs only when the driver returns 0.
 */
#include "transport/orvexbt_mgmt_client.h"

#include "catalogue/release_traits.h"
#include "os/driver_registry.h"
#include "os/log.h"
#include "transport/hci_deadline.h"

#include <cstring>

namespace {

constexpr os_log_handle mgmt_log{"com.orvex.bluetooth", "orvexbt_mgmt"};
constexpr const char *service_name = "OrvexBTMgmt";
// The status every operation returns when the service is missing or cannot be opened, as the
// header promises.
constexpr int32_t not_connected = 5;

// The numbers sent as the method selector of uc_call_struct, so each value must match the driver's
// method table.
enum mgmt_method : uint32_t {
    MGMT_POWER_ON = 0,
    MGMT_POWER_OFF = 1,
    MGMT_SET_TRACE_MODE = 2,
    MGMT_SET_TRACE_LEVEL = 3,
    MGMT_SET_TRACE_MASK = 4,
    MGMT_SET_CAPTURE_TIMEOUT = 5,
    MGMT_TRIGGER_CAPTURE = 6,
    MGMT_READ_CRASH = 7,
    MGMT_POWER_SLEEP = 8,
    MGMT_EXIT_POWER_SLEEP = 9,
};

struct mgmt_state {
    uc_connection connection;
    // Set only when the registry lookup finds no service; only orvexbt_mgmt_reset_for_tests clears
    // it.
    bool not_found = false;
};
constinit mgmt_state state{};

// Connects, calls one method with structures only, and logs the outcome the
// same way for every operation. `success` may be null (no success record).
int32_t call(const char *operation, uint32_t method, std::span<const uint8_t> in, std::span<uint8_t> out,
             const char *success)
{
    // A connect failure returns before any driver call, so callers see 5 rather than a driver
    // status.
    int32_t status = orvexbt_mgmt_connect();
    if (status != 0) {
        os_log(mgmt_log, OS_LOG_ERROR, "%s: orvexbt_mgmt_connect returned 0x%08X\n", operation,
               static_cast<uint32_t>(status));
        return status;
    }
    size_t returned = 0;
    // Bounded like every driver call: a call that times out drops the
    // connection, and the next one connects again.
    status = uc_call_struct(state.connection, method, in, out, &returned, hci_deadline_from_now());
    if (status != 0) {
        // The driver's word for an unsupported trigger needs no error record.
        if (!(method == MGMT_TRIGGER_CAPTURE && status == UC_STATUS_UNSUPPORTED))
            os_log(mgmt_log, OS_LOG_ERROR, "%s: uc_call_struct(%u) returned 0x%08X\n", operation, method,
                   static_cast<uint32_t>(status));
        return status;
    }
    // Passed as an argument to "%s", so a percent sign inside the success text is printed and not
    // read as a format.
    if (success != nullptr)
        os_log(mgmt_log, OS_LOG_DEFAULT, "%s", success);
    return 0;
}

std::span<const uint8_t> bytes_of(const void *data, size_t size)
{
    return {static_cast<const uint8_t *>(data), size};
}

} // namespace

int32_t orvexbt_mgmt_connect()
{
    // An open connection is reused as is; nothing checks here whether the driver still answers.
    if (state.connection.is_open())
        return 0;
    if (state.not_found)
        return not_connected;
    std::optional<registry_service> service = registry_find_by_name(service_name);
    // Latched because the service set is taken as fixed for the process; a failed open below is
    // not latched.
    if (!service) {
        state.not_found = true;
        return not_connected;
    }
    int32_t status = uc_open(*service, 0, state.connection, hci_deadline_from_now());
    if (status != 0) {
        os_log(mgmt_log, OS_LOG_ERROR, "orvexbt_mgmt_connect: uc_open returned 0x%08X\n",
               static_cast<uint32_t>(status));
        return not_connected;
    }
    os_log(mgmt_log, OS_LOG_DEFAULT, "orvexbt_mgmt_connect: Service %s connected!\n", service_name);
    return 0;
}

// Has the side effect of opening the connection when it succeeds.
int orvexbt_mgmt_available() { return orvexbt_mgmt_connect() == 0 ? 1 : 0; }

int32_t orvexbt_power_on()
{
    os_log(mgmt_log, OS_LOG_DEFAULT, "orvexbt_power_on: Calling method kOrvexBTMgmtPowerOn!\n");
    return call("orvexbt_power_on", MGMT_POWER_ON, {}, {}, "orvexbt_power_on: BT device powered on/reset!\n");
}

int32_t orvexbt_power_off()
{
    return call("orvexbt_power_off", MGMT_POWER_OFF, {}, {}, "orvexbt_power_off: BT device powered off!\n");
}

int32_t orvexbt_power_sleep()
{
    return call("orvexbt_power_sleep", MGMT_POWER_SLEEP, {}, {},
                "orvexbt_power_sleep: BT device powered Sleep!\n");
}

int32_t orvexbt_exit_power_sleep()
{
    return call("orvexbt_exit_power_sleep", MGMT_EXIT_POWER_SLEEP, {}, {},
                "orvexbt_exit_power_sleep: BT device exited power Sleep!\n");
}

namespace {

int32_t set_byte(const char *operation, uint32_t method, int value)
{
    // Only the low byte is sent: 300 goes out as 44, and -1 as 255.
    const auto byte = static_cast<uint8_t>(value & 0xFF);
    char success[96];
    // Logs the byte actually sent, so the 300 example reads "set to 44".
    snprintf(success, sizeof(success), "%s: set to %d!\n", operation, byte);
    return call(operation, method, bytes_of(&byte, 1), {}, success);
}

} // namespace

int32_t orvexbt_set_trace_mode(int mode) { return set_byte("orvexbt_set_trace_mode", MGMT_SET_TRACE_MODE, mode); }

int32_t orvexbt_set_trace_level(int level)
{
    return set_byte("orvexbt_set_trace_level", MGMT_SET_TRACE_LEVEL, level);
}

int32_t orvexbt_set_trace_mask(std::span<const uint64_t, 4> mask)
{
    // The longest line is 99 characters (32 prefix, 64 hex digits, 3 closing), so 128 leaves room
    // for the terminator.
    char success[128];
    snprintf(success, sizeof(success), "orvexbt_set_trace_mask: set to <%016llX%016llX%016llX%016llX>!\n",
             static_cast<unsigned long long>(mask[0]), static_cast<unsigned long long>(mask[1]),
             static_cast<unsigned long long>(mask[2]), static_cast<unsigned long long>(mask[3]));
    return call("orvexbt_set_trace_mask", MGMT_SET_TRACE_MASK, bytes_of(mask.data(), mask.size_bytes()), {},
                success);
}

int32_t orvexbt_set_capture_timeout(int32_t timeout)
{
    char success[80];
    snprintf(success, sizeof(success), "orvexbt_set_capture_timeout: set to %d!\n", timeout);
    // Sends the four bytes of the int32 in host byte order.
    return call("orvexbt_set_capture_timeout", MGMT_SET_CAPTURE_TIMEOUT, bytes_of(&timeout, sizeof(timeout)), {},
                success);
}

int32_t orvexbt_trigger_capture(int32_t value)
{
    return call("orvexbt_trigger_capture", MGMT_TRIGGER_CAPTURE, bytes_of(&value, sizeof(value)), {}, nullptr);
}

int32_t orvexbt_read_crash_data(std::span<uint8_t, 1024> area)
{
    // Uses the same driver method as orvexbt_read_crash_info; the two differ only in the size of
    // the output area.
    return call("orvexbt_read_crash_data", MGMT_READ_CRASH, {}, area, "orvexbt_read_crash_data: completed!\n");
}

int32_t orvexbt_read_crash_info(std::span<uint8_t, 2048> area)
{
    // Without the release trait the call returns the unsupported status before connecting, so no
    // connection is opened.
    if (!strelkit_release.mgmt_read_crash_info)
        return UC_STATUS_UNSUPPORTED;
    return call("orvexbt_read_crash_info", MGMT_READ_CRASH, {}, area, "orvexbt_read_crash_info: completed!\n");
}

int32_t orvexbt_general_debug(uint32_t method, std::span<const uint8_t> data)
{
    // The method number is passed through unchecked, so any selector, including ones outside
    // mgmt_method, reaches the driver.
    return call("orvexbt_general_debug", method, data, {}, "orvexbt_general_debug: completed!\n");
}

// Closes the connection before the latch is cleared, so the next call searches the registry and
// opens afresh.
void orvexbt_mgmt_reset_for_tests()
{
    uc_close(state.connection);
    state.not_found = false;
}
