/*
 * Runs the interactive shell: it resets the current device, reads lines with editline until end of
 * input, runs each non-empty line, then quits and exits with status 0.
 */
#include "interpreter/interpreter.h"
#include "os/process_exit.h"
#include "transport/hci_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <editline/readline.h>

void strelkit_shell()
{
    hci_device_reset(current_device);
    rl_readline_name = const_cast<char *>("Strelkit");
    interactive_mode = true;
    std::fputs("\nWelcome to Strelkit... Rev 6.0\n\n", stdout);

    if (const char *chip = std::getenv("BT_CHIP"); chip != nullptr && std::strcmp(chip, "ZAX BT") == 0)
        strelkit_run_command_line("zax -V", nullptr);

    while (char *line = readline("strelkit-> ")) {
        if (line[0] != '\0')
            strelkit_run_command_line(line, nullptr);
        std::free(line);
    }
    strelkit_quit();
    // strelkit_quit returns in service mode, so the process still ends here.
    os_exit_process(0);
}
