// Foundation services for the pipeline (see pipeline_support.h).
#include "encoder/pipeline_support.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "foundation/frame.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/messages.h"
#include "platform/thread.h"

namespace pipeline_services {
namespace {

constexpr const char* kTag = "qve_enc";

// The handler is looked up for each message, so a newly set one takes effect at once, and with
// none set the message is dropped. The argument list is used up here, so the caller may only end
// it.
void deliver(int32_t level, const char* format, va_list args) {
    MessageHandler h = get_message_handler();
    if (h) h(kTag, level, format, args);
}

// Testing mask and level first spares a disabled trace the cost of formatting.
void trace_line(uint32_t mask, int level, const char* format, va_list args) {
    if (DbgCheckLevel(mask, uint32_t(level))) DbgWriteLine(mask, uint32_t(level), format, args);
}

}  // namespace

void info(const char* format, ...) {
    va_list a;
    va_start(a, format);
    deliver(0, format, a);
    va_end(a);
}

void warning(const char* format, ...) {
    va_list a;
    va_start(a, format);
    deliver(2, format, a);
    va_end(a);
}

// Level 3 is below the levels that end an operation, so the caller must stop or return by itself.
void error(const char* format, ...) {
    va_list a;
    va_start(a, format);
    deliver(3, format, a);
    va_end(a);
}

void trace(int level, const char* format, ...) {
    va_list a;
    va_start(a, format);
    trace_line(LOG_TRACE, level, format, a);
    va_end(a);
}

void trace_error(int level, const char* format, ...) {
    va_list a;
    va_start(a, format);
    trace_line(LOG_ERROR, level, format, a);
    va_end(a);
}

void* alloc_zeroed(size_t size, const char* tag) { return checked_calloc(size, tag); }
// Null is accepted because take_reconstruction may release a ring table that was never allocated.
// The caller's pointer keeps its old value, so it must be overwritten or cleared.
void release(void* block) {
    if (block) checked_free(block);
}

// Width comes before height here, the reverse of the Geometry order in reference_slots.cpp.
Frame* frame_alloc(int32_t width, int32_t height, int32_t chroma_width, int32_t chroma_height) {
    return falloc(width, height, chroma_width, chroma_height);
}
void frame_release(Frame** holder) { frame_free(holder); }

namespace {
// Guards the one record shared by all threads, since the restore may come from another thread than
// the raise.
std::mutex run_priority_mutex;
platform::ThreadPriorityBoost run_priority;
}  // namespace

void raise_run_priority() {
    std::lock_guard<std::mutex> lock(run_priority_mutex);
    platform::restore_thread_priority(&run_priority);  // a run left unfinished before
    platform::raise_thread_priority(&run_priority);
}

void restore_run_priority() {
    std::lock_guard<std::mutex> lock(run_priority_mutex);
    platform::restore_thread_priority(&run_priority);
}

double now_ms() {
    using namespace std::chrono;
    // The clock's starting point is arbitrary, so only differences mean anything; 1,500,000 ns
    // apart gives 1.5.
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace pipeline_services
