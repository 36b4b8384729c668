/*
 * Builds a platform_services table whose slots read and write one test-owned platform_doubles
 * record through a file-level pointer. Install points at the record and swaps the table into
 * platform_svc; remove puts back the defaults. Slots left unset keep platform_services_default's
 * behaviour.
 */
#include "platform_doubles.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

namespace {

platform_doubles *installed = nullptr;

platform_doubles &record() { return *installed; }

// The catalogue row's image as the catalogue serves it: the next piece of at
// most `length` bytes from the cursor; 0 at the end, the cursor back at the
// start; -1 when there is no image.
int32_t image_read(uint32_t length, uint8_t *destination)
{
    platform_doubles &r = record();
    if (!r.image)
        return -1;
    const uint32_t size = static_cast<uint32_t>(r.image->size());
    // At the end the call returns 0 and rewinds, so a reader looping until 0 can read the image
    // again. For example, a 10-byte image read 4 at a time gives 4, 4, 2, then 0.
    if (r.cursor >= size) {
        r.cursor = 0;
        return 0;
    }
    const uint32_t n = std::min(length, size - r.cursor);
    std::memcpy(destination, r.image->data() + r.cursor, n);
    r.cursor += n;
    return static_cast<int32_t>(n);
}

platform_services doubles()
{
    platform_services s = platform_services_default();
    s.chip_name = [] { return record().chip ? record().chip->c_str() : nullptr; };
    s.product_hash = [] { return record().hash ? record().hash->c_str() : nullptr; };
    s.manufacturer = [] { return record().manufacturer; };
    s.device_name = [](char *area, size_t size) {
        // snprintf cuts host_name to size - 1 bytes and ends it with a terminator when size is
        // non-zero; the slot returns 0 either way.
        std::snprintf(area, size, "%s", record().host_name.c_str());
        return 0;
    };
    s.transport_kind = [] { return record().transport_kind; };
    s.transport_speed = [] { return record().speed; };
    s.local_mac_address = [](uint8_t address[6]) {
        if (!record().mac)
            return 6;
        std::memcpy(address, record().mac->data(), 6);
        return 0;
    };
    s.property = [](std::string_view key) -> std::optional<os_property> {
        auto p = record().properties.find(std::string(key));
        if (p == record().properties.end())
            return std::nullopt;
        os_property answer;
        answer.type = OS_PROPERTY_TEXT;
        answer.bytes.assign(p->second.begin(), p->second.end());
        return answer;
    };
    // The list passed in is ignored; the answer is the record's flag alone.
    s.device_is_one_of = [](std::span<const std::string_view>) { return record().listed_device; };
    s.run_command_line = [](const char *line, char **reply) {
        // Only command lines run without a reply are expected; a non-null reply pointer fails the
        // test, but the line is still recorded.
        EXPECT_EQ(reply, nullptr);
        record().lines.push_back(line);
        return 0;
    };
    s.catalogue_read = image_read;
    s.catalogue_rewind = []() -> int32_t {
        if (!record().image)
            return -1;
        record().cursor = 0;
        return 0;
    };
    s.catalogue_size = []() -> int32_t { return record().image ? static_cast<int32_t>(record().image->size()) : -1; };
    s.catalogue_default_file = [] { return record().default_file ? record().default_file->c_str() : nullptr; };
    s.current_file_set = [](const char *text) { record().current_file = text; };
    s.current_file_get = [] { return record().current_file.c_str(); };
    s.regulatory_get = [](const char *hash, uint8_t *destination, size_t capacity) -> int32_t {
        const std::optional<std::vector<uint8_t>> &blob = record().regulatory;
        // Returns 22 for a null hash, no blob, or a blob larger than capacity; the hash's text
        // itself is never compared.
        if (hash == nullptr || !blob || blob->size() > capacity)
            return 22;
        std::memcpy(destination, blob->data(), blob->size());
        return 0;
    };
    // Records the pause and returns at once, so tests never wait.
    s.pause_ms = [](uint32_t milliseconds) { record().pauses.push_back(milliseconds); };
    return s;
}

} // namespace

void platform_doubles_install(platform_doubles &r)
{
    installed = &r;
    platform_svc = doubles();
}

void platform_doubles_remove()
{
    // The table is restored before the pointer is cleared, because the doubles' slots reach the
    // record through that pointer.
    platform_svc = platform_services_default();
    installed = nullptr;
}
