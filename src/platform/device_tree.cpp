// Facts from the device tree and the driver registry.
#include "platform/device_tree.h"

#include "catalogue/release_traits.h"
#include "os/driver_registry.h"
#include "os/little_endian.h"
#include "os/log.h"
#include "os/sleep.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace {

constexpr const char *primary_node = "velspar-bt";
constexpr const char *fallback_node = "bluetooth";

// Presence probes that override the device tree, in the order they are asked.
struct transport_override {
    const char *service;
    int kind;
};
// Asked in order, and the first present service wins, so the USB probes outrank the UART ones,
// which outrank PCIe.
constexpr transport_override transport_overrides[] = {
    {"Bluetooth USB Host Controller", TRANSPORT_USB},
    {"Broadcom Bluetooth Download Device", TRANSPORT_USB},
    {"BLTH", TRANSPORT_UART},
    {"USB-Serial (0001)", TRANSPORT_UART},
    {"OrvexBluetoothModule", TRANSPORT_PCIE},
};

// The once flags let the transport kind and the Wi-Fi revision each be computed only once per
// process; revision holds up to two characters and a NUL.
struct device_tree_state {
    std::once_flag kind_once;
    int kind = TRANSPORT_NONE;
    std::once_flag revision_once;
    char revision[3] = {};
};
constinit device_tree_state state{};

// The property's first `size` bytes; a shorter value, or one that is not a
// byte string, counts as missing.
bool read_leading_bytes(const registry_service &service, const char *property, void *out, size_t size)
{
    std::optional<os_property> value = registry_search_property(service, property);
    if (!value)
        return false;
    // A longer byte value is accepted, and only its first size bytes are copied.
    if (value->type != OS_PROPERTY_BYTES || value->bytes.size() < size) {
        os_log(strelkit_log, OS_LOG_DEBUG, "DeviceTree %s of %s holds %zu bytes, fewer than %zu; ignored",
               property, service.name.c_str(), value->bytes.size(), size);
        return false;
    }
    std::memcpy(out, value->bytes.data(), size);
    return true;
}

// The node that the blobs come from: "velspar-bt", or "bluetooth" only when
// there is no "velspar-bt".
std::optional<registry_service> blob_service()
{
    if (auto service = registry_find_by_name(primary_node))
        return service;
    return registry_find_by_name(fallback_node);
}

} // namespace

int read_transport_encoding(const char *service_name)
{
    uint32_t value = TRANSPORT_NONE;
    // A null name is looked up as the empty name.
    if (std::optional<registry_service> service = registry_find_by_name(service_name ? service_name : "")) {
        uint8_t bytes[4];
        if (read_leading_bytes(*service, "transport-encoding", bytes, sizeof(bytes))) {
            value = le_get32(bytes);
            os_log(strelkit_log, OS_LOG_DEBUG, "DeviceTree transport = %d", static_cast<int>(value));
        }
    }
    // When the release enables probes, a present probe's kind replaces the device-tree value,
    // which has still been read and logged.
    if (strelkit_release.transport_override_probes) {
        for (const transport_override &probe : transport_overrides) {
            if (registry_service_present(probe.service))
                return probe.kind;
        }
    }
    // Only the low 16 bits are the kind: 0x00020003 gives 3.
    return static_cast<int>(value & 0xFFFF);
}

int transport_kind_compute()
{
    // The fallback node is asked only when the primary yields TRANSPORT_NONE.
    int kind = read_transport_encoding(primary_node);
    if (kind == TRANSPORT_NONE)
        kind = read_transport_encoding(fallback_node);
    return kind;
}

int get_transport_kind()
{
    // call_once makes concurrent first callers wait for the one computation; later calls return
    // the stored kind.
    std::call_once(state.kind_once, [] { state.kind = transport_kind_compute(); });
    return state.kind & 0xFFFF;
}

uint32_t get_transport_speed()
{
    // BT_BAUDRATE is the user's own setting for this tool, read as given.
    if (const char *text = getenv("BT_BAUDRATE"))
        return static_cast<uint32_t>(strtoul(text, nullptr, 0));
    // The device-tree speed comes only from the "bluetooth" node.
    std::optional<registry_service> service = registry_find_by_name(fallback_node);
    if (!service)
        return 0;
    uint32_t speed = 0;
    uint8_t bytes[4];
    if (read_leading_bytes(*service, "transport-speed", bytes, sizeof(bytes))) {
        speed = le_get32(bytes);
        os_log(strelkit_log, OS_LOG_DEBUG, "DeviceTree speed = %d", static_cast<int>(speed));
    }
    // Speeds below 115200 count as unset: 9600 gives 0.
    return speed >= 115200 ? speed : 0;
}

int read_local_mac_address(const char *service_name, uint8_t address[6])
{
    std::optional<registry_service> service = registry_find_by_name(service_name ? service_name : "");
    // Returns 6 on failure and 0 on success; address is written only on success.
    if (!service)
        return 6;
    uint8_t bytes[6];
    if (!read_leading_bytes(*service, "local-mac-address", bytes, sizeof(bytes)))
        return 6;
    std::memcpy(address, bytes, sizeof(bytes));
    return 0;
}

int get_local_mac_address(uint8_t address[6])
{
    int result = read_local_mac_address(primary_node, address);
    if (result != 0)
        result = read_local_mac_address(fallback_node, address);
    return result;
}

