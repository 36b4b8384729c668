#pragma once
// The front end: options, shell, command-line runner, command files, quit.

// Set by the shell: lines that the runner runs go to the line editor's history.
extern bool interactive_mode;
// Set by -R: quit and exit return instead of ending the process.
extern bool service_mode;

int strelkit_main(int argc, char **argv);
[[noreturn]] void strelkit_shell();
int strelkit_run_command_line(const char *line, char **reply);
int strelkit_run_command_file(const char *path);
// Runs a command that is already split into words; 1 when the word names none.
int strelkit_run_argv(int argc, char **argv, char **reply);
void strelkit_quit();

// Message-service mode; 4 when its listener cannot be created or its bus
// connection is lost.
int run_qmx_server();
