/*
 * Defines the fixed table of simulated device profiles and the two lookups over it. Each profile
 * bundles a transport, chip identity values, registry properties, device types, a device-tree
 * bluetooth node and the services the simulation publishes, all held in constexpr arrays that the
 * table refers to. sim_profiles exposes the whole table in declaration order, and sim_profile_find
 * returns the profile with a given name, or null.
 */
#include "driver_service.h"
#include "sim_profile.h"
#include "zax_chip.h"

#include <string_view>

using namespace std::string_view_literals;

namespace {

// Stand-in identities: made-up product hashes, SKUs and calibration bytes;
// addresses are locally administered ones.

// ---- uart-bcm: a Broadcom chip on the UART --------------------------------
constexpr sim_value uart_bcm_properties[] = {
    {"ProductHash", "\x5a\x17\xc3\x90\x2e\x41\xb8\x06\x7d\xf2\x33\x9c\x14\xe5\x68\x0b\xa1\x4f\xd7\x22"sv},
    {"WSKU", "\0\0\0\0\0\0\0\0J7A\0\0\0\0\0"sv},
    {"WifiVendor", "Murata"sv, SIM_VALUE_TEXT},
    {"WifiChipset", "4355"sv, SIM_VALUE_TEXT},
    {"ReleaseType", "User"sv, SIM_VALUE_TEXT},
    {"InternalBuild", "\0"sv, SIM_VALUE_BOOL},
};
// Device types of uart-bcm; product builds for rows other than ALL copy the chosen base's list.
constexpr std::string_view uart_bcm_device_types[] = {"orvex-j7"};
// Numbers such as the transport speed are four raw bytes, lowest byte first, as the 3000000 beside
// it shows.
constexpr sim_value uart_bcm_bluetooth_node[] = {
    {"compatible", "bluetooth,bcm4355"sv, SIM_VALUE_TEXT},
    {"transport-encoding", "\x03\0\0\0"sv},
    {"transport-speed", "\xc0\xc6\x2d\0"sv}, // 3000000
    {"local-mac-address", "\x02\xa5\x17\xc3\x55\x01"sv},
    {"bluetooth-tx-calibration", "\x11\x22\x33\x44\x55\x66\x77\x88"sv},
    {"bluetooth-tx-calibration-ext", "\x01\x02\x03\x04"sv},
    {"bluetooth-rx-calibration", "\x21\x43\x65\x87\xa9\xcb"sv},
};
// Each tree holds a single bluetooth node built from the array above it.
constexpr sim_tree_node uart_bcm_tree[] = {{"bluetooth", uart_bcm_bluetooth_node}};

// product_device replaces this with its own M=SIM text when it builds a device with a BCM chip.
constexpr sim_value wlan_c0_properties[] = {{"ModuleInfo", "M=J7MU V=m s=C0 P=4355"sv, SIM_VALUE_TEXT}};
// A service with no driver has no method rows, so service_server answers unsupported to every
// selector unless a fault applies.
constexpr sim_service uart_bcm_services[] = {
    {"OrvexBCMWLANCore", "OrvexBCMWLANCore", wlan_c0_properties, nullptr},
};

// ---- orvexbt-zax: the maker's own chip behind the kernel HCI driver -------
constexpr sim_value orvexbt_zax_properties[] = {
    {"ProductHash", "\x9b\x02\x6e\x4d\xc8\x31\x5f\xa7\x40\x1e\xd3\x88\x2c\x76\xb9\x05\xe4\x6a\x13\xf0"sv},
    {"WSKU", "\0\0\0\0\0\0\0\0D52\0\0\0\0\0"sv},
    {"WifiVendor", "Murata"sv, SIM_VALUE_TEXT},
    {"WifiChipset", "4387"sv, SIM_VALUE_TEXT},
    {"ReleaseType", "User"sv, SIM_VALUE_TEXT},
    {"InternalBuild", "\0"sv, SIM_VALUE_BOOL},
};
constexpr std::string_view orvexbt_zax_device_types[] = {"orvex-d52"};
constexpr sim_value orvexbt_zax_bluetooth_node[] = {
    {"compatible", "bluetooth,orvex-vs2"sv, SIM_VALUE_TEXT},
    {"transport-encoding", "\x06\0\0\0"sv},
    {"local-mac-address", "\x02\xa5\x52\xd0\x00\x02"sv},
    {"bluetooth-zax-calibration", "\x5a\xa5\x01\x02\x03\x04\x05\x06\x07\x08"sv},
    {"bluetooth-zax-wbcl-calibration", "\x06\x01\x02\x03"sv},
    {"bluetooth-zax-bcal-calibration", "\x07\x01\x02\x03"sv},
    {"bluetooth-quinta-calibration", "\x31\x32\x33\x34"sv},
    {"bluetooth-quinta-calibration-bf", "\x41\x42\x43\x44"sv},
};
constexpr sim_tree_node orvexbt_zax_tree[] = {{"bluetooth", orvexbt_zax_bluetooth_node}};
// Shared by the orvexbt-zax and pcie-bcm WLAN core services.
constexpr sim_value wlan_c2_properties[] = {{"ModuleInfo", "M=D52MU V=m s=C2 P=4387"sv, SIM_VALUE_TEXT}};
// What the driver says of its pipes; the tool does not interpret it.
constexpr sim_value orvexbt_hci_properties[] = {{"pipes", "0:command,5:event"sv, SIM_VALUE_TEXT}};
// The management and HCI services carry drivers, so their method tables answer calls; the WLAN
// core service has none.
constexpr sim_service orvexbt_zax_services[] = {
    {"OrvexBCMWLANCore", "OrvexBCMWLANCore", wlan_c2_properties, nullptr},
    {"OrvexBTMgmt", "OrvexBTMgmt", {}, &sim_mgmt_driver},
    {"OrvexBTHci", "OrvexBTHci", orvexbt_hci_properties, &sim_orvexbt_hci_driver},
};

// ---- uart-zax: an older chip of the maker's on the UART ------------------
constexpr sim_value uart_zax_properties[] = {
    {"ProductHash", "\x71\xe8\x0d\x5c\x93\x2a\xf6\x14\xb0\x47\x8e\x39\xd2\x65\x0a\xc7\x1f\x84\x5b\xe3"sv},
    {"WSKU", "\0\0\0\0\0\0\0\0Z13\0\0\0\0\0"sv},
    {"WifiVendor", "USI"sv, SIM_VALUE_TEXT},
    {"ReleaseType", "User"sv, SIM_VALUE_TEXT},
    {"InternalBuild", "\0"sv, SIM_VALUE_BOOL},
};
// uart-zax has no WifiChipset property, and its table entry lists no services.
constexpr std::string_view uart_zax_device_types[] = {"orvex-z13"};
constexpr sim_value uart_zax_bluetooth_node[] = {
    {"compatible", "bluetooth,orvex-zax"sv, SIM_VALUE_TEXT},
    {"transport-encoding", "\x03\0\0\0"sv},
    {"transport-speed", "\x80\x84\x1e\0"sv}, // 2000000
    {"local-mac-address", "\x02\xa5\x13\x0d\x00\x05"sv},
};
constexpr sim_tree_node uart_zax_tree[] = {{"bluetooth", uart_zax_bluetooth_node}};

// ---- pcie-bcm: a Broadcom chip on PCIe behind the Wi-Fi driver ------------
constexpr sim_value pcie_bcm_properties[] = {
    {"ProductHash", "\x3e\xd9\x71\x0c\x84\x5b\x22\xaf\x6f\x90\x1d\xe2\x47\xb3\x08\xc5\x7a\x2e\x95\x61"sv},
    {"WSKU", "\0\0\0\0\0\0\0\0K3P\0\0\0\0\0"sv},
    {"WifiVendor", "USI"sv, SIM_VALUE_TEXT},
    {"WifiChipset", "4387"sv, SIM_VALUE_TEXT},
    {"ReleaseType", "User"sv, SIM_VALUE_TEXT},
    {"InternalBuild", "\0"sv, SIM_VALUE_BOOL},
};
constexpr std::string_view pcie_bcm_device_types[] = {"orvex-k3"};
// Unlike the UART nodes, the PCIe and orvexbt nodes carry no transport-speed.
constexpr sim_value pcie_bcm_bluetooth_node[] = {
    {"compatible", "bluetooth,bcm4387"sv, SIM_VALUE_TEXT},
    {"transport-encoding", "\x07\0\0\0"sv},
    {"local-mac-address", "\x02\xa5\x3e\x87\x00\x03"sv},
    {"bluetooth-tx-calibration", "\x87\x01\x02\x03\x04\x05"sv},
};
constexpr sim_tree_node pcie_bcm_tree[] = {{"bluetooth", pcie_bcm_bluetooth_node}};
// The bluetooth module service carries the PCIe module driver; the WLAN core service has none.
constexpr sim_service pcie_bcm_services[] = {
    {"OrvexBCMWLANCore", "OrvexBCMWLANCore", wlan_c2_properties, nullptr},
    {"OrvexBluetoothModule", "OrvexBluetoothModule", {}, &sim_pcie_module_driver},
};

// ---- uart-csr: a CSR BlueCore on the UART ---------------------------------
constexpr sim_value uart_csr_properties[] = {
    {"ProductHash", "\xc4\x60\x2b\x9e\x17\xf5\x38\x0d\xa2\x4c\x81\x6e\x55\x1a\xd0\x93\x7f\x04\xbb\x29"sv},
    {"WSKU", "\0\0\0\0\0\0\0\0C6U\0\0\0\0\0"sv},
    {"WifiVendor", "TDK"sv, SIM_VALUE_TEXT},
    {"ReleaseType", "User"sv, SIM_VALUE_TEXT},
    {"InternalBuild", "\0"sv, SIM_VALUE_BOOL},
};
// The CSR profile also has no WifiChipset property and no services.
constexpr std::string_view uart_csr_device_types[] = {"orvex-c6"};
constexpr sim_value uart_csr_bluetooth_node[] = {
    {"compatible", "bluetooth,csr-bc6"sv, SIM_VALUE_TEXT},
    {"transport-encoding", "\x03\0\0\0"sv},
    {"transport-speed", "\x00\x10\x0e\0"sv}, // 921600
    {"local-mac-address", "\x02\xa5\xc6\x00\x00\x04"sv},
};
constexpr sim_tree_node uart_csr_tree[] = {{"bluetooth", uart_csr_bluetooth_node}};

// sim_profile_find matches exact names, and product_device looks up uart-bcm, pcie-bcm and
// orvexbt-zax, so renaming those makes product builds fail. In each entry, the chip's six address
// bytes are its tree node's local-mac-address in reverse order, so a change to one needs the same
// change to the other. Only the two ZAX entries add an identity handler after the address.
constexpr sim_profile profiles[] = {
    {"uart-bcm", "Broadcom BCM4355C0 on the UART (H4), Murata module", SIM_TRANSPORT_UART,
     {SIM_CHIP_BCM, 8, 0x0100, 8, 15, 0x6103, "BCM4355C0 37.4 MHz Murata", {0x01, 0x55, 0xc3, 0x17, 0xa5, 0x02}},
     uart_bcm_properties, uart_bcm_device_types, uart_bcm_tree, uart_bcm_services},
    {"orvexbt-zax", "the maker's own chip behind the kernel HCI driver", SIM_TRANSPORT_ORVEXBT,
     {SIM_CHIP_ZAX, 8, 0x0001, 8, 76, 0x0102, "Orvex VS2", {0x02, 0x00, 0xd0, 0x52, 0xa5, 0x02}, &sim_zax_identity_hci},
     orvexbt_zax_properties, orvexbt_zax_device_types, orvexbt_zax_tree, orvexbt_zax_services},
    {"pcie-bcm", "Broadcom BCM4387C2 on PCIe behind the Wi-Fi driver", SIM_TRANSPORT_PCIE,
     {SIM_CHIP_BCM, 10, 0x1f00, 10, 15, 0x2209, "BCM4387C2 PCIe", {0x03, 0x00, 0x87, 0x3e, 0xa5, 0x02}},
     pcie_bcm_properties, pcie_bcm_device_types, pcie_bcm_tree, pcie_bcm_services},
    {"uart-csr", "CSR BlueCore 6 on the UART (H4)", SIM_TRANSPORT_UART,
     {SIM_CHIP_CSR, 4, 0x12e9, 4, 10, 0x12e9, "CSR BC6", {0x04, 0x00, 0x00, 0xc6, 0xa5, 0x02}},
     uart_csr_properties, uart_csr_device_types, uart_csr_tree, {}},
    {"uart-zax", "the maker's older chip on the UART (H4), manufacturer 13", SIM_TRANSPORT_UART,
     {SIM_CHIP_ZAX, 6, 0x000a, 6, 13, 0x0110, "Orvex ZAX", {0x05, 0x00, 0x0d, 0x13, 0xa5, 0x02}, &sim_zax_identity_uart},
     uart_zax_properties, uart_zax_device_types, uart_zax_tree, {}},
};

} // namespace

// The span refers to the static table, so it stays valid for the program's whole run.
std::span<const sim_profile> sim_profiles()
{
    return profiles;
}

// Linear search by exact name; the first match is returned, and null when none matches.
const sim_profile *sim_profile_find(std::string_view name)
{
    for (const auto &p : profiles)
        if (p.name == name)
            return &p;
    return nullptr;
}
