// Clocks: a millisecond clock and a high-resolution counter, both monotonic.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary fixed point (wraps like a 32-bit counter).
uint32_t milliseconds_now();
// High-resolution counter and its frequency (counts per second).
int64_t counter_now();
int64_t counter_frequency();
// Reads the processor's time-stamp counter (0 where there is none).
uint64_t timestamp_counter();

}  // namespace platform
