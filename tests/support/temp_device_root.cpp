/*
 * Builds a throwaway device root on top of temp_folder. The constructor makes the registry,
 * device-tree and properties folders and points STRELKIT_ROOT and STRELKIT_LOG_FILE at the root,
 * and the destructor unsets both. Each file is written to a ".partial" sibling and then renamed
 * into place. Typed properties add a ".type" sibling, and a service is filled in a staging folder
 * before it is renamed into the registry. The log helpers read back the log file the tool writes
 * under the root.
 */
#include "temp_device_root.h"

#include "log_records.h"
#include "os/log.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

// path_ can be set from folder_ only because folder_ is declared before path_ and so is built
// first; swapping the two members would read a folder that does not exist yet.
temp_device_root::temp_device_root() : path_(folder_.string())
{
    make_dir("run/strelkit/registry");
    make_dir("run/strelkit/device-tree");
    make_dir("run/strelkit/properties");
    // Overwrite is 1, so a root made later replaces an earlier root's value. The destructor unsets
    // the variable rather than restoring the old value.
    setenv("STRELKIT_ROOT", path_.c_str(), 1);
    setenv("STRELKIT_LOG_FILE", (path_ + "/log").c_str(), 1);
}

temp_device_root::~temp_device_root()
{
    unsetenv("STRELKIT_ROOT");
    unsetenv("STRELKIT_LOG_FILE");
}

void temp_device_root::make_dir(const std::string &relative) { fs::create_directories(path_ + "/" + relative); }

void temp_device_root::write(const std::string &relative, const std::vector<uint8_t> &bytes)
{
    fs::path file = fs::path(path_) / relative;
    fs::create_directories(file.parent_path());
    // Whole files appear at once: a reader never sees one half written.
    fs::path staging = file;
    staging += ".partial";
    {
        std::ofstream out(staging, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // The rename replaces an existing file in one step, so rewriting a property swaps the old
    // bytes for the new ones.
    fs::rename(staging, file);
}

void temp_device_root::touch(const std::string &relative) const
{
    const fs::path file = at(relative);
    fs::create_directories(file.parent_path());
    // Opening for output truncates an existing file to the single NUL. The temporary stream closes
    // the file at the end of the statement.
    std::ofstream(file.string()).put('\0');
}

void temp_device_root::link(const std::string &relative, const std::string &target) const
{
    const fs::path file = at(relative);
    fs::create_directories(file.parent_path());
    fs::create_symlink(target, file);
}

void temp_device_root::remove(const std::string &relative)
{
    // Errors are swallowed, so removing a path that does not exist does nothing.
    std::error_code ignored;
    fs::remove_all(fs::path(path_) / relative, ignored);
}

void temp_device_root::write_typed(const std::string &relative, const std::vector<uint8_t> &bytes,
                                   const std::string &type)
{
    write(relative, bytes);
    // An empty type writes no ".type" file, which leaves the property as raw bytes.
    if (!type.empty())
        write(relative + ".type", bytes_of(type));
}

void temp_device_root::property(const std::string &key, const std::vector<uint8_t> &bytes, const std::string &type)
{
    write_typed("run/strelkit/properties/" + key, bytes, type);
}

void temp_device_root::node_property(const std::string &node, const std::string &name,
                                     const std::vector<uint8_t> &bytes, const std::string &type)
{
    write_typed("run/strelkit/device-tree/" + node + "/" + name, bytes, type);
}

void temp_device_root::service(const std::string &name, const std::string &class_name)
{
    // The class file is written before the rename, so the service is never in the registry without
    // it.
    std::string staging = "run/strelkit/.staging-" + name;
    make_dir(staging + "/properties");
    if (!class_name.empty())
        write(staging + "/class", bytes_of(class_name + "\n"));
    fs::create_directories(registry_dir());
    fs::rename(path_ + "/" + staging, registry_dir() + "/" + name);
}

void temp_device_root::service_property(const std::string &service, const std::string &name,
                                        const std::vector<uint8_t> &bytes, const std::string &type)
{
    write_typed("run/strelkit/registry/" + service + "/properties/" + name, bytes, type);
}

std::vector<std::string> temp_device_root::log_lines() const { return log_file_lines(path_ + "/log"); }

int temp_device_root::log_count(std::string_view text) const { return log_file_count(path_ + "/log", text); }

std::vector<std::string> temp_device_root::messages(const std::string &level) const
{
    // For level "error" the prefix is "error", the subsystem, the category and a trailing space;
    // rfind at 0 is a starts-with test, and the rest of the line is the message.
    const std::string prefix = level + " " + strelkit_log.subsystem + " " + strelkit_log.category + " ";
    std::vector<std::string> found;
    for (const std::string &line : log_lines()) {
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line.substr(prefix.size()));
    }
    return found;
}

// Counts entries in /proc/self/fd whose link target equals path exactly, so the path must match
// the form the kernel reports. If /proc cannot be opened, error is set, the loop runs zero times
// and the result is 0.
int open_descriptors_on(const std::string &path)
{
    int count = 0;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd", error)) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored) == path)
            ++count;
    }
    return count;
}
