#include "firmware/sequence_runner.h"
#include "interpreter/interpreter.h"
#include "os/log.h"
#include "os/option_scanner.h"
#include "os/process_exit.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void run_command_text(std::string_view text)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start) {
            const std::string line(text.substr(start, end - start));
            strelkit_run_command_line(line.c_str(), nullptr);
        }
        start = end + 1;
    }
}

void print_usage()
{
    std::fputs("Strelkit -- A Bluetooth Config/Control Tool\n"
               "\n"
               "Options:\n"
               "\t-h              This message.\n"
               "\t-f <filename>   Read commands from file at startup.\n"
               "\t-F sequence\t\truns the default script for a given sequence.\n"
               "\t-c <commands>   Execute commands from string at startup.\n"
               "\n",
               stdout);
}

int run_sequence_option(const char *name)
{
    int type = 0;
    if (std::strcmp(name, "boot") == 0)
        type = SEQUENCE_BOOT;
    else if (std::strcmp(name, "init") == 0)
        type = SEQUENCE_INIT;
    else if (std::strcmp(name, "deepsleep") == 0)
        type = SEQUENCE_DEEPSLEEP;
    else
        return 1;
    // The exit status stays 0 whatever the sequence gives (start-up callers
    // rely on it); a failure is said, naming the sequence, its result and
    // what the result means.
    const sequence_outcome outcome = run_builtin_sequence(type);
    if (outcome.result != 0) {
        const char *words = sequence_outcome_words(outcome);
        std::fprintf(stderr, "Sequence %s failed with result %d (%s)\n", name, outcome.result, words);
        os_log(strelkit_log, OS_LOG_ERROR, "Sequence %s failed with result %d (%s)", name, outcome.result, words);
    }
    return 0;
}

} // namespace

int strelkit_main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);

    // The first recognised option decides the whole run.
    opt_scanner scanner;
    for (;;) {
        const int option = opt_next(scanner, argc, argv, "c:hf:F:R");
        switch (option) {
        case -1:
            strelkit_shell(); // [[noreturn]]: the case does not fall through into 'c'
        case 'c':
            run_command_text(scanner.arg);
            return 0;
        case 'f':
            return strelkit_run_command_file(scanner.arg);
        case 'F':
            return run_sequence_option(scanner.arg);
        case 'R':
            service_mode = true;
            // The service's threads (timers, global queue) may still run.
            os_exit_process(run_qmx_server());
        case 'h':
            print_usage();
            return 0;
        default:
            break; // the scanner has reported the letter; go on
        }
    }
}
