/*
 * Reads device properties from files in the root-relative properties directory; the device-type
 * test scans the device-types file line by line against the given list.
 */
#include "os/device_properties.h"

#include "os/device_root.h"
#include "os/property_file.h"

namespace {

std::string properties_dir() { return os_root_path("/run/strelkit/properties"); }

} // namespace

std::optional<os_property> os_property_copy(std::string_view key)
{
    return os_property_read(properties_dir(), key);
}

bool os_device_is_one_of(std::span<const std::string_view> device_types)
{
    std::optional<os_property> file = os_property_read(properties_dir(), "device-types");
    // A missing device-types file matches no type.
    if (!file)
        return false;
    std::string_view rest(reinterpret_cast<const char *>(file->bytes.data()), file->bytes.size());
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // With no newline left, this line is the last one and rest empties.
        rest = (end == std::string_view::npos) ? std::string_view() : rest.substr(end + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        // Carriage returns count as trailing blanks, so CR LF lines still match.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.empty())
            continue;
        for (std::string_view wanted : device_types) {
            if (line == wanted)
                return true;
        }
    }
    return false;
}
