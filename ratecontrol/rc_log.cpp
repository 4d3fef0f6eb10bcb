/*
 * Formats each rate-control message once into a 1024-byte stack buffer, cutting longer text, and
 * hands it first to the optional observer and then to the log. Trace lines pass a level check
 * before formatting, but an installed observer bypasses it. Memory calls are forwarded unchanged
 * to the foundation allocators.
 */
#include "ratecontrol/rc_log.h"

#include <cstdarg>
#include <cstdio>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/messages.h"

namespace rclog {
namespace {

Observer g_observer = nullptr;

}  // namespace

void set_observer(Observer observer) { g_observer = observer; }

void info(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (g_observer) g_observer(0, 0, buffer);
    // The finished text goes through "%s" because a percent sign left in it would otherwise be
    // read as a new conversion.
    msg_info(kEncoderModuleTag, "%s", buffer);
}

void warning(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (g_observer) g_observer(0, 2, buffer);
    msg_warning(kEncoderModuleTag, "%s", buffer);
}

void trace(int level, const char* format, ...) {
    // Traces come per picture and per macroblock row: formatted only when someone reads them.
    if (!g_observer && !DbgCheckLevel(LOG_TRACE, uint32_t(level))) return;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (g_observer) g_observer(1, level, buffer);
    DbgLogText(LOG_TRACE, uint32_t(level), buffer);
}

// Asks the log alone: with only an observer installed this can be false while trace() still
// delivers lines.
bool trace_enabled(int category, int level) {
    return DbgCheckLevel(uint32_t(category), uint32_t(level)) != 0;
}

// Blocks from here go back through free_record, aligned ones through free_aligned_block; the pairs
// must not be mixed.
void* calloc_record(size_t size, const char* tag) { return checked_calloc(size, tag); }
void free_record(void* block) { checked_free(block); }
void* aligned_block(size_t size, size_t alignment) { return aligned_malloc(size, alignment); }
void free_aligned_block(void* block) { aligned_free(block); }

}  // namespace rclog
