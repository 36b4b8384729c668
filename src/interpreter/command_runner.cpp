/*
 * Splits a command line into words in a private copy and dispatches the first word through the
 * command table; quit and exit are handled here. strelkit_run_argv is the same dispatch for words
 * that are already split. Both return the handler's result.
 */
#include "interpreter/command_table.h"
#include "interpreter/interpreter.h"

#include <array>
#include <cstdio>
#include <editline/readline.h>
#include <new>
#include <string>

bool interactive_mode = false;
bool service_mode = false;

namespace {

constexpr int MAX_WORDS = 256;

bool is_separator(char c) { return c == ' ' || c == '\t'; }

} // namespace

int strelkit_run_command_line(const char *line, char **reply)
{
    std::string copy;
    try {
        // The copy is needed because splitting writes terminators over the separators. The
        // untouched original is what goes into the history.
        copy = line;
    } catch (const std::bad_alloc &) {
        std::fputs("Unable to allocate memory!  Abort! Abort!\n", stderr);
        return 2;
    }

    // Words are runs of anything but blank and tab; the rest is left as is.
    std::array<char *, MAX_WORDS + 1> words{};
    int count = 0;
    char *cursor = copy.data();
    while (*cursor != '\0') {
        while (is_separator(*cursor))
            *cursor++ = '\0';
        if (*cursor == '\0')
            break;
        // A line of more than 256 words is rejected whole with 1, before anything runs.
        if (count == MAX_WORDS) {
            std::fputs("Too many arguments.\n", stderr);
            return 1;
        }
        words[count++] = cursor;
        while (*cursor != '\0' && !is_separator(*cursor))
            ++cursor;
    }
    // A blank line, or one whose first word starts with "#", succeeds without reaching the
    // history.
    if (count == 0 || words[0][0] == '#')
        return 0;

    if (interactive_mode)
        add_history(line);

    if (const command_entry *row = command_table_find(words[0]); row != nullptr) {
        int result = row->handler(count, words.data(), reply);
        if (result != 0)
            std::fprintf(stderr, "%s returned %d\n", words[0], result);
        return result;
    }
    // Only words the table does not hold are checked for quit and exit. Any other unknown word is
    // reported but returns 0, while strelkit_run_argv returns 1 for it.
    const std::string word = words[0];
    if (word == "quit" || word == "exit") {
        strelkit_quit();
        return 0;
    }
    std::fprintf(stderr, "%s - unknown command.\n", word.c_str());
    return 0;
}

int strelkit_run_argv(int argc, char **argv, char **reply)
{
    // Unlike the line runner, this adds nothing to the history and does not report a non-zero
    // result.
    if (argc < 1 || argv[0] == nullptr)
        return 1;
    const command_entry *row = command_table_find(argv[0]);
    if (row == nullptr)
        return 1;
    return row->handler(argc, argv, reply);
}
