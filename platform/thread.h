// Threads with an exit code, and the calling thread's id.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace platform {

// Id of the calling thread as the system shows it.
uint32_t current_thread_id();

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
