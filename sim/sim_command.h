#pragma once
// The program's command form: options, then "--" and the command to run
// against the simulated device.
#include "product_device.h"
#include "sim_device.h"

#include <string>
#include <vector>

struct sim_command_line {
    sim_options device;
    std::string summary_path; // "-" for standard error; empty for none
    bool list_profiles = false;
    bool list_products = false;
    bool product_given = false;
    sim_product_request product;
    bool help = false;
    bool dbus = false; // run a private system bus for the command
    bool bad_zax_software = false;
    std::vector<std::string> command;
};

// Returns false with a message for a malformed or not yet available form.
bool sim_command_parse(int argc, char **argv, sim_command_line &out, std::string &error);
std::string sim_command_usage();
std::string sim_command_profile_list();

// Runs the whole form; returns the program's exit status.
int sim_command_run(int argc, char **argv);
