#pragma once
// A device root in a fresh temporary folder, with STRELKIT_ROOT and
// STRELKIT_LOG_FILE pointing into it for the life of the object.
#include <string>
#include <vector>

class temp_root {
public:
    temp_root();
    ~temp_root();
    temp_root(const temp_root &) = delete;
    temp_root &operator=(const temp_root &) = delete;

    const std::string &path() const { return path_; }
    std::string at(const std::string &relative) const { return path_ + "/" + relative; }
    // Creates a file (and its folders) below the root.
    void touch(const std::string &relative) const;
    // Creates a symbolic link below the root that points at target.
    void link(const std::string &relative, const std::string &target) const;
    // The log records written so far, one "level subsystem category message" each.
    std::vector<std::string> log() const;
    // The records' messages of one level ("info", "error", ...).
    std::vector<std::string> messages(const std::string &level) const;

private:
    std::string path_;
};

// How many descriptors of this process are open on the file.
int open_descriptors_on(const std::string &path);
