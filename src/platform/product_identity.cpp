// Product hash, module vendor, SKU and host name.
#include "platform/product_identity.h"

#include "catalogue/release_traits.h"
#include "os/device_properties.h"
#include "os/log.h"
#include "platform/identity_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// These are the remembered identity facts; product_identity_forget resets them to this same value.
// A vendor field at -1 means nothing has been learnt yet.
struct identity_state {
    // This holds 20 hash bytes as 40 lowercase hex characters plus the terminator; an empty first
    // character means no hash has been found yet.
    char product_hash[41];
    int32_t vendor_result;    // what get_manufacturer last returned
    int32_t wifi_vendor_code; // what the "WifiVendor" text mapped to
    // This holds at most 3 SKU characters plus a terminator, so the copy in get_sku always stays a
    // string.
    char sku[4];
};
constinit identity_state identity = {{}, -1, -1, {}};

struct vendor_row {
    const char *long_name;
    const char *short_name;
    int32_t code;
    bool needs_stats; // unknown to builds without the STATS vendor
};

// module_vendor_from_text takes either spelling: "TDK" and "V=t" both give vendor_code(" tdk").
constexpr vendor_row VENDORS[] = {
    {"Murata", "V=m", vendor_code("mura"), false}, {"USI", "V=u", vendor_code(" usi"), false},
    {"Mitsumi", "V=i", vendor_code("mits"), false}, {"Semco", "V=s", vendor_code("smco"), false},
    {"TDK", "V=t", vendor_code(" tdk"), false},     {"Taiyo", "V=y", vendor_code("  ty"), false},
    {"STATS", "V=g", vendor_code("stat"), true},
};

constexpr std::span<const std::string_view> DEVICE_TYPE_LISTS[] = {
    ORVEX_DEVICE_TYPES_1,
    ORVEX_DEVICE_TYPES_2,
    ORVEX_DEVICE_TYPES_3,
};

// This is a 64-character area less its terminator.
constexpr size_t PROPERTY_TEXT_MAX = 63;

// An answer as text, as a zeroed 64-character area would hold it: at most
// 63 bytes, ending at the first NUL. Answers that are no text or bytes give
// a text that names nothing.
std::string answer_text(const os_property &answer)
{
    // "?" equals no vendor row, so get_manufacturer maps such an answer to 0, unrecognised.
    if (answer.type != OS_PROPERTY_TEXT && answer.type != OS_PROPERTY_BYTES)
        return "?";
    std::string text = answer.text();
    // find gives npos when there is no NUL, so min falls to 63. "Murata\0xx" becomes "Murata", and
    // a 100-byte text keeps its first 63 bytes.
    text = text.substr(0, std::min(text.find('\0'), PROPERTY_TEXT_MAX));
    return text;
}

bool device_is_orvex()
{
    for (std::span<const std::string_view> list : orvex_device_type_lists()) {
        if (os_device_is_one_of(list))
            return true;
    }
    return false;
}

} // namespace

std::span<const std::span<const std::string_view>> orvex_device_type_lists()
{
    // A release with fewer than 3 lists asks only lists 1 and 2.
    const size_t count = strelkit_release.device_type_lists < 3 ? 2 : 3;
    return {DEVICE_TYPE_LISTS, count};
}

int32_t module_vendor_from_text(const char *text)
{
    if (text == nullptr || *text == '\0')
        return -1;
    for (const vendor_row &row : VENDORS) {
        // When the release does not know the STATS vendor, "STATS" and "V=g" fall through to 0.
        if (row.needs_stats && !strelkit_release.vendor_stats_known)
            continue;
        if (std::strcmp(text, row.long_name) == 0 || std::strcmp(text, row.short_name) == 0)
            return row.code;
    }
    return 0;
}

const char *get_product_hash()
{
    // Only a found hash is cached; on a device without one, each call asks again and logs again.
    if (identity.product_hash[0] != '\0')
        return identity.product_hash;
    const char *result = nullptr;
    // Only a 20-byte answer counts. Each snprintf with size 3 writes two digits and a NUL; the
    // next pair overwrites that NUL, and the last one lands at index 40.
    if (const std::optional<os_property> answer = os_property_copy("ProductHash");
        answer.has_value() && answer->bytes.size() == 20) {
        for (size_t i = 0; i < 20; ++i)
            std::snprintf(identity.product_hash + i * 2, 3, "%02x", answer->bytes[i]);
        result = identity.product_hash;
    }
    os_log(strelkit_log, OS_LOG_INFO, "Platform is %s", result != nullptr ? result : "(null)");
    return result;
}

int32_t get_manufacturer()
{
    // The results 0 and -1 are not cached, so device_is_orvex is asked again on each call.
    // wifi_vendor_code stays cached once it is not -1.
    if (identity.vendor_result != 0 && identity.vendor_result != -1)
        return identity.vendor_result;
    int32_t code;
    // An Orvex device type takes precedence over whatever "WifiVendor" says.
    if (device_is_orvex()) {
        code = vendor_code("orvx");
    } else {
        if (identity.wifi_vendor_code == -1) {
            if (const std::optional<os_property> answer = os_property_copy("WifiVendor"); answer.has_value()) {
                const std::string text = answer_text(*answer);
                os_log(strelkit_log, OS_LOG_ERROR, "Translating vendor %s", text.c_str());
                identity.wifi_vendor_code = module_vendor_from_text(text.c_str());
            }
        }
        code = identity.wifi_vendor_code;
    }
    identity.vendor_result = code;
    os_log(strelkit_log, OS_LOG_INFO, "Manufacturer is %d", code);
    return code;
}

const char *get_sku()
{
    const std::optional<os_property> answer = os_property_copy("WSKU");
    if (!answer.has_value()) {
        os_log(strelkit_log, OS_LOG_ERROR, "SKU could not be determined");
        return nullptr;
    }
    if (answer->bytes.size() != 16)
        return nullptr;
    // The SKU is 2 or 3 characters, taken from byte 8 of the 16-byte answer onward.
    const size_t length = strelkit_release.sku_length < 3 ? 2 : 3;
    std::memset(identity.sku, 0, sizeof identity.sku);
    std::memcpy(identity.sku, answer->bytes.data() + 8, length);
    // The SKU becomes part of a file pattern: wildcards would match other files.
    if (std::strpbrk(identity.sku, "*?") != nullptr) {
        os_log(strelkit_log, OS_LOG_ERROR, "SKU %s holds a wildcard, ignored", identity.sku);
        return nullptr;
    }
    os_log(strelkit_log, OS_LOG_INFO, "SKU is: %s", identity.sku);
    return identity.sku;
}

int get_device_name(char *area, size_t size)
{
    if (area == nullptr || size == 0)
        return -1;
    const int result = gethostname(area, size);
    // gethostname need not terminate a truncated name, so the last byte is forced to NUL on
    // success and on failure alike.
    area[size - 1] = '\0';
    return result == 0 ? 0 : -1;
}

void product_identity_forget()
{
    // This also forgets the chip name, through chip_name_forget.
    identity = identity_state{{}, -1, -1, {}};
    chip_name_forget();
}
