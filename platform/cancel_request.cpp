#include "platform/cancel_request.h"

#include <atomic>

namespace platform {
namespace {
// Lock-free, so that a signal handler may set it.
std::atomic<int> g_cancel{0};
static_assert(std::atomic<int>::is_always_lock_free);
}  // namespace

void request_cancel() { g_cancel.store(1, std::memory_order_relaxed); }
bool cancel_requested() { return g_cancel.load(std::memory_order_relaxed) != 0; }
void clear_cancel_request() { g_cancel.store(0, std::memory_order_relaxed); }

}  // namespace platform
