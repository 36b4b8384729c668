// The PCIe Bluetooth module driver OrvexBluetoothModule: 3 power-cycles the
// whole Wi-Fi and Bluetooth chip, 5 is a function-level reset of the
// Bluetooth function. Both take no values; other selectors are unsupported.
#include "driver_service.h"
#include "pcie_endpoint.h"
#include "sim_device.h"

namespace {

bool no_values(const sim_method_call &call)
{
    return call.scalars_in.empty() && call.struct_in.empty();
}

int32_t power_cycle(sim_method_call &call)
{
    if (!no_values(call))
        return SIM_STATUS_BAD_ARGUMENT;
    if (!call.device.pcie)
        return UC_STATUS_OFFLINE;
    call.device.set_chip_power(false, "OrvexBluetoothModule power cycle");
    call.device.set_chip_power(true, "OrvexBluetoothModule power cycle");
    call.device.pcie->module_reset("power cycle");
    return 0;
}

int32_t function_level_reset(sim_method_call &call)
{
    if (!no_values(call))
        return SIM_STATUS_BAD_ARGUMENT;
    if (!call.device.pcie)
        return UC_STATUS_OFFLINE;
    call.device.pcie->module_reset("function-level reset");
    return 0;
}

// Every call the driver takes is kept with its answer (a method fault answers
// before the driver, so such a call is not kept).
template <uint32_t selector, int32_t (*method)(sim_method_call &)> int32_t kept(sim_method_call &call)
{
    const int32_t status = method(call);
    const std::vector<uint64_t> scalars(call.scalars_in.begin(), call.scalars_in.end());
    call.device.pcie_module_calls.push_back(
        {selector, scalars, call.struct_in.size(), call.scalar_out_capacity, status});
    return status;
}

constexpr uint32_t method_power_cycle = 3;
constexpr uint32_t method_flr = 5;

constexpr sim_method_row methods[] = {
    {method_power_cycle, "kOrvexBluetoothModulePowerCycle", kept<method_power_cycle, power_cycle>},
    {method_flr, "kOrvexBluetoothModuleFLR", kept<method_flr, function_level_reset>},
};

} // namespace

const sim_driver sim_pcie_module_driver = {"OrvexBluetoothModule", methods};
