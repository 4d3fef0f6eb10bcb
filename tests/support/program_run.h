// Runs a program the way a user's shell or a supervising program does: standard output
// and standard error on two pipes, optionally a reader that quits early or stalls, and
// signals sent at given moments.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pelorix_test {

struct ProgramRun {
    int status = -1;  // exit status, or -1 when killed
    int signal = 0;   // the signal that ended it
    std::string out;  // standard output
    std::string err;  // standard error
};

struct RunOptions {
    std::string dir;
    long close_stdout_after = -1;  // the reader of standard output quits after this many bytes
    std::string interrupt_when;    // send SIGINT once standard error shows this text
    std::vector<std::string> env;  // NAME=VALUE added to the environment
    // Once standard error shows `trigger`: `on_trigger` runs, then each signal of the plan is
    // sent at its delay (milliseconds after the trigger). With `hold_stdout` standard output
    // is not read from the start until `release_after_ms` after the trigger, so that the
    // program blocks in its writes meanwhile.
    std::string trigger;
    std::function<void()> on_trigger;
    std::vector<std::pair<int, int>> signal_plan;  // (delay in ms, signal)
    bool hold_stdout = false;
    int release_after_ms = 0;
};

ProgramRun run_split(const std::vector<std::string>& argv, const RunOptions& o = {});

}  // namespace pelorix_test
