#include "interpreter/interpreter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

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

    // A piece ends after a newline, after 1023 characters or at the end.
    char piece[1024];
    while (std::fgets(piece, sizeof piece, file.get()) != nullptr) {
        size_t length = std::strlen(piece);
        if (length > 0 && piece[length - 1] == '\n')
            piece[length - 1] = '\0';
        strelkit_run_command_line(piece, nullptr);
    }
    if (std::ferror(file.get()))
        std::fprintf(stderr, "Error reading %s: %s\n", path, std::strerror(errno));
    return 0;
}
