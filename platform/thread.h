// Threads with an exit code, and the calling thread's id.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace platform {

// Id of the calling thread as the system shows it.
uint32_t current_thread_id();

// Scheduling priority of one thread raised one step (its nice value one lower) and put
// back later, possibly from another thread of the process.
struct ThreadPriorityBoost {
    int32_t thread = 0;     // system id of the raised thread
    int previous = 0;       // its nice value before
    bool raised = false;
};
// Raises the calling thread one step above its current priority. false, with nothing
// changed, when that is not allowed (no privilege) or it is at the top already.
bool raise_thread_priority(ThreadPriorityBoost* boost);
// Puts the raised thread back to its previous priority (when it still runs in this
// process); nothing when the boost did not raise. The boost is spent afterwards.
void restore_thread_priority(ThreadPriorityBoost* boost);

// A joinable thread running a function that returns an exit code.
class Thread {
public:
    Thread() = default;
    ~Thread();  // joins a thread still running
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the function; false when a thread is already running or cannot start.
    bool start(std::function<uint32_t()> body);
    // Waits for the end without limit; returns the exit code (0 when never started).
    uint32_t join();
    bool running() const { return thread_.joinable(); }
    uint32_t exit_code() const { return exit_code_; }

private:
    std::thread thread_;
    uint32_t exit_code_ = 0;
};

}  // namespace platform
