/*
 * Serves a millisecond and a nanosecond reading of the same steady clock, plus the raw x86
 * time-stamp counter.
 */
#include "platform/clock.h"

#include <chrono>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace platform {

uint32_t milliseconds_now()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int64_t counter_now()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// Counts are nanoseconds: a difference of 1500000 divided by this frequency is 0.0015 seconds.
int64_t counter_frequency() { return 1000000000; }

uint64_t timestamp_counter()
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return 0;
#endif
}

}  // namespace platform
