// Services of the foundation as the configuration code uses them: leveled
// messages, the trace log, memory, registry settings, CPU facts and paths.
// One small layer, so that the configuration code names each service once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pelorix/encoder.h"

struct Frame;

namespace cfg {

// Leveled messages through the process-wide message handler (levels 0, 2, 3).
void info(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void warning(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void error(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Developer trace log, category TRACE (or ERROR), with a debug level.
void trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void trace_error(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Starts the trace log when it is not running yet.
void start_trace_log();
// Makes the encoder's message function the process-wide message handler.
void install_encoder_message_handler();
// The default message callback of a context.
MessageCallback default_message_callback_fn();

// Memory: 16-byte aligned blocks through the installed allocation callbacks.
void* alloc(size_t size, const char* tag);    // reports a failure
void* calloc(size_t size, const char* tag);   // zero-filled, silent on failure
void release(void* block);
Frame* frame_alloc(int32_t width, int32_t height, int32_t chroma_width, int32_t chroma_height);
void frame_set_format(Frame* frame, int32_t format);
void frame_release(Frame** holder);
void set_memory_callbacks(MemoryAllocCallback alloc_cb, MemoryFreeCallback free_cb);
MemoryAllocCallback default_alloc_fn();
MemoryFreeCallback default_free_fn();

// Settings: the current application key, and any key with user-then-machine fallback.
int32_t config_value(const char* name, int32_t fallback);
void set_app_key(const char* key_path);
int32_t registry_int(const char* key_path, const char* name, int32_t fallback);

// Processor facts and the process-wide CPU mode.
int32_t processor_count();
int32_t detect_cpu_mode();
int32_t cpu_clock_mhz();
void set_process_cpu_mode(int32_t mode);

// Paths.
// Host executable path (empty when it cannot be read); at most size - 1 characters.
void host_executable_path(char* buffer, size_t size);
const char* file_name_part(const char* path);
bool file_exists(const char* path);
// File version of the library: the high word pair (first, second numbers) and the
// low pair (third, fourth); 0 when unknown.
void library_version(uint32_t* high, uint32_t* low);

}  // namespace cfg
