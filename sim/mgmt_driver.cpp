// The management driver OrvexBTMgmt: power, sleep, trace and crash methods.
#include "driver_service.h"
#include "sim_device.h"

#include <cstring>

namespace {

// Methods take no scalars; a structure, where they take one, of a fixed size.
bool shape(const sim_method_call &call, size_t struct_in)
{
    // Scalars are always refused; the struct must be exactly struct_in bytes long, so 0 means no
    // struct at all.
    return call.scalars_in.empty() && call.struct_in.size() == struct_in;
}

int32_t power_on(sim_method_call &call)
{
    if (!shape(call, 0))
        return SIM_STATUS_BAD_ARGUMENT;
    // Powered on, or reset when it already was.
    call.device.set_chip_power(false, "OrvexBTMgmt");
    call.device.set_chip_power(true, "OrvexBTMgmt");
    // Powering on also ends sleep.
    call.device.mgmt.sleeping = false;
    return 0;
}

int32_t power_off(sim_method_call &call)
{
    if (!shape(call, 0))
        return SIM_STATUS_BAD_ARGUMENT;
    call.device.set_chip_power(false, "OrvexBTMgmt");
    return 0;
}

int32_t set_trace_mode(sim_method_call &call)
{
    if (!shape(call, 1))
        return SIM_STATUS_BAD_ARGUMENT;
    call.device.mgmt.trace_mode = call.struct_in[0];
    return 0;
}

int32_t set_trace_level(sim_method_call &call)
{
    if (!shape(call, 1))
        return SIM_STATUS_BAD_ARGUMENT;
    call.device.mgmt.trace_level = call.struct_in[0];
    return 0;
}

int32_t set_trace_mask(sim_method_call &call)
{
    if (!shape(call, 32))
        return SIM_STATUS_BAD_ARGUMENT;
    // The 32 mask bytes are kept in the order the caller sent them.
    memcpy(call.device.mgmt.trace_mask.data(), call.struct_in.data(), 32);
    return 0;
}

int32_t set_capture_timeout(sim_method_call &call)
{
    if (!shape(call, 4))
        return SIM_STATUS_BAD_ARGUMENT;
    // The four bytes are copied as they lie, so the timeout is read in host byte order.
    memcpy(&call.device.mgmt.capture_timeout, call.struct_in.data(), 4);
    return 0;
}

int32_t trigger_capture(sim_method_call &call)
{
    if (!shape(call, 4))
        return SIM_STATUS_BAD_ARGUMENT;
    // The 4-byte struct is only checked for size; each call just counts one capture.
    ++call.device.mgmt.captures;
    return 0;
}

int32_t read_crash_data(sim_method_call &call)
{
    if (!shape(call, 0))
        return SIM_STATUS_BAD_ARGUMENT;
    // A made-up crash record: a header, then a counting pattern, as much as
    // the caller has room for (1024 or 2048 bytes).
    static constexpr char header[] = "ORVEXBT CRASH v1 pc=0x0002a4f0 lr=0x0002a3c1";
    // The reply fills the whole capacity: after the header text, each byte is its index modulo
    // 256, so byte 300 holds 44; a capacity shorter than the header cuts the text.
    call.struct_out.resize(call.struct_out_capacity);
    for (size_t i = 0; i < call.struct_out.size(); ++i)
        call.struct_out[i] = i < sizeof header - 1 ? static_cast<uint8_t>(header[i]) : static_cast<uint8_t>(i);
    return 0;
}

int32_t power_sleep(sim_method_call &call)
{
    if (!shape(call, 0))
        return SIM_STATUS_BAD_ARGUMENT;
    // Sleep needs a powered chip; waking succeeds whatever the power state.
    if (!call.device.chip.powered())
        return SIM_STATUS_NOT_OPEN;
    call.device.mgmt.sleeping = true;
    return 0;
}

int32_t exit_power_sleep(sim_method_call &call)
{
    if (!shape(call, 0))
        return SIM_STATUS_BAD_ARGUMENT;
    call.device.mgmt.sleeping = false;
    return 0;
}

// The first field is the selector a call or a method fault names; the string is the method's name.
constexpr sim_method_row methods[] = {
    {0, "kOrvexBTMgmtPowerOn", power_on},
    {1, "kOrvexBTMgmtPowerOff", power_off},
    {2, "kOrvexBTMgmtSetTraceMode", set_trace_mode},
    {3, "kOrvexBTMgmtSetTraceLevel", set_trace_level},
    {4, "kOrvexBTMgmtSetTraceMask", set_trace_mask},
    {5, "kOrvexBTMgmtSetCaptureTimeout", set_capture_timeout},
    {6, "kOrvexBTMgmtTriggerCapture", trigger_capture},
    {7, "kOrvexBTMgmtReadCrashData", read_crash_data},
    {8, "kOrvexBTMgmtPowerSleep", power_sleep},
    {9, "kOrvexBTMgmtExitPowerSleep", exit_power_sleep},
};

} // namespace

const sim_driver sim_mgmt_driver = {"OrvexBTMgmt", methods};