int read_devicetree_blob(const char *property, uint8_t **copy, uint16_t *length)
{
    // The blob comes from "velspar-bt" whenever that node exists, even if the property is only on
    // "bluetooth".
    std::optional<registry_service> service = blob_service();
    if (!service || property == nullptr)
        return 6;
    std::optional<os_property> value = registry_search_property(*service, property);
    if (!value)
        return 6;
    if (value->type != OS_PROPERTY_BYTES)
        return 0;
    size_t size = value->bytes.size();
    // A length that does not fit the 16-bit length is refused, not cut.
    if (size > UINT16_MAX) {
        os_log(strelkit_log, OS_LOG_ERROR, "DeviceTree %s holds %zu bytes, more than %u; refused", property,
               size, static_cast<unsigned>(UINT16_MAX));
        return 6;
    }
    // On success the caller owns *copy, allocated with malloc, and frees it; an empty value leaves
    // *copy untouched and sets *length to 0.
    if (size != 0) {
        auto *bytes = static_cast<uint8_t *>(malloc(size));
        if (bytes == nullptr) {
            os_log(strelkit_log, OS_LOG_ERROR, "DeviceTree %s: no memory for %zu bytes", property, size);
            return 6;
        }
        std::memcpy(bytes, value->bytes.data(), size);
        *copy = bytes;
    }
    *length = static_cast<uint16_t>(size);
    return 0;
}

int get_zax_calibration(uint8_t **copy, uint16_t *length)
{
    return read_devicetree_blob("bluetooth-zax-calibration", copy, length);
}

int get_tx_calibration(uint8_t **copy, uint16_t *length)
{
    return read_devicetree_blob("bluetooth-tx-calibration", copy, length);
}

int get_tx_calibration_ext(uint8_t **copy, uint16_t *length)
{
    return read_devicetree_blob("bluetooth-tx-calibration-ext", copy, length);
}

int get_rx_calibration(uint8_t **copy, uint16_t *length)
{
    return read_devicetree_blob("bluetooth-rx-calibration", copy, length);
}

int get_quinta_calibration(uint8_t **copy, uint16_t *length)
{
    return read_devicetree_blob("bluetooth-quinta-calibration", copy, length);
}

int get_quinta_calibration_bf(uint8_t **copy, uint16_t *length)
{
    return read_devicetree_blob("bluetooth-quinta-calibration-bf", copy, length);
}

int get_zax_calibration_by_type(uint8_t **copy, uint16_t *length, int type)
{
    switch (type) {
    case 6: return read_devicetree_blob("bluetooth-zax-wbcl-calibration", copy, length);
    case 7: return read_devicetree_blob("bluetooth-zax-bcal-calibration", copy, length);
    // Types other than 6 and 7 return 1 with no lookup.
    default: return 1;
    }
}

bool wifi_module_revision_parse(std::string_view module_info, char revision[3])
{
    revision[0] = '\0';
    // Only the first "s=" counts, and up to two characters after it are taken, stopping at a NUL:
    // "...s=c0..." gives "c0", while "s=" at the very end gives an empty revision yet returns
    // true.
    size_t at = module_info.find("s=");
    if (at == std::string_view::npos)
        return false;
    std::string_view rest = module_info.substr(at + 2, 2);
    size_t n = 0;
    while (n < rest.size() && rest[n] != '\0') {
        revision[n] = rest[n];
        ++n;
    }
    revision[n] = '\0';
    return true;
}

namespace {

// A ModuleInfo value as ASCII text; nullopt when it is not one.
std::optional<std::string> module_info_text(const os_property &value)
{
    if (value.type != OS_PROPERTY_BYTES && value.type != OS_PROPERTY_TEXT)
        return std::nullopt;
    std::string text = value.text();
    // Trailing NULs are stripped, and any byte above 0x7F rejects the whole value.
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    for (char c : text) {
        if (static_cast<unsigned char>(c) > 0x7F)
            return std::nullopt;
    }
    return text;
}

} // namespace

void wifi_module_revision_search(char revision[3])
{
    revision[0] = '\0';
    // The Wi-Fi driver is a driver class, as the PCIe module driver is.
    std::optional<registry_match> match = registry_match_class("OrvexBCMWLANCore");
    // Waits without limit for the Wi-Fi service and its ModuleInfo, building a fresh match every
    // 500 ms; only a failed match ends the search early, leaving the revision empty.
    for (;;) {
        if (!match) {
            os_log(strelkit_log, OS_LOG_ERROR, "Failed to create matching dictionary\n");
            return;
        }
        if (std::optional<registry_service> service = registry_first_match(*match)) {
            if (std::optional<os_property> value = registry_search_property(*service, "ModuleInfo")) {
                std::optional<std::string> text = module_info_text(*value);
                if (text)
                    os_log(strelkit_log, OS_LOG_INFO, "ModuleInfo \"%s\"\n", text->c_str());
                if (!text || !wifi_module_revision_parse(*text, revision))
                    os_log(strelkit_log, OS_LOG_ERROR, "Failed to parse ModuleInfo property\n");
                // A value that fails to parse still ends the search, and the revision stays empty.
                return;
            }
            os_log(strelkit_log, OS_LOG_INFO, "No ModuleInfo property. Retrying...\n");
        } else {
            os_log(strelkit_log, OS_LOG_INFO, "No wifi service. Retrying...\n");
        }
        os_sleep_milliseconds(500);
        match = registry_match_class("OrvexBCMWLANCore");
    }
}

const char *get_wifi_module_revision()
{
    // The search runs once per process, so an empty result stays cached, and the first call may
    // block until the service appears.
    std::call_once(state.revision_once, [] { wifi_module_revision_search(state.revision); });
    return state.revision;
}
