/*
 * Runs a list of jobs as child processes, at most at_once alive together, and returns one
 * child_result per job in the jobs' order. Each child's stdout and stderr go to an unlinked
 * temporary file of its own rather than to a pipe. A child that writes much therefore never blocks
 * while the loop here only polls. run_children starts children until the bound is met, then reaps
 * finished ones with a non-blocking waitpid and kills those past their deadline. It reads each
 * file back only after that child is reaped, and when a pass reaps nothing it sleeps 5 ms before
 * checking again.
 */
#include "child_pool.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// An unlinked temporary file that collects one output of a child.
struct output_file {
    int fd = -1;
    output_file()
    {
        char pattern[] = "/tmp/strelkit-child-XXXXXX";
        // O_CLOEXEC keeps this descriptor out of children started later; the child's own copies
        // survive exec because dup2 onto 1 and 2 clears the flag on the new descriptors.
        fd = mkostemp(pattern, O_CLOEXEC);
        if (fd >= 0)
            unlink(pattern);
    }
    ~output_file()
    {
        if (fd >= 0)
            close(fd);
    }
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    std::string text() const
    {
        std::string all;
        // Parent and child share the file offset, which sits at the end after the child's writes,
        // so the read must rewind first; a failed rewind yields an empty string.
        if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0)
            return all;
        char buffer[8192];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            all.append(buffer, static_cast<size_t>(n));
        return all;
    }
};

struct running_child {
    size_t job = 0;
    pid_t pid = -1;
    std::chrono::steady_clock::time_point deadline;
    bool timed_out = false;
    output_file out, err;
};

pid_t start_child(const child_job &job, const output_file &out, const output_file &err)
{
    // Everything the child needs is built before the fork.
    std::vector<char *> args;
    for (const auto &word : job.argv)
        args.push_back(const_cast<char *>(word.c_str()));
    args.push_back(nullptr);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(null_fd, 0);
        dup2(out.fd, 1);
        dup2(err.fd, 2);
        // A process group of its own lets a timeout reach the child and everything it started with
        // a single kill(-pid).
        setpgid(0, 0);
        for (const auto &[key, value] : job.env) {
            if (value)
                setenv(key.c_str(), value->c_str(), 1);
            else
                unsetenv(key.c_str());
        }
        execv(args[0], args.data());
        // _exit skips the parent's atexit handlers and copied stdio buffers; 127 marks a failed
        // exec.
        _exit(127);
    }
    if (null_fd >= 0)
        close(null_fd);
    return pid;
}

} // namespace

std::vector<child_result> run_children(const std::vector<child_job> &jobs, size_t at_once)
{
    std::vector<child_result> results(jobs.size());
    std::vector<std::unique_ptr<running_child>> running;
    size_t next = 0;
    // With zero no job would ever start, so it is treated as one.
    if (at_once == 0)
        at_once = 1;
    while (next < jobs.size() || !running.empty()) {
        while (running.size() < at_once && next < jobs.size()) {
            auto child = std::make_unique<running_child>();
            child->job = next;
            child->deadline = std::chrono::steady_clock::now() + jobs[next].limit;
            child->pid = start_child(jobs[next], child->out, child->err);
            // A failed fork leaves status -1 and no output for that job, which is not retried.
            if (child->pid < 0) {
                results[next].status = -1;
                ++next;
                continue;
            }
            ++next;
            running.push_back(std::move(child));
        }
        bool any_done = false;
        for (size_t i = 0; i < running.size();) {
            running_child &c = *running[i];
            int status = 0;
            const pid_t done = waitpid(c.pid, &status, WNOHANG);
            if (done == 0) {
                if (!c.timed_out && std::chrono::steady_clock::now() > c.deadline) {
                    c.timed_out = true;
                    // The group is killed first, then the pid itself, in case the child had not
                    // yet run setpgid.
                    kill(-c.pid, SIGKILL);
                    kill(c.pid, SIGKILL);
                }
                ++i;
                continue;
            }
            child_result &r = results[c.job];
            r.timed_out = c.timed_out;
            if (done < 0)
                r.status = -1;
            else
                r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (c.timed_out)
                kill(-c.pid, SIGKILL); // grandchildren of the group
            r.out = c.out.text();
            r.err = c.err.text();
            // No ++i after the erase, so i now names the child that slid into this slot.
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
            any_done = true;
        }
        if (!any_done && !running.empty()) {
            const timespec pause{0, 5 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    return results;
}
