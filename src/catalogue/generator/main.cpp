// strelkit_catalogue_gen: checks the three releases' catalogue data and
// writes each release's registration code, images, stand-in files and
// product list.
//
//   strelkit_catalogue_gen SOURCE_DIR OUT_DIR    check, then write OUT_DIR/r146, r142, r136
//   strelkit_catalogue_gen --check SOURCE_DIR    check only
#include <cstdio>
#include <cstring>

#include "catalogue_data.h"

int main(int argc, char **argv)
{
    const bool check_only = argc == 3 && std::strcmp(argv[1], "--check") == 0;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOURCE_DIR OUT_DIR | --check SOURCE_DIR\n", argv[0]);
        return 2;
    }
    const std::string source = check_only ? argv[2] : argv[1];
    catgen::catalogue_data data;
    catgen::check_log log;
    if (catgen::load_data(source, data, log)) {
        catgen::make_bytes(data, log);
        catgen::check_data(data, log);
    }
    if (!log.errors.empty()) {
        for (const auto &e : log.errors)
            std::fprintf(stderr, "catalogue data: %s\n", e.c_str());
        std::fprintf(stderr, "catalogue data: %zu breach%s; nothing generated\n", log.errors.size(),
                     log.errors.size() == 1 ? "" : "es");
        return 1;
    }
    if (check_only)
        return 0;
    for (const auto &rel : data.releases) {
        std::string error;
        if (!catgen::emit_release(data, rel, argv[2], error)) {
            std::fprintf(stderr, "catalogue generator: %s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}
