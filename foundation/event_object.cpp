/*
 * Wraps a platform event and logs Set, Reset and Wait before carrying them out, so a thread stuck
 * in Wait has already issued its log line.
 */
#include "foundation/event_object.h"

#include <atomic>

#include "foundation/log.h"

namespace {
// Counts up from 1; atomic so that events created on several threads at once get different
// numbers.
std::atomic<uint32_t> g_next_handle{1};
}

EventObject::EventObject(bool manual_reset, bool initially_signalled)
    : event_(manual_reset, initially_signalled), handle_(g_next_handle.fetch_add(1))
{
    DbgLog(LOG_LOCKING, 2, "Event Created %ul", handle_);
}

EventObject::~EventObject() { DbgLog(LOG_LOCKING, 2, "Event Destroyed %ul", handle_); }

void EventObject::Set()
{
    DbgLog(LOG_LOCKING, 3, "Event Set %ul", handle_);
    event_.set();
}

void EventObject::Reset()
{
    DbgLog(LOG_LOCKING, 3, "Event Reset %ul", handle_);
    event_.reset();
}

void EventObject::Wait()
{
    DbgLog(LOG_LOCKING, 3, "Event Wait %ul", handle_);
    event_.wait(platform::kWaitInfinite);
}

bool EventObject::Wait(uint32_t timeout_ms)
{
    DbgLog(LOG_LOCKING, 3, "Event Wait %ul", handle_);
    return event_.wait(timeout_ms);
}
