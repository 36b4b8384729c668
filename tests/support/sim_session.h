#pragma once
// One session on the simulated device, as the end-to-end tests run it:
// strelkit-sim with its options, files and shell lines in the device root,
// then the tool run once or in turn several times on the same device (a
// fault run, then a clean run), each run's status, output, error and log
// apart. With several runs, after each run the simulator is asked for its
// summary so far (SIGUSR1, with a summary file), which the next run waits
// for, and the transcript is cut; the whole transcript and the final summary
// follow the session.
//
// The shell lines run in the device root, with $D the session's folder (its
// files: transcript, summary, summary.N, log, and per run N outN, errN,
// statusN, logN, transcriptN) and $R the root.
#include "child_process.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

// A file written into the device root before the shell lines: a path below
// the root and its bytes.
struct sim_file {
    std::string path;
    std::string bytes;
};

enum class sim_summary {
    none,
    file,           // $D/summary, and the snapshots after each of several runs
    standard_error, // --summary -: on the simulator's standard error
};

struct sim_session {
    // strelkit-sim's options.
    std::vector<std::string> device;  // the profile or product and its options: {"--profile", "uart-bcm"}
    std::vector<std::string> faults;  // a --fault each
    bool paced = false;               // bytes take their line time (no --unpaced)
    bool transcript = false;          // --transcript $D/transcript
    sim_summary summary = sim_summary::none;
    bool btsnoop = false;             // --btsnoop $D/btsnoop
    bool dbus = false;                // --dbus: a private system bus
    std::string root;                 // --root: a device root that stays; empty: a temporary one

    // The device before the first run.
    std::vector<sim_file> files;
    std::string script; // shell lines after the files; with no runs, the whole command

    // The runs: the program with each run's arguments, in turn.
    std::string program = "strelkit";
    std::vector<std::vector<std::string>> runs; // {{"-c", lines}}, {{"-F", "boot"}, {"-F", "boot"}}
    std::string input;                          // every run's standard input (the interactive shell)
    std::string between;                        // shell lines after each run but the last

    // With neither runs nor a script the simulator gets no command at all.
    child_env env;                              // on top of the device overrides unset and STRELKIT_LOG_FILE=$D/log
    std::chrono::milliseconds limit{20000};     // the whole session's
    std::filesystem::path folder;               // $D, made when missing; empty: a temporary one
};

struct sim_run_result {
    int status = -1; // -1: the run did not end
    std::string out, err, log;
    std::string transcript; // as it stood after the run (several runs and a transcript)
    std::string summary;    // after the run (several runs and a summary file)
};

struct sim_session_result {
    child_result sim; // the simulator's status and its own output (the command's, without runs)
    std::vector<sim_run_result> runs;
    std::string transcript, summary; // the whole session's; the summary from its file
    std::string log;                 // $D/log: what the shell lines ran logged

    // The first run's (for the many sessions of one run).
    const sim_run_result &first() const { return runs.at(0); }
    // Every run's log in turn, as one file appended by each would hold it.
    std::string logs() const;
};

sim_session_result run_session(const sim_session &session);

// Runs the sessions side by side, at most at_once at a time (for sessions
// that mostly wait); the results in the sessions' order.
std::vector<sim_session_result> run_sessions(const std::vector<sim_session> &sessions, size_t at_once);

// The text as one word for sh.
std::string shell_quoted(const std::string &text);
