// Waitable events (manual- or auto-reset, with an initial state), counting
// semaphores and critical sections.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

inline constexpr uint32_t kWaitInfinite = 0xFFFFFFFFu;

class Event {
public:
    explicit Event(bool manual_reset, bool initially_signalled = false)
        : manual_reset_(manual_reset), signalled_(initially_signalled) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    // True when signalled within the timeout (0 polls, kWaitInfinite waits forever).
    // An auto-reset event is unsignalled again by the wait that sees it.
    bool wait(uint32_t timeout_ms = kWaitInfinite);
    bool is_manual_reset() const { return manual_reset_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool manual_reset_;
    bool signalled_;
};

class Semaphore {
public:
    explicit Semaphore(int32_t initial = 0, int32_t maximum = 0x7FFFFFFF)
        : count_(initial), maximum_(maximum) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds `count`; false (nothing added) when the maximum would be exceeded.
    bool release(int32_t count = 1, int32_t* previous = nullptr);
    bool wait(uint32_t timeout_ms = kWaitInfinite);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int32_t count_;
    int32_t maximum_;
};

// A critical section may be entered again by the thread that holds it.
using CriticalSection = std::recursive_mutex;
using CriticalSectionLock = std::lock_guard<std::recursive_mutex>;

}  // namespace platform
