#pragma once
// strelkit run on a simulated device as a user runs it: files written into
// the device root first, the tool's command lines (or its interactive shell),
// then the tool's log and the simulator's summary, each apart.
#include "child_process.h"

#include <cstdint>
#include <string>
#include <vector>

struct sim_tool_run {
    child_result r;      // the tool's status, output and error
    std::string log;     // the tool's log records
    std::string summary; // what the chip saw and holds
};

// A file written into the device root before the tool runs: a path below the
// root and its bytes as printf escapes.
struct sim_root_file {
    std::string path;
    std::string escaped;
};

struct sim_tool_options {
    std::vector<std::string> sim_options;  // e.g. {"--profile", "uart-zax"}
    std::vector<sim_root_file> files;
    std::string setup;                     // shell lines run in the device root after the files
    std::string program = "strelkit";      // the build that runs
    std::string shell_input;               // non-empty: the shell reads it instead of -c
    child_options child;                   // env and input of the simulator run
};

// Runs `PROGRAM -c COMMANDS` under `strelkit-sim OPTIONS --summary -`.
sim_tool_run sim_run_tool(const std::string &commands, sim_tool_options options);

// printf escapes of bytes, for sim_root_file.
std::string sim_printf_escaped(const std::vector<uint8_t> &bytes);
