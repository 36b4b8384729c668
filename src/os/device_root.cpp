/*
 * Maps fixed device paths below a root read from STRELKIT_ROOT, with trailing slashes trimmed from
 * that root.
 */
#include "os/device_root.h"

#include <cstdlib>

std::string os_device_root()
{
    const char *root = secure_getenv("STRELKIT_ROOT");
    std::string text = (root != nullptr) ? root : "";
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

std::string os_root_path(std::string_view absolute_path)
{
    std::string path = os_device_root();
    // The root "/sim/" trims to "/sim", so "dev/x" gets the slash here and "/dev/x" does not: both
    // give "/sim/dev/x".
    if (absolute_path.empty() || absolute_path.front() != '/')
        path += '/';
    path += absolute_path;
    return path;
}
