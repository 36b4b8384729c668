#pragma once
// A device root of its own for one test: a temporary folder that
// STRELKIT_ROOT points at (and STRELKIT_LOG_FILE into) while it lives, with
// the empty registry, device tree and properties of a device.
#include "temp_folder.h"
#include "test_files.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class temp_device_root {
public:
    temp_device_root();
    ~temp_device_root();
    temp_device_root(const temp_device_root &) = delete;
    temp_device_root &operator=(const temp_device_root &) = delete;

    const std::string &path() const { return path_; }
    std::string at(const std::string &relative) const { return path_ + "/" + relative; }

    // Writes a file below the root ("run/strelkit/..."), making its folders.
    void write(const std::string &relative, const std::vector<uint8_t> &bytes);
    void remove(const std::string &relative);
    void make_dir(const std::string &relative);
    // A file of one NUL byte (a control-line node), its folders made.
    void touch(const std::string &relative) const;
    // A symbolic link below the root that points at target, its folders made.
    void link(const std::string &relative, const std::string &target) const;

    // <root>/run/strelkit/properties/<key> and its ".type" (empty: bytes).
    void property(const std::string &key, const std::vector<uint8_t> &bytes, const std::string &type = "");
    // A device-tree property; node is a path below device-tree/ ("arm-io/bluetooth").
    void node_property(const std::string &node, const std::string &name, const std::vector<uint8_t> &bytes,
                       const std::string &type = "");
    // A registry service folder, put in place by a rename as the simulator does.
    void service(const std::string &name, const std::string &class_name = "");
    void service_property(const std::string &service, const std::string &name, const std::vector<uint8_t> &bytes,
                          const std::string &type = "");

    std::string registry_dir() const { return path_ + "/run/strelkit/registry"; }

    // Log records written since the root was made, one line each
    // ("level subsystem category message").
    std::vector<std::string> log_lines() const;
    // Lines that contain `text`.
    int log_count(std::string_view text) const;
    // The tool's own records' messages of one level ("info", "error", ...).
    std::vector<std::string> messages(const std::string &level) const;

private:
    // A property file and, for a type other than raw bytes, its ".type" sibling.
    void write_typed(const std::string &relative, const std::vector<uint8_t> &bytes, const std::string &type);

    temp_folder folder_{"strelkit-root"};
    std::string path_;
};

// How many descriptors of this process are open on the file.
int open_descriptors_on(const std::string &path);
