/*
 * Runs the tool once under strelkit-sim through sh -c after writing the given files and setup
 * lines. It then splits the captured error text into the tool's errors, its log and the
 * simulator's summary.
 */
#include "sim_tool_run.h"

#include <cstdio>

sim_tool_run sim_run_tool(const std::string &commands, sim_tool_options options)
{
    std::string script = "set -e; cd \"$STRELKIT_ROOT\"; ";
    for (const sim_root_file &f : options.files)
        script += "printf '" + f.escaped + "' > '" + f.path + "'; ";
    if (!options.setup.empty())
        script += options.setup + "\n";
    // The script gets the program as $0 and the commands as $1; with shell input, the program runs
    // without -c and reads that input.
    script += options.shell_input.empty() ? "set +e; \"$0\" -c \"$1\"; rc=$?; " : "set +e; \"$0\"; rc=$?; ";
    script += "echo '--log--' >&2; cat \"$STRELKIT_LOG_FILE\" >&2; exit $rc";
    std::vector<std::string> argv{built_program("strelkit-sim")};
    argv.insert(argv.end(), options.sim_options.begin(), options.sim_options.end());
    argv.insert(argv.end(), {"--summary", "-", "--", "sh", "-c", script, built_program(options.program), commands});
    if (!options.shell_input.empty())
        options.child.input = options.shell_input;

    sim_tool_run out{run_child(argv, options.child), {}, {}};
    const size_t mark = out.r.err.find("--log--\n");
    if (mark != std::string::npos) {
        // 8 is the length of "--log--\n", so the log starts right after the marker.
        out.log = out.r.err.substr(mark + 8);
        out.r.err.resize(mark);
    }
    // Everything from the summary's first line onward is split off the end of the log.
    const size_t summary = out.log.find("strelkit-sim: profile ");
    if (summary != std::string::npos) {
        out.summary = out.log.substr(summary);
        out.log.resize(summary);
    }
    return out;
}

std::string sim_printf_escaped(const std::vector<uint8_t> &bytes)
{
    std::string out;
    char cell[8];
    for (uint8_t b : bytes) {
        // Each byte becomes a backslash and three octal digits, for example 10 gives "\012", which
        // printf turns back into that byte.
        std::snprintf(cell, sizeof cell, "\\%03o", b);
        out += cell;
    }
    return out;
}
