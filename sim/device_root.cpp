/*
 * Lays out a simulated device root in a directory using POSIX calls. The root is a temporary
 * folder under TMPDIR or /tmp, folder chains are created one level at a time, and files are
 * written fully with retries on interrupts. sim_root_build runs in order: fixed folders, empty
 * control-line nodes, properties, the device-type list, then one folder per device-tree node. It
 * stops at the first failure, with the cause in error. sim_root_remove deletes a tree bottom-up.
 */
#include "device_root.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

std::string sim_root_make_temporary()
{
    const char *base = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp fills in the XXXXXX in place, which is
    // why the string's writable buffer is passed.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/strelkit-sim.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

void sim_root_remove(const std::string &path)
{
    // Refuses an empty path and the filesystem root.
    if (path.empty() || path == "/")
        return;
    // FTW_DEPTH visits contents before their folder, so each folder is empty when removed;
    // FTW_PHYS removes symbolic links themselves rather than following them. Failures are ignored
    // and the walk goes on.
    nftw(
        path.c_str(), [](const char *p, const struct stat *, int, FTW *) {
            remove(p);
            return 0;
        }, 16,
        FTW_DEPTH | FTW_PHYS);
}

bool sim_make_dirs(const std::string &path, std::string &error)
{
    // Each slash after the first character and the end of the path mark a prefix to create.
    // Example: "/a/b" creates "/a" and then "/a/b"; folders that already exist are accepted.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/')
            continue;
        const std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "cannot create " + part + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

bool sim_write_file(const std::string &path, std::string_view bytes, std::string &error)
{
    // O_TRUNC replaces any earlier contents, so rebuilding a root overwrites old files.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            // An interrupted write is retried; any other failure, or a write of zero bytes, ends
            // with an error.
            if (n < 0 && errno == EINTR)
                continue;
            error = "cannot write " + path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return true;
}

bool sim_write_values(const std::string &folder, std::span<const sim_value> values, std::string &error)
{
    for (const auto &value : values) {
        if (!sim_write_file(folder + "/" + std::string(value.key), value.bytes, error))
            return false;
        // Only text and bool values get a .type file. Example: a text key "model" yields "model"
        // plus "model.type" holding "text"; other types get the bare file.
        const char *type = value.type == SIM_VALUE_TEXT ? "text" : value.type == SIM_VALUE_BOOL ? "bool" : nullptr;
        if (type != nullptr && !sim_write_file(folder + "/" + std::string(value.key) + ".type", type, error))
            return false;
    }
    return true;
}

bool sim_root_build(const std::string &root, const sim_profile &profile, std::string &error)
{
    const char *folders[] = {"/dev",
                             "/etc/strelkit",
                             "/usr/share/firmware/bluetooth",
                             "/run/strelkit/kctl",
                             "/run/strelkit/device-tree",
                             "/run/strelkit/registry",
                             "/run/strelkit/properties"};
    for (const char *folder : folders)
        if (!sim_make_dirs(root + folder, error))
            return false;
    // Control-line nodes start as empty files.
    for (const char *node : {"/dev/btpoweroff", "/dev/btreset", "/dev/btwake"})
        if (!sim_write_file(root + node, "", error))
            return false;

    const std::string properties = root + "/run/strelkit/properties";
    if (!sim_write_values(properties, profile.properties, error))
        return false;
    std::string types;
    // One device type per line, each followed by a newline.
    for (const auto &type : profile.device_types)
        types += std::string(type) + "\n";
    if (!sim_write_file(properties + "/device-types", types, error))
        return false;

    for (const auto &node : profile.device_tree) {
        // A node path may name nested folders; sim_make_dirs creates every level before its values
        // are written.
        const std::string folder = root + "/run/strelkit/device-tree/" + std::string(node.path);
        if (!sim_make_dirs(folder, error) || !sim_write_values(folder, node.properties, error))
            return false;
    }
    return true;
}
