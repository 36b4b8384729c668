// The command-line runner: one line as the message service hands it over
// (any length, reply slot given), and the same bytes as a command file.
#include "fuzz_env.h"

#include "interpreter/interpreter.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_env_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input = fuzz_text(data, size);
    if (fuzz_may_block(input))
        return -1;

    // A C string ends at its first NUL, as a line from any caller does.
    const std::string line(input);
    char *reply = nullptr;
    strelkit_run_command_line(line.c_str(), &reply);
    std::free(reply);
    strelkit_run_command_line(line.c_str(), nullptr);

    static const std::string file = fuzz_root() + "/commands";
    if (fuzz_write("commands", input))
        strelkit_run_command_file(file.c_str());
    return 0;
}
