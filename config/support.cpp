// Foundation services for the configuration code (see support.h).
#include "config/support.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/cpu.h"
#include "foundation/frame.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/messages.h"
#include "foundation/platform_helpers.h"
#include "foundation/registry.h"
#include "pelorix/foundation.h"
#include "platform/paths.h"

namespace cfg {
namespace {

// The handler is looked up again for every message, so a newly installed one takes effect from the
// next call. With no handler installed the message is dropped silently. The handler consumes args,
// so a caller must start a fresh va_list for each delivery.
void deliver(const char* tag, int32_t level, const char* format, va_list args) {
    MessageHandler handler = get_message_handler();
    if (handler) handler(tag, level, format, args);
}

// Formats here and hands finished text to the debug log, bypassing the message handler, so trace
// lines appear whether or not a handler is installed.
void trace_text(uint32_t category, int level, const char* format, va_list args) {
    char text[1024];
    // Output is cut to 1023 characters plus the terminator; a longer trace line loses its tail.
    std::vsnprintf(text, sizeof text, format, args);
    DbgLogText(category, static_cast<uint32_t>(level), text);
}

}  // namespace

void info(const char* tag, const char* format, ...) {
    va_list a;
    va_start(a, format);
    deliver(tag, MSG_LEVEL_INFO, format, a);
    va_end(a);
}
void warning(const char* tag, const char* format, ...) {
    va_list a;
    va_start(a, format);
    deliver(tag, MSG_LEVEL_WARNING, format, a);
    va_end(a);
}
void error(const char* tag, const char* format, ...) {
    va_list a;
    va_start(a, format);
    deliver(tag, MSG_LEVEL_ERROR, format, a);
    va_end(a);
}
void trace(int level, const char* format, ...) {
    va_list a;
    va_start(a, format);
    trace_text(LOG_TRACE, level, format, a);
    va_end(a);
}
void trace_error(int level, const char* format, ...) {
    va_list a;
    va_start(a, format);
    trace_text(LOG_ERROR, level, format, a);
    va_end(a);
}
void start_trace_log() {
    // The check leaves a log that is already running as it is, so repeated calls do no harm.
    if (!DbgIsInitialized()) DbgInitialize(nullptr);
}
void install_encoder_message_handler() { set_message_handler(&default_log_function); }
MessageCallback default_message_callback_fn() { return &default_message_callback; }

void* alloc(size_t size, const char* tag) { return checked_alloc(size, tag); }
void* calloc(size_t size, const char* tag) { return checked_calloc(size, tag); }
void release(void* block) { checked_free(block); }
Frame* frame_alloc(int32_t width, int32_t height, int32_t chroma_width, int32_t chroma_height) {
    return falloc(width, height, chroma_width, chroma_height);
}
void frame_set_format(Frame* frame, int32_t format) {
    // Changes only the format field: the planes keep the dimensions given to frame_alloc. A null
    // frame is ignored.
    if (frame) frame->format = format;
}
void frame_release(Frame** holder) { frame_free(holder); }
void set_memory_callbacks(MemoryAllocCallback alloc_cb, MemoryFreeCallback free_cb) {
    set_alloc_callback(alloc_cb);
    set_free_callback(free_cb);
}
MemoryAllocCallback default_alloc_fn() { return &default_alloc; }
MemoryFreeCallback default_free_fn() { return &default_free; }

int32_t config_value(const char* name, int32_t fallback) { return pelorix_GetConfigValue(name, fallback); }
void set_app_key(const char* key_path) { pelorix_SetAppKey(key_path); }
int32_t registry_int(const char* key_path, const char* name, int32_t fallback) {
    return getRegistryKeyInt(key_path, name, fallback);
}

int32_t processor_count() { return CheckCPUs(); }
int32_t detect_cpu_mode() { return CheckMMXTechnology(); }
int32_t cpu_clock_mhz() { return get_cpu_mhz(); }
// Stores the mode as given, without comparing it with what detect_cpu_mode reports.
void set_process_cpu_mode(int32_t mode) { cpu_mode = mode; }

void host_executable_path(char* buffer, size_t size) {
    // With no room even for the terminator, the buffer is left untouched.
    if (!buffer || size == 0) return;
    std::string path = platform::executable_path();
    // The path is passed as an argument, so a percent sign in it stays literal. A long path is cut
    // but still terminated: size 8 turns "/opt/enc/bin" into "/opt/en".
    std::snprintf(buffer, size, "%s", path.c_str());
}
const char* file_name_part(const char* path) { return path ? getFileNamePart(path) : path; }
// A null path counts as a missing file and never reaches fileExists.
bool file_exists(const char* path) { return path && fileExists(path) != 0; }
void library_version(uint32_t* high, uint32_t* low) {
    ModuleVersion v{};
    // A failed query may have filled v partly, so it is zeroed again and both words read as
    // unknown.
    if (getModuleVersion(platform::library_path().c_str(), &v) != 0) v = ModuleVersion{};
    // Either output may be null when the caller needs just one pair.
    if (high) *high = v.high;
    if (low) *low = v.low;
}

}  // namespace cfg
