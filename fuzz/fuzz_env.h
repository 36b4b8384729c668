#pragma once
// The environment every fuzz target runs in: a device root of its own, no
// system log, a quiet standard error, and no command that can block or end
// the process (service mode, no open transport, no pauses).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Once per process, from LLVMFuzzerInitialize. STRELKIT_FUZZ_VERBOSE=1
// keeps the tool's standard output and error.
void fuzz_env_init();

// The temporary device root (STRELKIT_ROOT); removed at exit.
const std::string &fuzz_root();

// Writes a file below the root, making its folders; false on failure.
bool fuzz_write(const std::string &relative, std::string_view bytes);
// Removes a file or folder below the root with everything in it.
void fuzz_remove(const std::string &relative);

// True when the text could reach a command that waits (msleep): such inputs
// are skipped. Any word counts, since "if" runs the words after its test.
bool fuzz_may_block(std::string_view text);

// A folder-entry name made from fuzz bytes: never empty, no '/' or NUL,
// never "." or "..", at most 64 bytes.
std::string fuzz_entry_name(std::string_view bytes);

inline std::string_view fuzz_text(const uint8_t *data, size_t size)
{
    return {reinterpret_cast<const char *>(data), size};
}
