// Runs the start-up sequence of the device's catalogue row, or on vendor and
// internal builds an override script file from the configuration folder.
#include "firmware/sequence_runner.h"

#include "catalogue/release_traits.h"
#include "firmware/catalogue.h"
#include "os/device_root.h"
#include "os/line_reader.h"
#include "os/log.h"
#include "os/regular_file.h"
#include "os/unique_fd.h"
#include "platform/platform_services.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

constexpr int RESULT_NO_FIRMWARE = 10;
constexpr int RESULT_NO_VENDOR = 13;
constexpr int RESULT_BAD_TYPE = 15;
constexpr int RESULT_NO_SEQUENCE = 5;
constexpr int LOOKUP_TRIES = 10;
constexpr uint32_t LOOKUP_PAUSE_MS = 500;
constexpr size_t SCRIPT_PATH_ROOM = 128;

struct file_stream {
    FILE *handle;
    explicit file_stream(FILE *stream) : handle(stream) {}
    file_stream(const file_stream &) = delete;
    file_stream &operator=(const file_stream &) = delete;
    ~file_stream()
    {
        if (handle != nullptr)
            std::fclose(handle);
    }
};

const char *sequence_word(int type)
{
    if (type == SEQUENCE_BOOT)
        return "boot";
    if (type == SEQUENCE_INIT)
        return "init";
    return "deepsleep";
}

const char *shown(const char *text) { return text != nullptr ? text : "(null)"; }

bool release_type_uses_scripts()
{
    const std::optional<os_property> answer = platform_svc.property("ReleaseType");
    if (!answer)
        return false;
    const std::string text = answer->text();
    return text == "Vendor" || text == "Internal";
}

// The device path of a script file; empty when it would not fit its room.
std::string script_path(const std::string &prefix, const char *word)
{
    char path[SCRIPT_PATH_ROOM];
    const int length = std::snprintf(path, sizeof path, "/etc/strelkit/%s.%s.script", prefix.c_str(), word);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        os_log(strelkit_log, OS_LOG_ERROR, "Script path for %s.%s is too long, skipped", prefix.c_str(), word);
        return {};
    }
    return path;
}

// A script file opened: its state and, when OPENED, its descriptor.
struct script_file {
    os_regular_file_result state;
    os_unique_fd fd;
};

// Only a regular file is a script: a FIFO, a device or a folder in its
// place counts as no file, with an error record.
script_file open_script(const std::string &device_path)
{
    script_file file{OS_REGULAR_FILE_MISSING, {}};
    file.state = os_open_regular_file(os_root_path(device_path), file.fd);
    if (file.state == OS_REGULAR_FILE_NOT_REGULAR)
        os_log(strelkit_log, OS_LOG_ERROR, "Script %s is not a regular file, ignored", device_path.c_str());
    return file;
}

// Lines run one by one, each whole; their results do not stop the file. A
// read error ends the file as its end does.
void run_script(FILE *stream, const std::string &device_path)
{
    std::string line;
    try {
        line.reserve(OS_LINE_MAX);
    } catch (const std::bad_alloc &) {
        return; // no room for a line: the file counts as run
    }
    for (size_t number = 1;; ++number) {
        switch (os_read_line(stream, line)) {
        case OS_LINE_READ:
            if (line.empty() || line[0] != '\0')
                platform_svc.run_command_line(line.c_str(), nullptr);
            break;
        case OS_LINE_TOO_LONG:
            os_log(strelkit_log, OS_LOG_ERROR, "Line %zu of %s is longer than %zu characters, not run", number,
                   device_path.c_str(), OS_LINE_MAX);
            break;
        case OS_LINE_END:
            return;
        case OS_LINE_ERROR:
            os_log(strelkit_log, OS_LOG_ERROR, "Error reading script %s: %s", device_path.c_str(),
                   std::strerror(errno));
            return;
        }
    }
}

// True when the file ran; a file that exists but does not open is passed over.
bool try_script(script_file &file, const std::string &device_path)
{
    if (file.state != OS_REGULAR_FILE_OPENED)
        return false;
    file_stream stream(fdopen(file.fd.get(), "r"));
    if (stream.handle == nullptr)
        return false;
    file.fd.release(); // the stream owns it now
    run_script(stream.handle, device_path);
    return true;
}

bool usable_prefix(const std::string &prefix)
{
    return !prefix.empty() && prefix != "." && prefix != ".." && prefix.find('/') == std::string::npos &&
           prefix.find('\0') == std::string::npos;
}

// True when an override script file ran.
bool run_override_script(const char *hash, int type)
{
    const char *word = sequence_word(type);
    if (const std::optional<os_property> answer = platform_svc.property(OS_PROPERTY_ALTERNATE_SCRIPT_PREFIX)) {
        const std::string prefix = answer->text();
        if (!usable_prefix(prefix)) {
            os_log(strelkit_log, OS_LOG_ERROR, "Alternate script prefix not usable, skipped");
        } else if (const std::string path = script_path(prefix, word); !path.empty()) {
            script_file file = open_script(path);
            if (file.state == OS_REGULAR_FILE_OPENED || file.state == OS_REGULAR_FILE_FAILED)
                os_log(strelkit_log, OS_LOG_ERROR, "Using alternate script %s", path.c_str());
            if (try_script(file, path))
                return true;
        }
    }
    const std::string path = script_path(hash, word);
    if (path.empty())
        return false;
    script_file file = open_script(path);
    return try_script(file, path);
}

} // namespace

int run_builtin_script(int type)
{
    const char *hash = platform_svc.product_hash();
    const char *chip = platform_svc.chip_name();
    int32_t vendor = platform_svc.manufacturer();
    const char *label = fw_vendor_label(vendor, strelkit_release);
    if (hash == nullptr)
        return RESULT_NO_FIRMWARE;

    if (release_type_uses_scripts() && run_override_script(hash, type))
        return 0;

    int32_t index = fw_catalogue_find_for_device(hash, chip, label);
    for (int attempt = 0; index < 0 && attempt < LOOKUP_TRIES; ++attempt) {
        os_log(strelkit_log, OS_LOG_ERROR, "No WiFi - Iteration %d", attempt);
        platform_svc.pause_ms(LOOKUP_PAUSE_MS);
        vendor = platform_svc.manufacturer();
        label = fw_vendor_label(vendor, strelkit_release);
        index = fw_catalogue_find_for_device(hash, chip, label);
        if (vendor != -1)
            break; // only a vendor still unknown is worth waiting for
    }
    const firmware_entry *row = fw_catalogue_entry(index);
    if (row == nullptr) {
        os_log(strelkit_log, OS_LOG_ERROR, "Error - no firmware for this platform.  Looking for %s %s %s", hash,
               shown(chip), label);
        return vendor == -1 ? RESULT_NO_VENDOR : RESULT_NO_FIRMWARE;
    }

    start_sequence sequence = nullptr;
    switch (type) {
    case SEQUENCE_BOOT: sequence = row->boot; break;
    case SEQUENCE_INIT: sequence = row->init; break;
    case SEQUENCE_DEEPSLEEP: sequence = row->deepsleep; break;
    default: return RESULT_BAD_TYPE;
    }
    if (sequence == nullptr)
        return RESULT_NO_SEQUENCE;
    return sequence(index);
}
