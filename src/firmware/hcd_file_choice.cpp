/*
 * Picks the HCD file path from the -w text. A plain path is returned unchanged. A list alternates
 * numbers and paths and is matched pair by pair against the chip's LMP subversion.
 */
#include "firmware/hcd_file_choice.h"

#include "os/log.h"
#include "transport/hci_identity.h"

#include <cstdlib>
#include <string_view>

namespace {

// The pieces between ':' and ',' one by one, empty ones skipped.
struct list_tokens {
    std::string_view rest;

    // For "12:a.hcd,34:b.hcd" it yields "12", "a.hcd", "34", "b.hcd", then none.
    std::optional<std::string> next()
    {
        const size_t start = rest.find_first_not_of(":,");
        if (start == std::string_view::npos) {
            rest = {};
            return std::nullopt;
        }
        rest.remove_prefix(start);
        const size_t end = rest.find_first_of(":,");
        std::string token(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        return token;
    }
};

} // namespace

std::optional<std::string> hcd_choose_by_subversion(const char *choice)
{
    if (choice == nullptr)
        return std::nullopt;
    const std::string_view text = choice;
    if (text.find(':') == std::string_view::npos || text.find(',') == std::string_view::npos)
        return std::string(text);

    const int32_t subversion = hci_read_lmp_subversion();
    list_tokens tokens{text};
    while (std::optional<std::string> number = tokens.next()) {
        // Base 0 also accepts 0x and leading-0 octal numbers. A token that is no number reads as
        // 0.
        const unsigned long wanted = std::strtoul(number->c_str(), nullptr, 0);
        std::optional<std::string> path = tokens.next();
        // A negative subversion, meaning it could not be read, matches no number, so the loop runs
        // to its end and gives none.
        if (subversion >= 0 && wanted == static_cast<unsigned long>(subversion)) {
            if (path)
                os_log(strelkit_log, OS_LOG_INFO, "Using HCD File: %s", path->c_str());
            return path;
        }
        if (!path)
            break;
    }
    return std::nullopt;
}
