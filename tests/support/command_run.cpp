/*
 * Runs commands in-process under gtest's capture of stdout and stderr, and packs the return value,
 * both streams and the reply slot into a command_outcome. run goes through the full command-line
 * runner. run_handler calls one handler directly with an argv built from the words.
 */
#include "command_run.h"

#include "interpreter/interpreter.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// Both streams captured around one call that may fill the reply slot.
template <typename call>
command_outcome captured(call &&run_it, char **slot, const char *empty_reply)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = run_it();
    // Flushing first moves C stdio output still held in buffers into the captures.
    std::fflush(stdout);
    std::fflush(stderr);
    command_outcome o{result, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr(),
                      slot != nullptr && *slot != nullptr ? *slot : empty_reply};
    // The reply text was already copied into the outcome, so the slot's buffer can be freed.
    if (slot != nullptr)
        std::free(*slot);
    return o;
}

} // namespace

command_outcome run(const std::string &line, const char *empty_reply)
{
    char *reply = nullptr;
    return captured([&] { return strelkit_run_command_line(line.c_str(), &reply); }, &reply, empty_reply);
}

command_outcome run_handler(command_handler handler, const char *command, std::vector<std::string> words,
                            bool with_reply)
{
    // argv[0] is the command word and argc counts it, so words {"a", "b"} give argc 3.
    words.insert(words.begin(), command);
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    char *reply = nullptr;
    char **slot = with_reply ? &reply : nullptr;
    return captured([&] { return handler(static_cast<int>(words.size()), argv.data(), slot); }, slot, "");
}
