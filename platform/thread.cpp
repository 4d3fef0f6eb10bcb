/*
 * Gives threads an exit code and lets one thread's nice value be lowered by one and later
 * restored. The body's result lands in a member of the Thread object, so it is settled once join()
 * has returned, and the object must stay in place while the body runs.
 */
#include "platform/thread.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {

uint32_t current_thread_id()
{
    thread_local uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
    return id;
}

bool raise_thread_priority(ThreadPriorityBoost* boost)
{
    if (!boost)
        return false;
    *boost = ThreadPriorityBoost{};
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    // getpriority can return -1 as a real nice value, so only errno, cleared first, tells an error
    // apart.
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);  // per thread on Linux
    if (errno != 0 || now <= -20)
        return false;
    if (::setpriority(PRIO_PROCESS, tid, now - 1) != 0)
        return false;
    boost->thread = static_cast<int32_t>(tid);
    boost->previous = now;
    boost->raised = true;
    return true;
}

void restore_thread_priority(ThreadPriorityBoost* boost)
{
    if (!boost || !boost->raised)
        return;
    boost->raised = false;
    const auto tid = static_cast<id_t>(boost->thread);
    if (tid != static_cast<id_t>(::syscall(SYS_gettid))) {
        // A thread id is only meaningful while that thread is one of ours.
        struct stat st;
        if (::stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) != 0)
            return;
    }
    ::setpriority(PRIO_PROCESS, tid, boost->previous);
}

Thread::~Thread()
{
    if (thread_.joinable())
        thread_.join();
}

bool Thread::start(std::function<uint32_t()> body)
{
    // A finished body still leaves the thread joinable, so a second start() needs a join() first.
    if (thread_.joinable() || !body)
        return false;
    exit_code_ = 0;
    try {
        thread_ = std::thread([this, body = std::move(body)]() { exit_code_ = body(); });
    } catch (...) {
        return false;
    }
    return true;
}

uint32_t Thread::join()
{
    if (thread_.joinable())
        thread_.join();
    return exit_code_;
}

}  // namespace platform
