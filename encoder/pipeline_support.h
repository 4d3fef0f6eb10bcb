// Services of the foundation as the pipeline uses them: leveled messages, the
// developer trace log, memory and frames.  One small layer, so that the pipeline
// names each service once.
#pragma once

#include <cstddef>
#include <cstdint>

struct Frame;

namespace pipeline_services {

// Leveled messages through the process-wide message handler, module tag "qve_enc".
// Messages of levels 4 and 5 end the current operation (the handler raises).
void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Developer trace log, category TRACE or ERROR, with a debug level.
void trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void trace_error(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Memory: 16-byte aligned, zero-filled blocks; null on failure.
void* alloc_zeroed(size_t size, const char* tag);
void release(void* block);

// Frames in the working format (planes of 16-bit samples); null on failure.
Frame* frame_alloc(int32_t width, int32_t height, int32_t chroma_width, int32_t chroma_height);
void frame_release(Frame** holder);

// Milliseconds of a monotonic clock (GOP and run timing).
double now_ms();

// Timed runs: the calling thread's priority one step above its level for the run (left
// as it is when raising is not allowed), and back again at the run's end (also from the
// finishing call on another thread; nothing when it was not raised).
void raise_run_priority();
void restore_run_priority();

}  // namespace pipeline_services
