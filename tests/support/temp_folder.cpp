/*
 * Makes a unique folder under /tmp with mkdtemp, which fills in the XXXXXX in place, throwing on
 * failure, and removes it recursively on destruction, ignoring errors.
 */
#include "temp_folder.h"

#include <cstdlib>
#include <stdexcept>

temp_folder::temp_folder(const std::string &name)
{
    std::string pattern = "/tmp/" + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a folder " + pattern);
    path_ = pattern;
}

temp_folder::~temp_folder()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}
