// EventObject: one waitable event with its creation, use and destruction written to
// the trace log under LOCKING.
#pragma once

#include <cstdint>

#include "platform/event.h"

class EventObject {
public:
    // Unsignalled unless `initially_signalled`; manual-reset when `manual_reset`.
    explicit EventObject(bool manual_reset, bool initially_signalled = false);
    ~EventObject();
    EventObject(const EventObject&) = delete;
    EventObject& operator=(const EventObject&) = delete;

    void Set();
    void Reset();
    // Waits without limit.
    void Wait();
    // True when signalled within the time (0 polls; platform::kWaitInfinite waits forever).
    bool Wait(uint32_t timeout_ms);

    platform::Event& event() { return event_; }
    // Number that names the event in the log, unique in the process.
    uint32_t handle() const { return handle_; }

private:
    platform::Event event_;
    uint32_t handle_;
};
