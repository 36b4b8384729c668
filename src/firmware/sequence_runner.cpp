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

struct result_words {
    int result;
    const char *words;
};

constexpr result_words RUNNER_RESULTS[] = {
    {SEQUENCE_RESULT_SCRIPT_CUT, "the script file could not be read to its end"},
    {SEQUENCE_RESULT_NO_SEQUENCE, "the device's row has no such sequence"},
    {SEQUENCE_RESULT_NO_FIRMWARE, "no firmware row for this device"},
    {SEQUENCE_RESULT_NO_VENDOR, "no firmware row: the Wi-Fi vendor is not known"},
    {SEQUENCE_RESULT_BAD_TYPE, "no such sequence type"},
};

constexpr sequence_outcome from_runner(int result) { return {result, true}; }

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

void say_unreadable(const std::string &device_path)
{
    os_log(strelkit_log, OS_LOG_ERROR, "Script %s cannot be read, ignored: %s", device_path.c_str(),
           std::strerror(errno));
}

// Only a regular file that opens is a script: a FIFO, a device or a folder
// in its place, or a file the tool may not read, counts as no file, with an
// error record (say_why_none, once the caller has said what it was for).
script_file open_script(const std::string &device_path)
{
    script_file file{OS_REGULAR_FILE_MISSING, {}};
    file.state = os_open_regular_file(os_root_path(device_path), file.fd);
    return file;
}

void say_why_none(const script_file &file, const std::string &device_path)
{
    if (file.state == OS_REGULAR_FILE_NOT_REGULAR)
        os_log(strelkit_log, OS_LOG_ERROR, "Script %s is not a regular file, ignored", device_path.c_str());
    else if (file.state == OS_REGULAR_FILE_FAILED)
        say_unreadable(device_path);
}

// How a script file went.
enum script_run {
    SCRIPT_ABSENT, // no file, or none of its lines ran: the catalogue's sequence goes instead
    SCRIPT_RAN,    // read to its end
    SCRIPT_CUT,    // a read failed after some of its lines ran
};

// Lines run one by one, each whole; their results do not stop the file. A
// read error ends the file: before any line ran the file counts as absent.
script_run run_script(FILE *stream, const std::string &device_path)
{
    std::string line;
    try {
        line.reserve(OS_LINE_MAX);
    } catch (const std::bad_alloc &) {
        os_log(strelkit_log, OS_LOG_ERROR, "No room to read script %s, ignored", device_path.c_str());
        return SCRIPT_ABSENT;
    }
    bool any_ran = false;
    for (size_t number = 1;; ++number) {
        switch (os_read_line(stream, line)) {
        case OS_LINE_READ:
            if (line.empty() || line[0] != '\0') {
                platform_svc.run_command_line(line.c_str(), nullptr);
                any_ran = true;
            }
            break;
        case OS_LINE_TOO_LONG:
            os_log(strelkit_log, OS_LOG_ERROR, "Line %zu of %s is longer than %zu characters, not run", number,
                   device_path.c_str(), OS_LINE_MAX);
            break;
        case OS_LINE_END:
            return SCRIPT_RAN;
        case OS_LINE_ERROR:
            os_log(strelkit_log, OS_LOG_ERROR, "Error reading script %s: %s", device_path.c_str(),
                   std::strerror(errno));
            return any_ran ? SCRIPT_CUT : SCRIPT_ABSENT;
        }
    }
}

// A file that exists but does not open is passed over (open_script said so).
script_run try_script(script_file &file, const std::string &device_path)
{
    if (file.state != OS_REGULAR_FILE_OPENED)
        return SCRIPT_ABSENT;
    file_stream stream(fdopen(file.fd.get(), "r"));
    if (stream.handle == nullptr) {
        say_unreadable(device_path);
        return SCRIPT_ABSENT;
    }
    file.fd.release(); // the stream owns it now
    return run_script(stream.handle, device_path);
}

bool usable_prefix(const std::string &prefix)
{
    return !prefix.empty() && prefix != "." && prefix != ".." && prefix.find('/') == std::string::npos &&
           prefix.find('\0') == std::string::npos;
}

// The alternate script first, then the product's own: the first that ran
// (or was cut) decides.
script_run run_override_script(const char *hash, int type)
{
    const char *word = sequence_word(type);
    if (const std::optional<os_property> answer = platform_svc.property(OS_PROPERTY_ALTERNATE_SCRIPT_PREFIX)) {
        const std::string prefix = answer->text();
        if (!usable_prefix(prefix)) {
            os_log(strelkit_log, OS_LOG_ERROR, "Alternate script prefix not usable, skipped");
        } else if (const std::string path = script_path(prefix, word); !path.empty()) {
            script_file file = open_script(path);
            // The choice first, then why it came to nothing.
            if (file.state == OS_REGULAR_FILE_OPENED || file.state == OS_REGULAR_FILE_FAILED)
                os_log(strelkit_log, OS_LOG_ERROR, "Using alternate script %s", path.c_str());
            say_why_none(file, path);
            if (const script_run run = try_script(file, path); run != SCRIPT_ABSENT)
                return run;
        }
    }
    const std::string path = script_path(hash, word);
    if (path.empty())
        return SCRIPT_ABSENT;
    script_file file = open_script(path);
    say_why_none(file, path);
    return try_script(file, path);
}

} // namespace

const char *sequence_outcome_words(const sequence_outcome &outcome)
{
    if (outcome.from_runner) {
        for (const result_words &row : RUNNER_RESULTS)
            if (row.result == outcome.result)
                return row.words;
    }
    return "a command's result";
}

int run_builtin_script(int type) { return run_builtin_sequence(type).result; }

sequence_outcome run_builtin_sequence(int type)
{
    const char *hash = platform_svc.product_hash();
    // On a UART the label is asked of a chip that the sequence's own
    // "device -D" has not opened yet: every -F run says "Device not open yet,
    // use 'device' to open it." once (the version query's text), as intended,
    // and the row is looked up without a label.
    const char *chip = platform_svc.chip_name();
    int32_t vendor = platform_svc.manufacturer();
    const char *label = fw_vendor_label(vendor, strelkit_release);
    if (hash == nullptr)
        return from_runner(SEQUENCE_RESULT_NO_FIRMWARE);

    if (release_type_uses_scripts()) {
        const script_run run = run_override_script(hash, type);
        if (run == SCRIPT_RAN)
            return from_runner(0);
        if (run == SCRIPT_CUT)
            return from_runner(SEQUENCE_RESULT_SCRIPT_CUT);
    }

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
        return from_runner(vendor == -1 ? SEQUENCE_RESULT_NO_VENDOR : SEQUENCE_RESULT_NO_FIRMWARE);
    }

    start_sequence sequence = nullptr;
    switch (type) {
    case SEQUENCE_BOOT: sequence = row->boot; break;
    case SEQUENCE_INIT: sequence = row->init; break;
    case SEQUENCE_DEEPSLEEP: sequence = row->deepsleep; break;
    default: return from_runner(SEQUENCE_RESULT_BAD_TYPE);
    }
    if (sequence == nullptr)
        return from_runner(SEQUENCE_RESULT_NO_SEQUENCE);
    return {sequence(index), false};
}
