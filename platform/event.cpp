/*
 * Builds events and counting semaphores from a mutex, a condition variable and a small state
 * guarded by that mutex. Setters change the state under the lock and notify; waiters test it
 * through a predicate, so a spurious wakeup is ignored and a signal sent before the wait is still
 * seen.
 */
#include "platform/event.h"

#include <chrono>

namespace platform {

void Event::set()
{
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    // One waiter is enough for an auto-reset event, since the first to wake clears the flag.
    if (manual_reset_)
        cv_.notify_all();
    else
        cv_.notify_one();
}

void Event::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
}

bool Event::wait(uint32_t timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [this] { return signalled_; };
    if (timeout_ms == kWaitInfinite)
        cv_.wait(lock, ready);
    else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready))
        return false;
    if (!manual_reset_)
        signalled_ = false;
    return true;
}

bool Semaphore::release(int32_t count, int32_t* previous)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (previous)
        *previous = count_;
    // Subtracting on the right avoids overflow in count_ + count.
    if (count <= 0 || count > maximum_ - count_)
        return false;
    count_ += count;
    if (count == 1)
        cv_.notify_one();
    else
        cv_.notify_all();
    return true;
}

bool Semaphore::wait(uint32_t timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [this] { return count_ > 0; };
    if (timeout_ms == kWaitInfinite)
        cv_.wait(lock, ready);
    else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready))
        return false;
    --count_;
    return true;
}

}  // namespace platform
