#pragma once
// One command run in-process, as the runner or a handler's caller runs it,
// with both streams captured.
#include "interpreter/command_table.h"

#include <string>
#include <vector>

// What a command left: its status, what it wrote on each stream, and the
// text it put in the reply slot.
struct command_outcome {
    int result;
    std::string out;
    std::string err;
    std::string reply;
};

// Runs one line through the runner with a reply slot; `reply` reads
// `empty_reply` when the slot stayed empty.
command_outcome run(const std::string &line, const char *empty_reply = "(null)");

// Calls the handler with the command word and the words as its argv, with a
// reply slot only when asked for; `reply` is empty when nothing was put in it.
command_outcome run_handler(command_handler handler, const char *command, std::vector<std::string> words,
                            bool with_reply = false);
