/*
 * Runs one program as a child with three pipes: options.input is fed to its stdin, and its stdout
 * and stderr are read into the result. All of this happens in a single poll loop, so neither side
 * stalls on a full pipe. The loop ends when both output pipes reach end of file, when the deadline
 * passes, or when end_when returns true. The last two kill the child's process group and set
 * timed_out. Only after the loop is the child reaped, and its status turned into an exit code or
 * 128 plus the signal.
 */
#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef STRELKIT_BUILD_BIN_DIR
#error "STRELKIT_BUILD_BIN_DIR must name the folder of the built programs"
#endif

std::string built_program(const std::string &name)
{
    return std::string(STRELKIT_BUILD_BIN_DIR) + "/" + name;
}

void unset_device_overrides(child_env &env)
{
    // A nullopt entry makes the child unset the name, whatever the parent's environment holds.
    for (const char *name : {"BT_UART", "BT_BAUDRATE", "BT_CHIP"})
        env[name] = std::nullopt;
}

child_result run_child(const std::vector<std::string> &argv, const child_options &options)
{
    child_result result;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Every end is close-on-exec, so the child keeps only the copies dup2 places on 0, 1 and 2.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return result;

    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        setpgid(0, 0);
        for (const auto &[key, value] : options.env) {
            if (value)
                setenv(key.c_str(), value->c_str(), 1);
            else
                unsetenv(key.c_str());
        }
        // 126 tells a bad working directory apart from 127, a failed exec.
        if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0)
            _exit(126);
        std::vector<char *> args;
        for (const auto &word : argv)
            args.push_back(const_cast<char *>(word.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent drops the child's ends so that its reads see end of file once the child and its
    // descendants close theirs.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // With non-blocking writes, a large input goes out in pieces between reads instead of stalling
    // while the child waits on full output pipes.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

    size_t input_sent = 0;
    int input_fd = in_pipe[1];
    if (options.input.empty()) {
        // Closing at once gives the child end of file on stdin rather than a pipe that never ends.
        close(input_fd);
        input_fd = -1;
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    // Without this, writing to a child that closed stdin would raise SIGPIPE and end the test
    // process; with it, write fails with EPIPE. The setting stays for the whole process.
    signal(SIGPIPE, SIG_IGN);

    while (out_fd >= 0 || err_fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (options.end_when && options.end_when())) {
            result.timed_out = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int n = 0;
        if (out_fd >= 0)
            fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0)
            fds[n++] = {err_fd, POLLIN, 0};
        if (input_fd >= 0)
            fds[n++] = {input_fd, POLLOUT, 0};
        // With end_when, poll waits at most 10 ms so the predicate is asked often; without it,
        // poll may sleep the whole remaining time.
        const int wait_ms = options.end_when ? std::min(static_cast<int>(left.count()), 10) : static_cast<int>(left.count());
        if (poll(fds, static_cast<nfds_t>(n), wait_ms) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == input_fd) {
                ssize_t w = write(input_fd, options.input.data() + input_sent, options.input.size() - input_sent);
                if (w > 0)
                    input_sent += static_cast<size_t>(w);
                if (w < 0 && errno != EAGAIN && errno != EINTR)
                    input_sent = options.input.size();
                if (input_sent == options.input.size()) {
                    close(input_fd);
                    input_fd = -1;
                }
                continue;
            }
            char buffer[4096];
            ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
            if (r > 0) {
                (fds[i].fd == out_fd ? result.out : result.err).append(buffer, static_cast<size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (fds[i].fd == out_fd) {
                    close(out_fd);
                    out_fd = -1;
                } else {
                    close(err_fd);
                    err_fd = -1;
                }
            }
        }
    }
    if (input_fd >= 0)
        close(input_fd);
    if (out_fd >= 0)
        close(out_fd);
    if (err_fd >= 0)
        close(err_fd);
    int status = 0;
    // Retried on EINTR so a signal cannot leave the child unreaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (result.timed_out)
        kill(-pid, SIGKILL); // grandchildren of the group
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}
