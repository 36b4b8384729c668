/*
 * Turns a sim_session into a shell script and an argument list for strelkit-sim, and writes them
 * with the session's files into its folder. The jobs run through run_children. Then each run's
 * status, output, error and log files are read back into a result.
 */
#include "sim_session.h"

#include "child_pool.h"
#include "temp_folder.h"
#include "test_files.h"

#include <cstdlib>
#include <memory>

namespace {

// Run files are numbered from 1: index 0 gives "out1".
std::string numbered(const char *name, size_t run) { return std::string(name) + std::to_string(run + 1); }

// The session's command: the files, the script, then each run with its
// status written once it ended; after each of several runs the summary is
// asked for and then the transcript cut, since the simulator takes in the
// control-line changes a run made (which its own thread may not have seen
// yet on a busy machine) before it writes a summary. The shell exits with
// the last run's status.
std::string session_script(const sim_session &s)
{
    // Exit codes 125 and 124 mark a root that could not be entered or files that could not be
    // copied, before any run starts.
    std::string script = "R=\"$STRELKIT_ROOT\"\ncd \"$R\" || exit 125\n";
    if (!s.files.empty())
        script += "cp -R \"$D/files/.\" . || exit 124\n";
    if (!s.script.empty())
        script += s.script + "\n";
    const std::string input = s.input.empty() ? "/dev/null" : "\"$D/input\"";
    for (size_t i = 0; i < s.runs.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        // The variable prefix gives each run its own log file instead of the job-wide $D/log.
        script += "STRELKIT_LOG_FILE=\"$D/log" + n + "\" " + shell_quoted(built_program(s.program));
        for (const std::string &arg : s.runs[i])
            script += " " + shell_quoted(arg);
        // The status is saved at once, before later commands change $?.
        script += " <" + input + " >\"$D/out" + n + "\" 2>\"$D/err" + n + "\"; run_status=$?\n";
        script += "echo $run_status >\"$D/status" + n + "\"\n";
        // A single run takes no snapshots; its transcript and summary are the session's own.
        if (s.runs.size() == 1)
            continue;
        if (s.summary == sim_summary::file)
            script += "kill -USR1 $PPID; while [ ! -e \"$D/summary." + n + "\" ]; do sleep 0.01; done\n";
        if (s.transcript)
            script += "cp \"$D/transcript\" \"$D/transcript" + n + "\"\n";
        if (i + 1 < s.runs.size() && !s.between.empty())
            script += s.between + "\n";
    }
    // The session exits with the last run's status; without runs, the shell ends with its last
    // command's status.
    if (!s.runs.empty())
        script += "exit $run_status\n";
    return script;
}

std::vector<std::string> sim_argv(const sim_session &s, const std::filesystem::path &d)
{
    std::vector<std::string> argv{built_program("strelkit-sim")};
    argv.insert(argv.end(), s.device.begin(), s.device.end());
    for (const std::string &fault : s.faults)
        argv.insert(argv.end(), {"--fault", fault});
    if (!s.paced)
        argv.push_back("--unpaced");
    if (s.transcript)
        argv.insert(argv.end(), {"--transcript", (d / "transcript").string()});
    if (s.summary == sim_summary::file)
        argv.insert(argv.end(), {"--summary", (d / "summary").string()});
    if (s.summary == sim_summary::standard_error)
        argv.insert(argv.end(), {"--summary", "-"});
    if (s.btsnoop)
        argv.insert(argv.end(), {"--btsnoop", (d / "btsnoop").string()});
    if (s.dbus)
        argv.push_back("--dbus");
    if (!s.root.empty())
        argv.insert(argv.end(), {"--root", s.root});
    // Without runs or a script nothing follows, so the simulator gets no command.
    if (!s.runs.empty() || !s.script.empty())
        argv.insert(argv.end(), {"--", "/bin/sh", (d / "session.sh").string()});
    return argv;
}

// Writes what the session's command reads and returns its job.
child_job prepare(const sim_session &s, const std::filesystem::path &d)
{
    std::filesystem::create_directories(d);
    for (const sim_file &f : s.files)
        write_file(d / "files" / f.path, f.bytes);
    if (!s.input.empty())
        write_file(d / "input", s.input);
    // The D= line comes first so that every later line can use $D.
    write_file(d / "session.sh", "D=" + shell_quoted(d.string()) + "\n" + session_script(s));

    child_job job;
    job.argv = sim_argv(s, d);
    // Order matters: the overrides are unset first, then the shared log is set, and the session's
    // env is applied last, so it can replace even STRELKIT_LOG_FILE.
    unset_device_overrides(job.env);
    job.env["STRELKIT_LOG_FILE"] = (d / "log").string();
    for (const auto &[name, value] : s.env)
        job.env[name] = value;
    job.limit = s.limit;
    return job;
}

sim_session_result collect(const sim_session &s, const std::filesystem::path &d, child_result sim)
{
    sim_session_result r;
    r.sim = std::move(sim);
    for (size_t i = 0; i < s.runs.size(); ++i) {
        sim_run_result run;
        const std::string status = read_file(d / numbered("status", i));
        // An empty status text, as when a run never wrote one, gives -1.
        run.status = status.empty() ? -1 : std::atoi(status.c_str());
        run.out = read_file(d / numbered("out", i));
        run.err = read_file(d / numbered("err", i));
        run.log = read_file(d / numbered("log", i));
        if (s.runs.size() > 1) {
            run.transcript = read_file(d / numbered("transcript", i));
            run.summary = read_file(d / ("summary." + std::to_string(i + 1)));
        }
        r.runs.push_back(std::move(run));
    }
    r.transcript = read_file(d / "transcript");
    r.summary = read_file(d / "summary");
    r.log = read_file(d / "log");
    return r;
}

} // namespace

std::string sim_session_result::logs() const
{
    std::string all;
    for (const sim_run_result &run : runs)
        all += run.log;
    return all;
}

std::vector<sim_session_result> run_sessions(const std::vector<sim_session> &sessions, size_t at_once)
{
    // The temporary folders' owners stay alive until every folder has been read by collect.
    std::vector<std::unique_ptr<temp_folder>> temporary;
    std::vector<std::filesystem::path> folders;
    std::vector<child_job> jobs;
    for (const sim_session &s : sessions) {
        if (s.folder.empty()) {
            temporary.push_back(std::make_unique<temp_folder>("strelkit-session"));
            folders.push_back(temporary.back()->path());
        } else {
            folders.push_back(s.folder);
        }
        jobs.push_back(prepare(s, folders.back()));
    }
    std::vector<child_result> ran = run_children(jobs, at_once);
    std::vector<sim_session_result> results;
    // Results are paired with sessions and folders by index.
    for (size_t i = 0; i < sessions.size(); ++i)
        results.push_back(collect(sessions[i], folders[i], std::move(ran[i])));
    return results;
}

sim_session_result run_session(const sim_session &session) { return std::move(run_sessions({session}, 1).front()); }

std::string shell_quoted(const std::string &text)
{
    std::string out = "'";
    // Each single quote becomes '\'' (close the quote, an escaped quote, reopen the quote); for
    // example, it's becomes 'it'\''s'.
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
