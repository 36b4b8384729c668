/*
 * Resolves a chip command's option argument: a "$NAME" word is swapped for that environment
 * variable's value, and the swap is announced on standard error.
 */
#include "interpreter/command_argument.h"

#include <cstdio>
#include <cstdlib>

command_argument command_argument_resolve(const char *arg, const char *what)
{
    if (arg == nullptr || arg[0] != '$')
        return {arg, false};
    const char *value = std::getenv(arg + 1);
    std::fprintf(stderr, "Overriding %s from environment variable: %s = %s\n", what, arg + 1,
                 value != nullptr ? value : "(unset)");
    return {value, true};
}
