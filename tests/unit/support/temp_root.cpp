/*
 * Gives each test its own device root: the constructor makes a fresh folder under /tmp and points
 * STRELKIT_ROOT and STRELKIT_LOG_FILE into it, and the destructor unsets both and deletes the
 * folder with everything in it. The helpers build files and links below that folder and read the
 * log file back line by line.
 */
#include "temp_root.h"

#include "os/log.h"

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

temp_root::temp_root()
{
    char pattern[] = "/tmp/strelkit-test-XXXXXX";
    const char *made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
    setenv("STRELKIT_ROOT", path_.c_str(), 1);
    setenv("STRELKIT_LOG_FILE", (path_ + "/log").c_str(), 1);
}

temp_root::~temp_root()
{
    unsetenv("STRELKIT_ROOT");
    unsetenv("STRELKIT_LOG_FILE");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void temp_root::touch(const std::string &relative) const
{
    const std::filesystem::path file = at(relative);
    std::filesystem::create_directories(file.parent_path());
    // Writes one NUL byte, so the file exists and is not empty; an existing file is overwritten.
    std::ofstream(file.string()).put('\0');
}

void temp_root::link(const std::string &relative, const std::string &target) const
{
    const std::filesystem::path file = at(relative);
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::create_symlink(target, file);
}

std::vector<std::string> temp_root::log() const
{
    std::vector<std::string> lines;
    std::ifstream in(at("log"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> temp_root::messages(const std::string &level) const
{
    const std::string prefix = level + " " + strelkit_log.subsystem + " " + strelkit_log.category + " ";
    std::vector<std::string> found;
    for (const std::string &line : log()) {
        // rfind at position 0 is a prefix test; for level error each kept line is what follows
        // "error subsystem category ".
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line.substr(prefix.size()));
    }
    return found;
}

int open_descriptors_on(const std::string &path)
{
    int count = 0;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code ignored;
        // A descriptor counts only when its /proc link names exactly path; a folder that cannot be
        // listed gives 0.
        if (std::filesystem::read_symlink(entry.path(), ignored) == path)
            ++count;
    }
    return count;
}
