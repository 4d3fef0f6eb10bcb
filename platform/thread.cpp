#include "platform/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

uint32_t current_thread_id()
{
    thread_local uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
    return id;
}

Thread::~Thread()
{
    if (thread_.joinable())
        thread_.join();
}

bool Thread::start(std::function<uint32_t()> body)
{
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
