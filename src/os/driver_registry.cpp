/*
 * Looks up driver services in a folder-based registry and in a device-tree folder, both below the
 * device root, and reads their properties. A lookup by class scans the registry folders and reads
 * each one's "class" file. A lookup by name tries the registry folder first, then a depth-first
 * search of the device tree. A property search tries the service's properties folder, then the
 * matching device-tree node and its descendants. Every walk sorts child names, so results repeat,
 * and every walk stops past a fixed depth.
 */
#include "os/driver_registry.h"

#include "os/device_root.h"
#include "os/property_file.h"

#include <algorithm>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace {

// Device-tree nesting deeper than this is not searched (no real tree is).
constexpr int max_tree_depth = 32;

// This deleter closes the DIR handle on every return path of child_dirs.
struct dir_closer {
    void operator()(DIR *dir) const { closedir(dir); }
};

bool is_real_dir(const std::string &path)
{
    struct stat st {};
    // lstat is used rather than stat, so a symbolic link to a folder does not count as a folder.
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The child folders of a folder, in name order. Links to folders are not
// followed, so a tree can hold no loop.
std::vector<std::string> child_dirs(const std::string &folder)
{
    std::vector<std::string> names;
    // A missing or unreadable folder yields an empty list, which callers treat as no match.
    std::unique_ptr<DIR, dir_closer> dir(opendir(folder.c_str()));
    if (!dir)
        return names;
    while (dirent *entry = readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        bool folder_entry = entry->d_type == DT_DIR;
        // Some file systems give no type from readdir, and lstat is called only in that case.
        if (entry->d_type == DT_UNKNOWN)
            folder_entry = is_real_dir(folder + "/" + std::string(name));
        if (folder_entry)
            names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The first node of that name below `folder`, depth first in name order.
std::optional<std::string> find_node(const std::string &folder, std::string_view name, int depth)
{
    // The call at depth 32 still lists its children, so folders up to 33 levels below the start
    // are compared.
    if (depth > max_tree_depth)
        return std::nullopt;
    for (const std::string &child : child_dirs(folder)) {
        std::string path = folder + "/" + child;
        // A matching child wins before its own subtree is searched, and a child that does not
        // match is searched fully before its next sibling.
        if (child == name)
            return path;
        if (auto found = find_node(path, name, depth + 1))
            return found;
    }
    return std::nullopt;
}

// The node's own property, then its child nodes in name order.
std::optional<os_property> search_node(const std::string &node, std::string_view property, int depth)
{
    // The property is read before the depth check, so a node at the limit still yields its own
    // value.
    if (auto value = os_property_read(node, property))
        return value;
    if (depth > max_tree_depth)
        return std::nullopt;
    for (const std::string &child : child_dirs(node)) {
        if (auto value = search_node(node + "/" + child, property, depth + 1))
            return value;
    }
    return std::nullopt;
}

std::string read_class(const std::string &service_dir)
{
    std::optional<os_property> value = os_property_read(service_dir, "class");
    if (!value)
        return {};
    std::string text = value->text();
    // Trailing newline, carriage return, space and NUL are dropped, so a file holding "hci\n"
    // compares equal to "hci".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '\0'))
        text.pop_back();
    return text;
}

registry_service service_at(const std::string &registry, const std::string &name)
{
    std::string dir = registry + "/" + name;
    return registry_service{name, dir, read_class(dir)};
}

} // namespace

std::string registry_root_dir() { return os_root_path("/run/strelkit/registry"); }

std::string device_tree_root_dir() { return os_root_path("/run/strelkit/device-tree"); }

std::optional<registry_match> registry_match_name(std::string_view name)
{
    if (!os_entry_name_valid(name))
        return std::nullopt;
    return registry_match{REGISTRY_MATCH_NAME, std::string(name)};
}

std::optional<registry_match> registry_match_class(std::string_view class_name)
{
    if (!os_entry_name_valid(class_name))
        return std::nullopt;
    return registry_match{REGISTRY_MATCH_CLASS, std::string(class_name)};
}

std::optional<registry_service> registry_first_match(const registry_match &match)
{
    // A match built by hand is checked here again, so a value that is not a single folder name is
    // refused before it is joined into a path.
    if (!os_entry_name_valid(match.value))
        return std::nullopt;
    std::string registry = registry_root_dir();
    if (match.kind == REGISTRY_MATCH_CLASS) {
        // A lookup by class counts only registry folders, because device-tree nodes have no class
        // file.
        for (const std::string &name : child_dirs(registry)) {
            registry_service service = service_at(registry, name);
            if (service.class_name == match.value)
                return service;
        }
        return std::nullopt;
    }
    // A registry folder takes precedence over a device-tree node of the same name.
    if (is_real_dir(registry + "/" + match.value))
        return service_at(registry, match.value);
    if (find_node(device_tree_root_dir(), match.value, 0))
        return registry_service{match.value, {}, {}};
    return std::nullopt;
}

std::optional<registry_service> registry_find_by_name(std::string_view name)
{
    std::optional<registry_match> match = registry_match_name(name);
    return match ? registry_first_match(*match) : std::nullopt;
}

std::optional<registry_service> registry_find_by_class(std::string_view class_name)
{
    std::optional<registry_match> match = registry_match_class(class_name);
    return match ? registry_first_match(*match) : std::nullopt;
}

bool registry_service_present(std::string_view name) { return registry_find_by_name(name).has_value(); }

std::optional<os_property> registry_search_property(const registry_service &service, std::string_view property)
{
    if (!service.registry_dir.empty()) {
        if (auto value = os_property_read(service.registry_dir + "/properties", property))
            return value;
    }
    // The name is checked before the tree walk, because the service may have been built by hand.
    if (!os_entry_name_valid(service.name))
        return std::nullopt;
    std::optional<std::string> node = find_node(device_tree_root_dir(), service.name, 0);
    if (!node)
        return std::nullopt;
    // search_node starts at the found node itself, so its own property comes before any child's
    // property.
    return search_node(*node, property, 0);
}
