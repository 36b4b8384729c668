// The chip label: from the Wi-Fi chipset on PCIe, from the device types on
// the kernel HCI transport, else from the controller's version report.
#include "chips/zax/zax_platform.h"
#include "os/device_properties.h"
#include "os/log.h"
#include "os/sleep.h"
#include "platform/device_tree.h"
#include "platform/identity_internal.h"
#include "platform/product_identity.h"
#include "transport/hci_events.h"
#include "transport/hci_identity.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr uint16_t MANUFACTURER_CSR = 10;
constexpr uint16_t MANUFACTURER_TI = 13;
constexpr uint16_t MANUFACTURER_BROADCOM = 15;
constexpr uint16_t MANUFACTURER_ORVEX = 76;
constexpr uint16_t CSR_BC6_SUBVERSION = 0x12E9;
constexpr uint64_t CHIPSET_RETRY_US = 500000;

// Process-wide cache. chip_name points at a string literal, a table label or pcie_label, and stays
// null while the name is unknown.
struct chip_name_state {
    const char *chip_name;
    char pcie_label[16];
    char wifi_chipset[64];
};
constinit chip_name_state chip = {nullptr, {}, {}};
constinit std::once_flag pcie_composed;
constinit std::once_flag chipset_waited;

// The Broadcom label, or null when the local name could not be read.
const char *broadcom_label(uint16_t subversion)
{
    // The first entry whose subversion matches decides the label; an entry with no name substrings
    // needs no name read.
    for (const broadcom_part &part : BROADCOM_PARTS) {
        if (part.subversion != subversion)
            continue;
        if (part.name_has[0] == nullptr)
            return part.label;
        char name[HCI_LOCAL_NAME_MAX + 1] = {};
        // A failed name read yields null, so get_chip_name caches nothing and tries again on its
        // next call.
        if (hci_read_local_name(name, nullptr, 0) != 0)
            return nullptr;
        for (const char *text : part.name_has) {
            if (text != nullptr && std::strstr(name, text) != nullptr)
                return part.label;
        }
        // A matching subversion whose name holds none of the substrings still gets the generic
        // "BCM".
        return "BCM";
    }
    return "BCM";
}

void wait_wifi_chipset()
{
    std::optional<os_property> answer;
    // Blocks until the property exists, retrying every half second with no limit.
    while (!(answer = os_property_copy("WifiChipset")).has_value()) {
        os_log(strelkit_log, OS_LOG_ERROR, "couldn't find wifiChipset, retrying..\n");
        os_sleep_microseconds(CHIPSET_RETRY_US);
    }
    if (answer->type == OS_PROPERTY_TEXT || answer->type == OS_PROPERTY_BYTES) {
        const std::string text = answer->text();
        // Copies up to the first NUL and at most 63 bytes, so the field always ends in NUL;
        // property types other than text or bytes leave it empty.
        const size_t length = std::min({text.find('\0'), text.size(), sizeof chip.wifi_chipset - 1});
        std::memcpy(chip.wifi_chipset, text.data(), length);
        chip.wifi_chipset[length] = '\0';
    }
    os_log(strelkit_log, OS_LOG_INFO, "wifiChipset: %s\n", chip.wifi_chipset);
}

void compose_pcie_chip_name()
{
    std::call_once(chipset_waited, wait_wifi_chipset);
    const char *revision = get_wifi_module_revision();
    if (chip.wifi_chipset[0] == '\0' || revision == nullptr || revision[0] == '\0')
        return;
    // Chipset "4387" with revision "c0" gives "BCM4387c0". A label of 16 or more characters is cut
    // by snprintf and then not used, so the name stays null.
    const int length = std::snprintf(chip.pcie_label, sizeof chip.pcie_label, "BCM%s%s", chip.wifi_chipset, revision);
    if (length >= 1 && static_cast<size_t>(length) < sizeof chip.pcie_label)
        chip.chip_name = chip.pcie_label;
}

const char *orvex_label()
{
    constexpr const char *LIST_LABELS[] = {"ORVEX_VS2", "ORVEX_VS2", "ORVEX_VS2_5"};
    const char *label = nullptr;
    size_t i = 0;
    // i runs in step with LIST_LABELS; the loop never stops early, so the last matching list wins.
    for (std::span<const std::string_view> list : orvex_device_type_lists()) {
        if (os_device_is_one_of(list))
            label = LIST_LABELS[i];
        ++i;
    }
    return label;
}

} // namespace

const char *get_chip_name()
{
    if (chip.chip_name != nullptr)
        return chip.chip_name;
    const int kind = get_transport_kind();
    if (kind == TRANSPORT_PCIE) {
        // The name is composed once per process; if that finds no name, later calls on PCIe keep
        // returning null.
        std::call_once(pcie_composed, compose_pcie_chip_name);
        return chip.chip_name;
    }
    // When no list matches, the ORVEXBT transport falls through to the version report.
    if (kind == TRANSPORT_ORVEXBT) {
        chip.chip_name = orvex_label();
        if (chip.chip_name != nullptr)
            return chip.chip_name;
    }
    // The controller's manufacturer and subversion choose the label; a manufacturer not listed
    // gets "ALL".
    uint16_t manufacturer = 0;
    uint16_t subversion = 0;
    if (hci_read_local_version(&manufacturer, nullptr, nullptr, nullptr, &subversion, 0) != 0)
        return nullptr;
    const char *label;
    switch (manufacturer) {
    case MANUFACTURER_CSR: label = subversion == CSR_BC6_SUBVERSION ? "BC6" : "CSR"; break;
    case MANUFACTURER_TI:
    case MANUFACTURER_ORVEX: label = zax_get_platform() == 0 ? "ZAXFPGA" : "ZAXBGA"; break;
    case MANUFACTURER_BROADCOM: label = broadcom_label(subversion); break;
    default: label = "ALL"; break;
    }
    if (label == nullptr)
        return nullptr;
    // Cached, so later calls skip the HCI read.
    chip.chip_name = label;
    os_log(strelkit_log, OS_LOG_INFO, "Chip is %s", label);
    return label;
}

void chip_name_forget()
{
    // The PCIe label is kept because its composition runs only once and could not build it again.
    if (chip.chip_name != chip.pcie_label)
        chip.chip_name = nullptr;
}
