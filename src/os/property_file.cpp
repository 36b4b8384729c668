/*
 * Reads one property file and an optional sibling file that names its type, and turns the raw
 * bytes into a typed os_property. os_property_read checks the entry name, then reads the value
 * through read_bounded with the property size cap. It then reads the ".type" sibling with a
 * 64-byte cap and maps its trimmed word to a type; a missing or unknown type leaves the value as
 * bytes. Text values lose trailing NUL bytes, and bool values are derived by bool_of.
 */
#include "os/property_file.h"

#include "os/fd_io.h"
#include "os/log.h"
#include "os/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Reads a whole regular file of at most `limit` bytes. Returns false when it
// is missing, not regular, unreadable or too large (too_large says which).
bool read_bounded(const std::string &path, size_t limit, std::vector<uint8_t> &out, bool &too_large)
{
    too_large = false;
    // O_NONBLOCK: a FIFO in the tree must not hang the reader.
    os_unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return false;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // The check uses the fstat size, so a file of exactly limit bytes is accepted and one byte
    // more sets too_large.
    if (static_cast<uint64_t>(st.st_size) > limit) {
        too_large = true;
        return false;
    }
    out.clear();
    out.resize(static_cast<size_t>(st.st_size));
    // The file may change under us: never read past the buffer.
    const ssize_t got = os_read_all(fd.get(), out.data(), out.size());
    if (got < 0)
        return false;
    // Shrinks the buffer to what was actually read, in case the file got shorter after fstat.
    out.resize(static_cast<size_t>(got));
    return true;
}

std::string_view trim(std::string_view text)
{
    // NUL counts as blank, so a value written with a terminating zero, such as "true\0", still
    // compares equal to its word.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

os_property_type type_of(const std::string &type_path)
{
    std::vector<uint8_t> raw;
    bool too_large = false;
    // A missing, unreadable or oversized type file is not an error: the value is then treated as
    // plain bytes.
    if (!read_bounded(type_path, 64, raw, too_large))
        return OS_PROPERTY_BYTES;
    std::string_view word = trim(std::string_view(reinterpret_cast<const char *>(raw.data()), raw.size()));
    if (word == "text")
        return OS_PROPERTY_TEXT;
    if (word == "bool")
        return OS_PROPERTY_BOOL;
    if (word == "dict")
        return OS_PROPERTY_DICT;
    return OS_PROPERTY_BYTES;
}

bool bool_of(const std::vector<uint8_t> &bytes)
{
    std::string_view word = trim(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    if (word == "1" || word == "true")
        return true;
    if (word.empty() || word == "0" || word == "false")
        return false;
    // Any other word is true only when it is one nonzero byte, such as "y" or 0x02; "yes" is
    // false, and a lone 0x00 was already trimmed to empty.
    return bytes.size() == 1 && bytes[0] != 0;
}

} // namespace

bool os_entry_name_valid(std::string_view name)
{
    if (name.empty() || name.size() > 255 || name == "." || name == "..")
        return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<os_property> os_property_read(const std::string &folder, std::string_view name)
{
    if (!os_entry_name_valid(name))
        return std::nullopt;
    std::string path = folder + "/" + std::string(name);
    os_property value;
    bool too_large = false;
    if (!read_bounded(path, OS_PROPERTY_MAX_BYTES, value.bytes, too_large)) {
        if (too_large)
            os_log(strelkit_log, OS_LOG_ERROR, "property %s is larger than %zu bytes; ignored", path.c_str(),
                   OS_PROPERTY_MAX_BYTES);
        return std::nullopt;
    }
    value.type = type_of(path + ".type");
    if (value.type == OS_PROPERTY_TEXT) {
        while (!value.bytes.empty() && value.bytes.back() == 0)
            value.bytes.pop_back();
    } else if (value.type == OS_PROPERTY_BOOL) {
        value.boolean = bool_of(value.bytes);
    }
    return value;
}
