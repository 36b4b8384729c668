#pragma once
// Runs a program as a child process, feeds its standard input, collects its
// output and status, and ends it when it outlives its time limit.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct child_result {
    int status = -1;        // exit status, or 128 + signal
    bool timed_out = false; // the child was ended by the time limit or by end_when
    std::string out;
    std::string err;
};

// Variables a child gets set (value) or unset (nullopt) on top of ours.
using child_env = std::map<std::string, std::optional<std::string>>;

// Unsets the user's overrides of the device (BT_UART, BT_BAUDRATE, BT_CHIP),
// so that a tool run on the simulated device meets the device's own facts.
void unset_device_overrides(child_env &env);

struct child_options {
    std::string input;                                      // written to standard input, then closed
    child_env env;                                          // set (value) or unset (nullopt)
    std::chrono::milliseconds limit{20000};
    std::string working_directory;
    // Asked every few milliseconds while the child runs: true ends it as the
    // limit would, so a test can wait for an event instead of a fixed time.
    std::function<bool()> end_when;
};

child_result run_child(const std::vector<std::string> &argv, const child_options &options = {});

// Path of a program built by this project.
std::string built_program(const std::string &name);
