#include "interpreter/interpreter.h"
#include "os/line_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

struct file_closer {
    void operator()(FILE *file) const { std::fclose(file); }
};

} // namespace

int strelkit_run_command_file(const char *path)
{
    std::unique_ptr<FILE, file_closer> file(std::fopen(path, "re"));
    if (!file) {
        std::fprintf(stderr, "Unable to open file %s.\n", path);
        return 3;
    }
    std::fprintf(stderr, "Running %s.\n", path);

    std::string line;
    try {
        line.reserve(OS_LINE_MAX);
    } catch (const std::bad_alloc &) {
        return 0; // no room for a line: none runs
    }
    // Every line runs whole, an empty one too; a failing line does not stop the file.
    for (size_t number = 1;; ++number) {
        switch (os_read_line(file.get(), line)) {
        case OS_LINE_READ:
            strelkit_run_command_line(line.c_str(), nullptr);
            break;
        case OS_LINE_TOO_LONG:
            std::fprintf(stderr, "Line %zu of %s is longer than %zu characters: not run.\n", number, path,
                         OS_LINE_MAX);
            break;
        case OS_LINE_END:
            return 0;
        case OS_LINE_ERROR:
            // A file that opens but cannot be read is no more run than one that cannot be opened.
            std::fprintf(stderr, "Error reading %s: %s\n", path, std::strerror(errno));
            return 3;
        }
    }
}
