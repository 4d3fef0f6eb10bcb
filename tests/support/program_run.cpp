/*
 * Starts a child process with standard output and standard error on separate pipes and gathers
 * both in one poll loop, until both are closed, 120 seconds have passed or nothing happens for too
 * long. Text seen on standard error steers the loop: it can cause a SIGINT, or set the moment from
 * which the signal plan and the release of a held standard output are timed. After the loop the
 * pipes are closed and the child is waited for, which gives its exit status or the signal that
 * ended it.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace pelorix_test {

ProgramRun run_split(const std::vector<std::string>& argv, const RunOptions& o) {
    ProgramRun run;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return run;
    pid_t pid = fork();
    if (pid == 0) {
        if (!o.dir.empty() && chdir(o.dir.c_str()) != 0) _exit(126);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        int nul = open("/dev/null", O_RDONLY);
        if (nul >= 0) dup2(nul, 0);
        // Ignored signals stay ignored across execv, so both go back to their defaults; a test
        // runner that ignores them would otherwise change how the program reacts.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        for (const std::string& e : o.env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] has to be a usable path. It returns only on
        // failure, which the caller then sees as status 127.
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent gives up its write ends, because a read reports end of file only when no writer
    // is left.
    close(out[1]);
    close(err[1]);
    using Clock = std::chrono::steady_clock;
    bool out_open = true, err_open = true, interrupted = false, triggered = false;
    Clock::time_point trigger_time;
    size_t next_signal = 0;
    auto ms_since_trigger = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - trigger_time).count();
    };
    char buffer[65536];
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
    while ((out_open || err_open) && Clock::now() < deadline) {
        if (triggered) {
            while (next_signal < o.signal_plan.size() && ms_since_trigger() >= o.signal_plan[next_signal].first)
                kill(pid, o.signal_plan[next_signal++].second);
        }
        const bool holding = o.hold_stdout && (!triggered || ms_since_trigger() < o.release_after_ms);
        const bool read_out = out_open && !holding;
        // poll skips a negative descriptor and leaves its revents at 0, so a held or closed pipe
        // keeps its slot.
        pollfd fds[2] = {{read_out ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        // After the trigger the loop wakes every 5 ms to keep to the planned delays; before it, 20
        // seconds without output end the loop.
        const int timeout = triggered ? 5 : 20000;
        const int ready = poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) break;
        if (ready == 0 && !triggered) break;
        if (read_out && (fds[0].revents & (POLLIN | POLLHUP))) {
            ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) {
                out_open = false;
                close(out[0]);
            } else {
                run.out.append(buffer, size_t(n));
                if (o.close_stdout_after >= 0 && long(run.out.size()) >= o.close_stdout_after) {
                    out_open = false;
                    close(out[0]);
                }
            }
        }
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) {
            ssize_t n = read(err[0], buffer, sizeof buffer);
            if (n <= 0) {
                err_open = false;
                close(err[0]);
            } else {
                run.err.append(buffer, size_t(n));
                if (!interrupted && !o.interrupt_when.empty() && run.err.find(o.interrupt_when) != std::string::npos) {
                    kill(pid, SIGINT);
                    interrupted = true;
                }
                if (!triggered && !o.trigger.empty() && run.err.find(o.trigger) != std::string::npos) {
                    triggered = true;
                    trigger_time = Clock::now();
                    if (o.on_trigger) o.on_trigger();
                }
            }
        }
        // Standard error closed while standard output is still held: keep the plan going.
        if (!err_open && out_open && holding) {
            pollfd none{-1, 0, 0};
            poll(&none, 0, 5);
        }
    }
    if (out_open) close(out[0]);
    if (err_open) close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

}  // namespace pelorix_test
